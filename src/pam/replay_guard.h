// The last one-time-code step each user spent, so that a code is accepted once: one small file
// per user in a folder only root can write (by default under /run, so the record lasts until the
// machine restarts, longer than any code's window of ±1 step).
//
// Nothing is followed or trusted that another account could have placed: the folder must be a real
// folder owned by this process's account and writable by no one else, and the user's file is
// opened without following links and must be a plain file of the same owner with one name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace q9::pam {

class ReplayGuard {
 public:
  // Opens (creating them when missing, with mode 0700 and 0600) `folder` and the file of
  // `username`, and locks that file against other sign-ins of the same user until the guard goes.
  static Result<ReplayGuard> Open(std::string_view folder, std::string_view username);

  ReplayGuard(ReplayGuard&& other) noexcept;
  ReplayGuard& operator=(ReplayGuard&&) = delete;
  ReplayGuard(const ReplayGuard&) = delete;
  ~ReplayGuard();

  // The step of the last code accepted for the user; none before the first.
  [[nodiscard]] std::optional<uint64_t> LastUsed() const { return last_; }
  // Records `step` as spent.
  Error Commit(uint64_t step);

  // The file name that stands for `username` inside the folder: its bytes in hexadecimal, so that
  // no name can reach outside the folder.
  static std::string FileName(std::string_view username);

 private:
  ReplayGuard(int fd, std::optional<uint64_t> last) : fd_(fd), last_(last) {}
  int fd_ = -1;
  std::optional<uint64_t> last_;
};

}  // namespace q9::pam
