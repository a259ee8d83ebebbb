#pragma once

#include "platform/error.h"

namespace platform {

// Marks the process not dumpable: a core file after an unexpected fault would
// hold the client secrets, the tokens and the TLS private key. It also keeps
// other processes of the same user from attaching to it or reading its memory.
Status forbidCoreDumps();

}  // namespace platform
