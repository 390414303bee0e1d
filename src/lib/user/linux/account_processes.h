// Ending every process of a person's account: what a sign-out must reach beyond the sessions
// that a session manager knows (the user manager, processes left running after a session ended,
// processes started outside any session).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace q9::user::linux_accounts {

struct ProcessSweep {
  std::string proc_root = "/proc";      // the process table: one folder per process identifier
  int max_rounds = 40;                  // rounds of looking and signalling before giving up
  std::chrono::milliseconds pause{25};  // between two rounds, for the signalled ones to die
};

// Sends SIGKILL to every process whose real user id is `uid` and repeats until a round finds
// none left: a process that forks while it is being ended is met in the next round. A process
// that has ended but was not reaped yet (a zombie) runs nothing and counts as ended. A process is
// signalled through its own folder of the process table, so an identifier reused by another
// process meanwhile is never signalled. Processes of any other user id are never signalled, also
// when only their effective or saved user id is `uid`. User id 0 and negative ids are refused
// before the table is read.
//
// Returns how many signals were sent (0: none of the account's processes was running), or an
// error when the table cannot be read, or when processes of `uid` are still there after
// `max_rounds` rounds (with the reason the last of them could not be signalled, if any).
Result<int64_t> EndProcessesOf(int64_t uid, const ProcessSweep& sweep = {});

}  // namespace q9::user::linux_accounts
