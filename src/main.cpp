// velsq9ia-service: the device agent of the Q9 identity service.
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "logger/logger.h"
#include "platform/core_dumps.h"
#include "platform/process.h"
#include "platform/service_host.h"
#include "service/entry.h"

namespace {
q9::logger::CLogger& main_log = q9::logger::NewWithPath("", "");
}  // namespace

int main(int argc, char** argv) {
  // With a command the program is the administrator's tool, not the service.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (q9::cli::IsCommand(args)) return q9::cli::RunCommand(args, std::cout, std::cerr);
  // Before any secret is in memory: none of it may reach a core file.
  if (q9::Error err = q9::platform::DisableCoreDumps()) LOG_ERROR(main_log, "{}", err);
  int status = q9::service::RunService(q9::platform::RunServiceHost);
  // Workers that outlive the stop limit are not waited for.
  q9::platform::EndProcess(status);
}
