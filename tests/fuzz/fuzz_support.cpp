#include <memory>

#include "platform/logger.h"

// The code under test logs every refused input; at thousands of inputs a
// second those lines would bury libFuzzer's own report.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  struct Discard : platform::Writer {
    platform::Status write(std::string_view) override { return {}; }
  };
  platform::processLog().setOutput(std::make_shared<Discard>());
  return 0;
}
