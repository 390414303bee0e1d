// The real components behind the device handlers' actions.
#include "activity/activity.h"
#include "auto_update/auto_update.h"
#include "crypto/master_key.h"
#include "handler/device_handlers.h"
#include "handler/user_sync.h"
#include "quit_manager/quit_manager.h"
#include "websocket/conversation.h"

namespace q9::handler {
namespace {

// Each lambda looks its component up when it is called, not when the table is built, so building
// or resetting the table does not touch the conversation.
DeviceActions RealActions() {
  DeviceActions a;
  a.decryptMasterKey = [](std::string_view key) { return crypto::DecryptMasterKey(key); };
  a.track = [] { return quit_manager::Track(); };
  a.doQuit = [] { quit_manager::DoQuit(); };
  a.addAgentApproved = [] { activity::AddAgentApproved(); };
  a.syncUser = [](bool locally) { return SyncUser(locally); };
  a.closeConnection = [] { return websocket::GetConversation().CloseConnection(); };
  a.update = [](const protocol::DeviceUpgrade& u) {
    return auto_update::Update(u.major, u.minor, u.hotfix, u.build_number, u.url, u.checksum);
  };
  return a;
}

}  // namespace

// Built at the first call and then shared by reference, so a replaced action takes effect at the
// next call.
DeviceActions& deviceActions() {
  static DeviceActions actions = RealActions();
  return actions;
}

// Assigns into the same object, so references taken earlier stay valid.
void ResetDeviceActions() { deviceActions() = RealActions(); }

}  // namespace q9::handler
