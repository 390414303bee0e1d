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

// Has the service manager restart the service `service_name` after it ended without being asked
// to (a crash): on Windows its failure actions become "restart after one minute" twice, then
// "after five minutes", counted afresh after a day without failures, unless the service already
// has failure actions (an administrator's own are kept). On Linux the unit file says so
// (Restart=on-failure) and nothing is done.
Error EnsureRestartAfterFailure(const std::string& service_name);

}  // namespace q9::platform
