// aurex-sim: a simulated Aurex Streaming API server on 127.0.0.1 for the
// tests, the demo and the benchmarks. See --help.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "options.h"
#include "platform/signals.h"
#include "sim_server.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = aurexsim::parseOptions(args);
  if (!options) {
    std::fprintf(stderr, "aurex-sim: %s\n", options.error().text().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(aurexsim::usageText().c_str(), stdout);
    return 0;
  }

  // Taken only by the wait below, never by an asynchronous handler; threads
  // started from here on inherit the mask.
  platform::blockSignals({SIGINT, SIGTERM});
  std::signal(SIGPIPE, SIG_IGN);

  try {
    aurexsim::SimServer server(std::move(*options));
    if (auto status = server.bind(); !status) {
      std::fprintf(stderr, "aurex-sim: %s\n", status.error().text().c_str());
      return 1;
    }
    bool served = true;
    std::thread serving([&] {
      served = server.serve();
      // A listener that fails on its own must still end the signal wait.
      if (!served)
        ::kill(::getpid(), SIGTERM);
    });
    std::printf("listening on 127.0.0.1:%d\n", server.port());
    std::fflush(stdout);

    platform::waitForSignal({SIGINT, SIGTERM});
    server.shutdown();
    serving.join();
    if (!served) {
      std::fprintf(stderr, "aurex-sim: the listener failed\n");
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "aurex-sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
