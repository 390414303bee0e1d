// velsq9ia-service: the device agent of the Q9 identity service.
#include "logger/logger.h"
#include "platform/core_dumps.h"
#include "platform/process.h"
#include "platform/service_host.h"
#include "service/entry.h"

namespace {
q9::logger::CLogger& main_log = q9::logger::NewWithPath("", "");
}  // namespace

int main() {
  // Before any secret is in memory: none of it may reach a core file.
  if (q9::Error err = q9::platform::DisableCoreDumps()) LOG_ERROR(main_log, "{}", err);
  int status = q9::service::RunService(q9::platform::RunServiceHost);
  // Workers that outlive the stop limit are not waited for.
  q9::platform::EndProcess(status);
}
