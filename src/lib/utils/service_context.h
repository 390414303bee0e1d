// The process-wide stop signal, cancelled once by Stop.
#pragma once

#include <stop_token>

namespace q9::utils {

std::stop_source& ServiceContext();
inline std::stop_token ServiceToken() { return ServiceContext().get_token(); }
// Whether the stop signal was given, without waiting.
inline bool IsServiceAborted() { return ServiceContext().stop_requested(); }
// A fresh, uncancelled stop signal (tests only: the agent never renews it).
void ResetServiceContextForTest();

}  // namespace q9::utils
