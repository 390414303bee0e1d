// Facilities the Windows build does not bind yet. Each answers an error that names what is
// missing, so a program that reaches one fails plainly instead of doing half the job; the
// bindings replace these one by one.
#include "platform/run_program.h"
#include "platform/unavailable.h"

namespace q9::platform {
namespace {

Error NotBound(std::string_view what) {
  return Wrap(fmt::format("{} is not available in the Windows build yet", what), ErrUnavailable);
}

}  // namespace

Result<RunOutput> Run(const std::vector<std::string>&, const RunOptions&) { return NotBound("running a program"); }

}  // namespace q9::platform
