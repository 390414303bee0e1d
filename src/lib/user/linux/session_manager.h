// Whether the machine has a session manager whose sessions the agent can end.
#pragma once

#include <string>

namespace q9::user::linux_accounts {

// True when systemd-logind keeps sessions below `system_root` ("/" for the machine itself):
// systemd is the init system (it made run/systemd/system, the test that sd_booted makes) and
// logind has started since boot (it made run/systemd/sessions). Both live in /run, which every
// boot starts empty. Where this is false (containers, hosts without systemd) no session can
// exist, so there is none to end.
bool SessionManagerRuns(const std::string& system_root);

}  // namespace q9::user::linux_accounts
