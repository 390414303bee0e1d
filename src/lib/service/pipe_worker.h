// The action table of the sign-in component's pipe, and the worker that keeps its server up.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "base/result.h"
#include "ipc/protocol.h"
#include "ipc/server.h"

namespace q9::service {

inline constexpr const char* kPipeName = R"(\\.\pipe\velsq9ia-service)";

// The six actions with their authentication flags; one object of each handler.
ipc::Router buildActionTable();

// What the pipe worker calls outside itself; tests replace them.
struct PipeWorkerHooks {
  // Makes a listening server; by default on kPipeName with buildActionTable().
  std::function<Result<std::unique_ptr<ipc::Server>>()> create;
  // Sleeps for the back-off; false when `stop` ended it. By default SleepFor.
  std::function<bool(std::chrono::seconds, const std::stop_token&)> sleep;
};
PipeWorkerHooks DefaultPipeWorkerHooks();

// Keeps a pipe server accepting until the stop. A server that cannot be made (on Windows the
// pipe's first instance may still be held by the previous agent process for a while) or that fails
// before its first client is made again after backoffFor(consecutive failures), for as long as the
// agent runs; each failure is logged once per step of the back-off, and again when its text changes.
void runPipeWorker(const std::stop_token& stop, const PipeWorkerHooks& hooks);

}  // namespace q9::service
