// The service host: registers the process under its service name and calls Start and Stop.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace q9::platform {

struct ServiceIdentity {
  std::string name;
  std::string display_name;
  std::string description;
};

// Calls `start` (which must return at once), then blocks until the system asks the service to
// stop (on Linux: SIGTERM or SIGINT), calls `stop` and returns.
Error RunServiceHost(const ServiceIdentity& identity, const std::function<void()>& start,
                     const std::function<void()>& stop);

// Whether this process runs as the system's service: started by systemd ($INVOCATION_ID set) on
// Linux, by the service manager (not "--console") on Windows. Settings meant for tests and
// development runs are refused then.
bool RunByServiceManager();

}  // namespace q9::platform
