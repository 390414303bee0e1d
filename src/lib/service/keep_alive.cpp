/*
 * Each beat records a heartbeat and applies changed log levels without a restart.
 */
#include "service/keep_alive.h"

#include "logger/logger.h"
#include "service/log.h"
#include "utils/agent_state.h"

namespace q9::service {

void KeepAlive() {
  utils::RecordHeartbeat();
  if (logger::ReloadLevelsIfChanged()) LOG_INFO(log, "component.debug changed: log levels applied");
}

}  // namespace q9::service
