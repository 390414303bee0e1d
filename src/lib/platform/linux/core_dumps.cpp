#include "platform/core_dumps.h"

#include <errno.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include "platform/file.h"

namespace q9::platform {

Error DisableCoreDumps() {
  // Not dumpable: no core file whatever the system's core pattern, and no ptrace attach by
  // anyone without CAP_SYS_PTRACE.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return Errorf("disable core dumps: prctl: {}", SystemErrorText(errno));
  }
  // A core size limit of zero, soft and hard, so that nothing can raise it again later.
  const struct rlimit none = {0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) {
    return Errorf("disable core dumps: setrlimit: {}", SystemErrorText(errno));
  }
  return {};
}

}  // namespace q9::platform
