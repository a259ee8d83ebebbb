#pragma once

#include "platform/error.h"

namespace quorlaneclient {

// The whole life of the process: start-up, the wait for a termination signal
// and the orderly shutdown. Returns only when the process is to end.
platform::Status Run(int argc, char** argv);

}  // namespace quorlaneclient
