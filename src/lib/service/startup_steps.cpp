/*
 * Forwards each start-up step to the package that does it, so the start-up routine needs none of
 * these headers. Errors go back unchanged: nothing here logs or retries, and the caller decides
 * whether to go on.
 */
#include "service/startup_steps.h"

#include <memory>

#include "activity/activity.h"
#include "crypto/keys.h"
#include "db/activity_db.h"
#include "db/random_db.h"
#include "device_uuid/device_uuid.h"
#include "quit_manager/quit_manager.h"
#include "system/manager.h"
#include "user/local_accounts/local_accounts.h"

namespace q9::service {

void BindSystemFacts() { crypto::SetSystemVolumeUuid(std::make_shared<system::Manager>()); }

void InstallLocalAccounts() { user::InstallLocalAccounts(); }

// An error is distinct from false: program::run gives up on either an error or a change.
Result<bool> CheckDeviceSignature() { return device_uuid::checkDeviceSignature(); }

void HandBackDevice() { quit_manager::DoQuit(); }

Error InitRandomDb() { return db::GetRandomDb().Init(); }

Error InitActivityDb() { return db::GetActivityDb().Init(); }

void RecordAgentUpgrade() { activity::UpdateIfAgentUpgraded(); }

}  // namespace q9::service
