#include "quorlaneclient/run.h"

namespace quorlaneclient {

platform::Status Run(int, char**) {
  return {};
}

}  // namespace quorlaneclient
