// The three long-lived workers that start-up runs; each returns once `stop` is requested.
#pragma once

#include <stop_token>

namespace q9::service {

void startIpcThread(const std::stop_token& stop);
void startWebsocketThreads(const std::stop_token& stop);
void startSyncThread(const std::stop_token& stop);

}  // namespace q9::service
