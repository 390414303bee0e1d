/*
 * Answers the system questions on Windows by running WQL queries and picking columns out of the
 * returned rows. Nearly all queries go through TimedQuery, which runs them on a detached thread
 * and gives up waiting after the limit; the volume identifier is asked for directly. Facts about
 * the system drive take two steps, first finding the drive letter and then the row for it. An
 * empty result mostly becomes ErrNoData, which the caller can tell apart from a failed query.
 */
#include "system/wmi_facts.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

#include "platform/detached_thread.h"
#include "system/log.h"

namespace q9::system {

using platform::WmiRow;
using Rows = std::vector<WmiRow>;

// Waits at most `limit` for the answer. A timeout does not stop the query: its thread runs on, and
// its late result is thrown away with the shared state.
Result<Rows> TimedQuery(const std::shared_ptr<platform::IWmi>& wmi, std::string wql, std::string namespace_path,
                        std::chrono::milliseconds limit) {
  // Shared with the query task, which may outlive this call.
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<Rows>> result;
  };
  auto pending = std::make_shared<Pending>();
  // Everything the task needs is captured by value or shared pointer, because this call's own
  // variables may be gone when the query ends.
  Error started = platform::StartDetachedThread([pending, wmi, wql = std::move(wql), ns = std::move(namespace_path)] {
    Result<Rows> rows = wmi->Query(wql, ns);
    std::lock_guard guard(pending->mutex);
    pending->result.emplace(std::move(rows));
    pending->done.notify_all();
  });
  if (started) return Errorf("failed to start wmi query ({})", started);
  std::unique_lock lock(pending->mutex);
  // The predicate covers a result that arrived before the wait began, as well as wake-ups without
  // a result.
  if (!pending->done.wait_for(lock, limit, [&] { return pending->result.has_value(); })) return ErrWmiQueryTimeout;
  // The task writes the result once, under the mutex held here, so moving it out takes nothing
  // from another reader.
  return std::move(*pending->result);
}

