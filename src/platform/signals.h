#pragma once

#include <chrono>
#include <csignal>
#include <initializer_list>

namespace platform {

// The termination signals are blocked in the main thread before any other
// thread starts, so every thread inherits the mask and the signals are only
// ever taken, synchronously, by waitForSignal.
void blockSignals(std::initializer_list<int> signals);
void unblockSignals(std::initializer_list<int> signals);

// A write to a pipe or socket whose reader went away then fails with EPIPE
// instead of killing the process (standard error may be such a pipe), and a
// write past the file-size limit (RLIMIT_FSIZE) fails with EFBIG: both are
// failed writes that the writer retries, not the end of the daemon.
void ignoreWriteSignals();

// Waits for the first of the given (blocked) signals and returns its number.
int waitForSignal(std::initializer_list<int> signals);
// The same, but gives up after the timeout and returns 0.
int waitForSignalFor(std::initializer_list<int> signals, std::chrono::microseconds timeout);

// The signals the foreground process ends on.
inline constexpr std::initializer_list<int> kTerminationSignals = {SIGHUP, SIGINT, SIGQUIT,
                                                                   SIGTERM};

}  // namespace platform
