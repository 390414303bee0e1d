/*
 * Binds a named local pipe to srpHandshake; a failed listen returns its error instead.
 */
#include "ipc/handshake.h"
#include "ipc/server.h"

namespace q9::ipc {

Result<std::unique_ptr<Server>> NewServer(std::string_view name, Router router) {
  auto listener = TRY(platform::ListenLocalPipe(name));
  return NewServerOn(std::move(listener), std::move(router), srpHandshake);
}

}  // namespace q9::ipc
