/*
 * Keeps the device status in a string guarded by one mutex and in a file that outlives the
 * process. Reloading copies the file into the string; setting writes the file first and the string
 * second, so a failed step leaves the string as it was. Each function here holds the mutex for its
 * whole body, so none may call another: the mutex is not recursive.
 */
#include "utils/device_status.h"

#include <mutex>

#include "utils/data_folder.h"
#include "utils/file_routines.h"
#include "utils/log.h"

namespace q9::utils {

namespace {
std::mutex g_status_mutex;
std::string g_status = kStatusInit;
}  // namespace

std::string GetDeviceStatus() {
  std::lock_guard guard(g_status_mutex);
  return g_status;
}

Error ReloadDeviceStatus() {
  std::lock_guard guard(g_status_mutex);
  LOG_INFO(log, "ReloadDeviceStatus");
  std::string path = TRY(GetDataFolder("device_status"));
  std::string content = TRY(ReadFileToBytes(path));
  // The text is taken as read: nothing is trimmed and it is not checked against the known status
  // words.
  g_status = content;
  LOG_INFO(log, "ReloadDeviceStatus success, deviceStatus = {}", g_status);
  return {};
}

Error SetDeviceStatus(const std::string& status) {
  std::lock_guard guard(g_status_mutex);
  LOG_INFO(log, "SetDeviceStatus {}", status);
  std::string path = TRY(GetDataFolder("device_status"));
  TRY(WriteFile(path, status, platform::kWrite | platform::kCreate | platform::kTruncate, 0644));
  g_status = status;
  if (platform::Chmod(path, 0600)) LOG_ERROR(log, "Failed to change device_status to proper permission");
  return {};
}

void ResetDeviceStatusForTest() {
  std::lock_guard guard(g_status_mutex);
  g_status = kStatusInit;
}

}  // namespace q9::utils
