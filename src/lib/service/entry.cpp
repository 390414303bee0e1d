#include "service/entry.h"

#include "logger/logger.h"
#include "service/service.h"
#include "service/version.h"

namespace q9::service {
namespace {
logger::CLogger& main_log = logger::NewWithPath("", "");
}  // namespace

int RunService(const ServiceHostRun& host) {
  // Never destroyed: its start-up task may outlive the stop (workers past the stop limit, a
  // device that stays idle), and the process ends without waiting for it.
  static auto* agent = new program();
  platform::ServiceIdentity identity{kServiceName, kServiceDisplayName, kServiceDisplayName};
  Error err = host(
      identity, [] { agent->Start(); }, [] { agent->Stop(); });
  if (!err) return 0;
  LOG_FATAL(main_log, "{}", err);
  return 1;
}

}  // namespace q9::service
