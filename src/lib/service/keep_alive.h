// What a running agent does about once a second whatever its state: shows a sign of life to the
// operator's commands and applies a changed "component.debug" without a restart.
#pragma once

namespace q9::service {

void KeepAlive();

}  // namespace q9::service
