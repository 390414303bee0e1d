/*
 * Builds the two reports by asking a Manager for one fact after another and hands the finished
 * payload to a queue. A fact that fails ends the report before anything is queued. System
 * information is queued on every successful call, while a status is first compared with the last
 * one kept in this process, under a mutex, and dropped when too little has changed. The overloads
 * without arguments supply a fresh Manager and the real conversation; the others let a caller
 * supply both.
 */
#include "system/report.h"

#include <mutex>

#include "logger/logger.h"
#include "protocol/message.h"
#include "websocket/conversation.h"

#ifndef Q9_AGENT_VERSION
// Used only when the build does not define the version itself.
#define Q9_AGENT_VERSION "1.0.0-00183"
#endif
#ifndef Q9_AGENT_API_VERSION
#define Q9_AGENT_API_VERSION "0.3.39"
#endif

namespace q9::system {

namespace {
// The reports belong to the service component and log under its name.
logger::CLogger& service_log = logger::NewWithPath("lib_service", "");

std::mutex last_status_mutex;
protocol::SystemStatus last_status_sent;  // guarded by last_status_mutex

// Holds no state: the conversation is looked up anew on each call, and the channel is fixed by the
// method.
class Conversation final : public IReportQueue {
 public:
  Error QueueSystemInfo(const protocol::SystemInfo& info) override {
    return websocket::GetConversation().BufferResponse(protocol::kChannelSystemInfo, info);
  }
  Error QueueSystemStatus(const protocol::SystemStatus& status) override {
    return websocket::GetConversation().BufferResponse(protocol::kChannelSystemStatus, status);
  }
};
}  // namespace

IReportQueue& ConversationQueue() {
  // Built on first use, which C++ guarantees happens once even with several threads. The returned
  // reference stays valid after the call.
  static Conversation queue;
  return queue;
}

Error reportSystemInfo() {
  Manager manager;
  return reportSystemInfo(manager, ConversationQueue());
}

// A fact that the Manager turned from "no data" into an empty value does not stop the report; it
// goes out empty or zero. Any error that still arrives here does stop it.
Error reportSystemInfo(Manager& manager, IReportQueue& queue) {
  protocol::SystemInfo info;
  info.platform = manager.Platform();
  Result<std::string> hostname = manager.Hostname();
  if (!hostname.ok()) {
    LOG_ERROR(service_log, "Failed to get Hostname {}", hostname.error());
    return hostname.error();
  }
  info.hostname = *hostname;
  info.agentVersion = Q9_AGENT_VERSION;
  info.agentApiVersion = Q9_AGENT_API_VERSION;

  Result<CpuInfoResult> cpu = manager.CpuInfo();
  if (!cpu.ok()) {
    LOG_ERROR(service_log, "Failed to get CpuInfo {}", cpu.error());
    return cpu.error();
  }
  info.cpuBrand = cpu->brand;
  info.cpuPhysicalCores = static_cast<int32_t>(cpu->physical_cores);
  info.cpuLogicalCores = static_cast<int32_t>(cpu->logical_cores);

  Result<uint64_t> memory = manager.Memory();
  if (!memory.ok()) {
    LOG_ERROR(service_log, "Failed to get Memory info {}", memory.error());
    return memory.error();
  }
  // The payload field is signed and 64 bits wide: 16 GiB is 17179869184 bytes, too much for 32
  // bits.
  info.memory = static_cast<int64_t>(*memory);

  Result<HwIdInfoResult> hwid = manager.HwIdInfo();
  if (!hwid.ok()) {
    LOG_ERROR(service_log, "Failed to get HwIdInfo {}", hwid.error());
    return hwid.error();
  }
  info.uuid = hwid->uuid;
  info.serialNumber = hwid->serial_number;

  Result<OsInfoResult> os = manager.OsInfo();
  if (!os.ok()) {
    LOG_ERROR(service_log, "Failed to get OsInfo {}", os.error());
    return os.error();
  }
  info.os = os->caption;
  info.osVersion = os->version;
  info.arch = manager.Arch();

  if (Error err = queue.QueueSystemInfo(info)) {
    LOG_ERROR(service_log, "Failed to BufferResponse {}", err);
    return err;
  }
  return {};
}

Error reportSystemStatus() {
  Manager manager;
  return reportSystemStatus(manager, ConversationQueue());
}

Error reportSystemStatus(Manager& manager, IReportQueue& queue) {
  protocol::SystemStatus current;
  Result<int64_t> uptime = manager.Uptime();
  if (!uptime.ok()) {
    LOG_ERROR(service_log, "Failed to get Uptime {}", uptime.error());
    return uptime.error();
  }
  current.uptime = *uptime;

  Result<StorageInfoResult> storage = manager.StorageInfo();
  if (!storage.ok()) {
    LOG_ERROR(service_log, "Failed to get StorageInfo {}", storage.error());
    return storage.error();
  }
  current.storageTotal = storage->size;
  current.storageUsage = storage->used;

  Result<bool> encrypted = manager.IsDiskEncrypted();
  if (!encrypted.ok()) {
    LOG_ERROR(service_log, "Failed to get IsDiskEncrypted {}", encrypted.error());
    return encrypted.error();
  }
  current.diskEncrypted = *encrypted;

  Result<std::string> ip = manager.PrimaryIP();
  if (!ip.ok()) {
    LOG_ERROR(service_log, "Failed to get PrimaryIp {}", ip.error());
    return ip.error();
  }
  current.primaryIp = *ip;

  {
    // Comparison and replacement share one lock, so two reports running together with the same
    // status cannot both find it new. The block ends before queueing, so the queue is not called
    // with the mutex held.
    std::lock_guard guard(last_status_mutex);
    if (!needUpdateDeviceStatus(last_status_sent, current)) return {};
    last_status_sent = current;
  }
  if (Error err = queue.QueueSystemStatus(current)) {
    LOG_ERROR(service_log, "Failed to BufferResponse {}", err);
    return err;
  }
  return {};
}

// The last status is replaced only when this returns true, so slow growth in used space adds up
// against the same old figure until it passes the threshold.
bool needUpdateDeviceStatus(const protocol::SystemStatus& last, const protocol::SystemStatus& current) {
  if (last.uptime != current.uptime || last.storageTotal != current.storageTotal) return true;
  // The 1 added keeps the division defined when the last usage was zero. From 100000000 bytes,
  // 100500000 gives about 1.005 and is not a change, while 102000000 gives about 1.02 and is.
  double rate = static_cast<double>(current.storageUsage) / (static_cast<double>(last.storageUsage) + 1);
  if (rate > 1.01 || rate < 0.99) {
    LOG_INFO(service_log, "storageUsage chagned from {} to {}, rate: {}", last.storageUsage, current.storageUsage,
             rate);
    return true;
  }
  // Reached only when boot time and drive size are equal and usage is within the band; these two
  // are compared exactly.
  return last.diskEncrypted != current.diskEncrypted || last.primaryIp != current.primaryIp;
}

// Returns a copy made under the lock, so the caller can read it without holding the mutex.
protocol::SystemStatus LastStatusSent() {
  std::lock_guard guard(last_status_mutex);
  return last_status_sent;
}

void ResetLastStatusSentForTest() {
  std::lock_guard guard(last_status_mutex);
  last_status_sent = {};
}

}  // namespace q9::system
