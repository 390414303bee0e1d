#include "service/service.h"

#include <filesystem>
#include <thread>

#include "crypto/private_key.h"
#include "logger/logger.h"
#include "logger/stderr_file.h"
#include "platform/detached_thread.h"
#include "platform/file.h"
#include "platform/service_host.h"
#include "service/keep_alive.h"
#include "service/log.h"
#include "service/startup_steps.h"
#include "service/version.h"
#include "service/workers.h"
#include "updater/config_updater.h"
#include "utils/agent_state.h"
#include "utils/data_folder.h"
#include "utils/data_folder_control.h"
#include "utils/data_folder_protection.h"
#include "utils/device_status.h"
#include "utils/remove_tree.h"
#include "utils/service_context.h"

namespace q9::service {

namespace {
using namespace std::chrono_literals;

template <class Fn>
void StartWorker(const char* name, Fn fn) {
  Workers().Add(1);
  Error started = platform::StartDetachedThread([fn] {
    fn(utils::ServiceToken());
    Workers().Done();
  });
  if (started) {
    LOG_ERROR(log, "start {} failed ({})", name, started);
    Workers().Done();
  }
}
}  // namespace

WaitGroup& Workers() {
  static WaitGroup group;
  return group;
}

// The start-up routine is not waited for on stop: it may still sleep in an idle state.
void program::Start() {
  if (Error err = platform::StartDetachedThread([this] { run(); })) LOG_ERROR(log, "start service failed ({})", err);
}

void program::run() {
  Result<std::string> data_folder = utils::GetDataFolder();
  if (!data_folder.ok()) {
    LOG_ERROR(log, "GetDataFolder failed ({})", data_folder.error());
    return;
  }
  // Nothing in the data folder is read, written or changed before it is known to be the system's
  // and the agent's alone, and made private: until then what it holds may have been planted.
  if (Error err = utils::CheckDataFolderControl(*data_folder)) {
    LOG_FATAL(log, "Refusing to start: the data folder '{}' is not safe to use: {}", *data_folder, err);
    return;
  }
  utils::ProtectDataFolder();

  const std::filesystem::path log_folder = std::filesystem::path(*data_folder) / "log";
  if (Error err = platform::Chmod(log_folder.string(), 0755)) {
    LOG_ERROR(log, "Failed to change log folder to proper permission: {}", err);
  }
  if (logger::InitStdErrFile((log_folder / "stderr.txt").string())) {
    LOG_ERROR(log, "InitStdErrFile failed");
    return;
  }
  logger::ResetLogPathAndLogLevel((log_folder / "service.log").string(),
                                  (std::filesystem::path(*data_folder) / "component.debug").string());
  LOG_INFO(log, "====== Start service: {} ======", kAgentVersion);
  utils::RecordAgentStarted(kAgentVersion);
  // A crash of the service is followed by a restart by the system's service manager.
  if (platform::RunByServiceManager()) {
    if (Error err = platform::EnsureRestartAfterFailure(kServiceName)) {
      LOG_WARNING(log, "The restart after a crash could not be set ({})", err);
    }
  }

  // Packages of an earlier upgrade; one still held open (by Windows Installer, a virus scanner)
  // stays, logged, and does not hold up the start.
  utils::RemoveTree(std::filesystem::path(*data_folder) / "installers");

  BindSystemFacts();
  updater::ConfigUpdater config_updater(crypto::SetPrivateKey, crypto::GetPrivateKey);
  if (updater::Update(config_updater)) {
    LOG_ERROR(log, "updater.ConfigUpdater failed");
    return;
  }

  InstallLocalAccounts();
  Result<bool> changed = CheckDeviceSignature();
  if (!changed.ok()) {
    LOG_ERROR(log, "checkDeviceSignature failed ({})", changed.error());
    return;
  }
  if (*changed) {
    if (Error err = utils::SetDeviceStatus(utils::kStatusDeviceSignatureChanged)) {
      LOG_ERROR(log, "SetDeviceStatus failed ({})", err);
    }
    HandBackDevice();
    return;
  }

  if (Error err = utils::ReloadDeviceStatus()) {
    LOG_ERROR(log, "ReloadDeviceStatus failed ({})", err);
    return;
  }
  const std::string status = utils::GetDeviceStatus();
  LOG_INFO(log, "Service start with status '{}'", status);
  const char* next = nullptr;
  if (status == utils::kStatusNewlyInstalled) next = utils::kStatusRebootNeeded;
  if (status == utils::kStatusRebootNeeded) next = utils::kStatusInit;
  if (next != nullptr) {
    if (Error err = utils::SetDeviceStatus(next)) {
      LOG_ERROR(log, "SetDeviceStatus failed ({})", err);
      return;
    }
  }
  if (utils::IsTerminalStatus(status)) {
    // Finished with the service: stay idle until the host stops the process.
    for (;;) {
      KeepAlive();
      std::this_thread::sleep_for(1s);
    }
  }

  if (Error err = InitRandomDb()) {
    LOG_ERROR(log, "Unable to init random db ({})", err);
    return;
  }
  if (Error err = InitActivityDb()) {
    LOG_ERROR(log, "Unable to init activity db ({})", err);
    return;
  }
  RecordAgentUpgrade();

  StartWorker("ipc worker", startIpcThread);
  StartWorker("websocket worker", startWebsocketThreads);
  // The sync worker runs on this task, which would otherwise only wait.
  Workers().Add(1);
  startSyncThread(utils::ServiceToken());
  Workers().Done();
  Workers().Wait();
}

void program::Stop() {
  LOG_INFO(log, "Service stopping ...");
  utils::ServiceContext().request_stop();
  if (!Workers().WaitFor(5s)) LOG_WARNING(log, "stopping service timeout");
  LOG_INFO(log, "====== Stop service: {} ======", kAgentVersion);
  utils::RecordAgentStopped();
  if (utils::GetDeviceStatus() == utils::kStatusRebootNeeded) (void)utils::SetDeviceStatus(utils::kStatusInit);
}

}  // namespace q9::service
