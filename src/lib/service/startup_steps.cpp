#include "service/startup_steps.h"

#include <fmt/format.h>

#include "db/activity_db.h"
#include "db/random_db.h"

namespace q9::service {

Error NotAvailable(const char* what) { return Errorf("{} is not available in this build", what); }

Result<bool> CheckDeviceSignature() { return NotAvailable("the device signature check"); }

void HandBackDevice() {}

Error InitRandomDb() { return db::GetRandomDb().Init(); }

Error InitActivityDb() { return db::GetActivityDb().Init(); }

void RecordAgentUpgrade() {}

}  // namespace q9::service