namespace {
// A WQL string literal's content: backslash and quote escaped.
std::string WqlQuoted(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Without the escape a quote would end the literal early: a'b becomes a\'b.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

// Size of a logical disk when it is given as a decimal integer (drives without media have none).
std::optional<uint64_t> DiskSize(const WmiRow& row) {
  auto it = row.find("Size");
  if (it == row.end()) return std::nullopt;
  // WMI hands 64-bit unsigned numbers over as text, so text is tried first. Empty or unreadable
  // text counts as no size, not as an error.
  if (const auto* s = std::get_if<std::string>(&it->second)) {
    Result<uint64_t> v = platform::WmiUint64(row, "Size");
    if (s->empty() || !v.ok()) return std::nullopt;
    return *v;
  }
  if (const auto* i = std::get_if<int64_t>(&it->second)) {
    // Cast to unsigned, -1 would become 18446744073709551615.
    if (*i < 0) return std::nullopt;
    return static_cast<uint64_t>(*i);
  }
  return std::nullopt;
}

// One text serves the system drive, the OS facts and the boot time; each caller runs it again and
// takes its own columns.
constexpr const char* kOperatingSystemQuery =
    "SELECT Caption, LastBootUpTime, Version, SystemDrive FROM Win32_OperatingSystem";
}  // namespace

WmiSystemFacts::WmiSystemFacts(std::shared_ptr<platform::IWmi> wmi, platform::InterfaceLister interfaces,
                               HostnameSource hostname, std::chrono::milliseconds limit)
    : wmi_(std::move(wmi)), interfaces_(std::move(interfaces)), hostname_(std::move(hostname)), limit_(limit) {}

Result<Rows> WmiSystemFacts::query(std::string wql, std::string namespace_path) {
  return TimedQuery(wmi_, std::move(wql), std::move(namespace_path), limit_);
}

// Only an empty result falls back to the default drive. A failed or timed-out query is returned as
// an error, and so also ends the callers that need the drive.
Result<std::string> WmiSystemFacts::getSystemDrive() {
  Rows rows = TRY(query(kOperatingSystemQuery));
  if (rows.empty()) {
    LOG_ERROR(log, "getSystemDrive: no data");
    return std::string(kDefaultSystemDrive);
  }
  return platform::WmiString(rows.front(), "SystemDrive");
}

Result<std::string> WmiSystemFacts::Hostname() { return hostname_(); }

Result<platform::CpuFacts> WmiSystemFacts::CpuInfo() {
  Rows rows = TRY(query("SELECT Name, NumberOfCores, NumberOfLogicalProcessors FROM Win32_Processor"));
  if (rows.empty()) return platform::ErrNoData;
  // Further processors are not added up: two sockets with 8 cores each report 8.
  const WmiRow& first = rows.front();
  platform::CpuFacts out;
  out.brand = platform::WmiString(first, "Name");
  out.physical_cores = static_cast<uint32_t>(TRY(platform::WmiInt(first, "NumberOfCores")));
  out.logical_cores = static_cast<uint32_t>(TRY(platform::WmiInt(first, "NumberOfLogicalProcessors")));
  return out;
}

Result<uint64_t> WmiSystemFacts::Memory() {
  Rows rows = TRY(query("SELECT TotalPhysicalMemory FROM Win32_ComputerSystem"));
  if (rows.empty()) return platform::ErrNoData;
  return platform::WmiUint64(rows.front(), "TotalPhysicalMemory");
}

Result<platform::HwIdFacts> WmiSystemFacts::HwIdInfo() {
  Rows rows = TRY(query("SELECT IdentifyingNumber, UUID FROM Win32_ComputerSystemProduct"));
  if (rows.empty()) return platform::ErrNoData;
  return platform::HwIdFacts{platform::WmiString(rows.front(), "IdentifyingNumber"),
                             platform::WmiString(rows.front(), "UUID")};
}

Result<platform::OsFacts> WmiSystemFacts::OsInfo() {
  Rows rows = TRY(query(kOperatingSystemQuery));
  if (rows.empty()) return platform::ErrNoData;
  return platform::OsFacts{platform::WmiString(rows.front(), "Caption"), platform::WmiString(rows.front(), "Version")};
}

Result<int64_t> WmiSystemFacts::Uptime() {
  Rows rows = TRY(query(kOperatingSystemQuery));
  if (rows.empty()) return platform::ErrNoData;
  // Gives the moment of the last boot, not the time elapsed since, so the value does not grow from
  // call to call.
  return platform::ParseCimDateTime(platform::WmiString(rows.front(), "LastBootUpTime"));
}

Result<platform::StorageFacts> WmiSystemFacts::StorageInfo() {
  std::string drive = TRY(getSystemDrive());
  Rows rows = TRY(query("SELECT DeviceID, Size, FreeSpace FROM Win32_LogicalDisk"));
  for (const WmiRow& row : rows) {
    // The drive texts must be identical, including the colon.
    if (platform::WmiString(row, "DeviceID") != drive) continue;
    std::optional<uint64_t> size = DiskSize(row);
    // A drive without a readable size is passed over, which ends in the zeros returned below.
    if (!size) continue;
    uint64_t free = TRY(platform::WmiUint64(row, "FreeSpace"));
    // Keeps the unsigned subtraction from wrapping: size 100 with free 120 gives 0 used, while
    // size 500 with free 200 gives 300.
    if (free > *size) free = *size;
    return platform::StorageFacts{static_cast<int64_t>(*size), static_cast<int64_t>(*size - free)};
  }
  return platform::StorageFacts{};
}

// A drive without a row in the encryption namespace gives ErrNoData, whereas a missing namespace
// gives a plain false.
Result<bool> WmiSystemFacts::IsDiskEncrypted() {
  std::string drive = TRY(getSystemDrive());
  Result<Rows> rows =
      query("SELECT ProtectionStatus FROM Win32_EncryptableVolume WHERE DriveLetter = '" + WqlQuoted(drive) + "'",
            kVolumeEncryptionNamespace);
  if (!rows.ok()) {
    // Editions without volume encryption have no such namespace: not encrypted.
    if (Is(rows.error(), platform::ErrWbemInvalidNamespace)) return false;
    return rows.error();
  }
  if (rows->empty()) return platform::ErrNoData;
  // Only status 1, protection on, counts as encrypted; 0 (off) and 2 (unknown) give false.
  return TRY(platform::WmiInt(rows->front(), "ProtectionStatus")) == 1;
}

// Combines two sources: WMI tells which adapters are enabled, and the interface list decides the
// order. The answer is the first IPv4 address in that list that is also a candidate.
Result<std::string> WmiSystemFacts::PrimaryIP() {
  Rows rows = TRY(query("SELECT IPAddress, IPEnabled FROM Win32_NetworkAdapterConfiguration"));
  std::set<std::string> candidates;
  for (const WmiRow& row : rows) {
    if (!platform::WmiBool(row, "IPEnabled")) continue;
    std::vector<std::string> addresses = platform::WmiStrings(row, "IPAddress");
    // Only an adapter's first address counts. If that is an IPv6 address it can never match, since
    // only dotted IPv4 text is looked up below.
    if (!addresses.empty()) candidates.insert(addresses.front());
  }
  Result<std::vector<platform::NetInterface>> interfaces = interfaces_();
  if (!interfaces.ok()) return Errorf("Failed to get Primary IP, {}", interfaces.error());
  for (const platform::NetInterface& iface : *interfaces) {
    for (const platform::IpNet& addr : iface.addrs) {
      if (addr.prefix_len < 0 || platform::IsLoopback(addr.ip)) continue;
      std::optional<std::string> v4 = platform::ToIpv4(addr.ip);
      if (!v4) continue;
      std::string dotted = platform::FormatIpv4(*v4);
      if (candidates.count(dotted) != 0) return dotted;
    }
  }
  // No match is a success with empty text, not an error.
  return std::string();
}

Result<std::string> WmiSystemFacts::GetSystemVolumeUuid() {
  std::string drive = TRY(getSystemDrive());
  // Asked directly, without the time limit.
  Rows rows = TRY(wmi_->Query("SELECT DriveLetter, DeviceID FROM Win32_Volume", ""));
  for (const WmiRow& row : rows) {
    if (platform::WmiString(row, "DriveLetter") != drive) continue;
    // \\?\Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}\ : the GUID starts at index 11.
    std::string id = platform::WmiString(row, "DeviceID");
    // 49 is the 11 characters before the GUID, its 36, and the closing brace and backslash.
    // Anything shorter could make the substr below return a cut-off identifier.
    if (id.size() < 49) return Errorf("DeviceID length is not 49 '{}'", id);
    return id.substr(11, 36);
  }
  // A missing volume is an error rather than empty text, so a caller cannot take an empty string
  // for an identifier.
  return Errorf("Cannot find system volume '{}'", drive);
}

}  // namespace q9::system
