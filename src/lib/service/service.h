// The service object that the host starts and stops, and the start-up routine.
#pragma once

#include "base/channel.h"

namespace q9::service {

class program {
 public:
  // Starts the start-up routine on its own task and returns at once.
  void Start();
  // Stops the agent: cancels the stop signal, waits at most 5 s for the workers.
  void Stop();
  // The start-up routine; returns early on a failure, otherwise after all workers ended.
  void run();
};

// Counts the running workers.
WaitGroup& Workers();

}  // namespace q9::service
