/*
 * Runs the client on the command line and exits with failure after logging any error.
 */
#include <cstdlib>

#include "platform/logger.h"
#include "quorlaneclient/run.h"

int main(int argc, char** argv) {
  if (auto status = quorlaneclient::Run(argc, argv); !status) {
    platform::logf("FATAL[main]: {}", status.error().text());
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
