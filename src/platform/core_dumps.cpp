/*
 * Clears the process's dumpable flag through prctl, failing with errno on refusal.
 */
#include "platform/core_dumps.h"

#include <sys/prctl.h>

#include <cerrno>

namespace platform {

Status forbidCoreDumps() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return fail(Error::system("prctl", "PR_SET_DUMPABLE", errno));
  return {};
}

}  // namespace platform
