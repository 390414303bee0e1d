// What the entry point does: runs the agent under the service host and decides the process's
// exit status.
#pragma once

#include <functional>

#include "base/error.h"
#include "platform/service_host.h"

namespace q9::service {

// The host's blocking run operation (platform::RunServiceHost in the agent).
using ServiceHostRun = std::function<Error(const platform::ServiceIdentity&, const std::function<void()>& start,
                                           const std::function<void()>& stop)>;

// Hands the service object to `host` and returns the exit status: 0 once the host has stopped the
// service, 1 when the host failed (logged at fatal level through the main logger), so that a
// service manager that restarts failed services restarts the agent.
int RunService(const ServiceHostRun& host);

}  // namespace q9::service
