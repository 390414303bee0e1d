// The two reports to the management server: "systemInfo", the mostly fixed facts, sent at the
// start of every connection, and "systemStatus", the changing facts, sent only when something
// worth reporting changed since the last status sent by this process.
#pragma once

#include "base/error.h"
#include "protocol/payloads.h"
#include "system/manager.h"

namespace q9::system {

// Where reports are queued for sending (the conversation's BufferResponse).
class IReportQueue {
 public:
  virtual ~IReportQueue() = default;
  virtual Error QueueSystemInfo(const protocol::SystemInfo& info) = 0;
  virtual Error QueueSystemStatus(const protocol::SystemStatus& status) = 0;
};

// The process-wide conversation.
IReportQueue& ConversationQueue();

// Gathers the inventory and queues one "systemInfo"; the first failing fact is logged and
// returned, and nothing is sent.
Error reportSystemInfo();
Error reportSystemInfo(Manager& manager, IReportQueue& queue);

// Gathers the status and queues one "systemStatus" when needUpdateDeviceStatus says so.
Error reportSystemStatus();
Error reportSystemStatus(Manager& manager, IReportQueue& queue);

// Whether `current` differs enough from `last` to be sent: another boot time or drive size, used
// space changed by more than about 1 %, another encryption state or primary address.
bool needUpdateDeviceStatus(const protocol::SystemStatus& last, const protocol::SystemStatus& current);

// The last status sent by this process (all empty before the first); kept across connections.
protocol::SystemStatus LastStatusSent();
void ResetLastStatusSentForTest();

}  // namespace q9::system
