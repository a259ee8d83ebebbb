#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace aurexsim {

// The socket of an accepted connection, found by its two ends; -1 when none
// matches. The HTTP library does not hand its sockets to request handlers, and a
// held stream needs its socket to notice the client hanging up without writing.
int findConnectionSocket(int localPort, const std::string& remoteAddr, int remotePort);

// Shuts down (without closing) every socket of this process bound to the local
// port, the listener included, so that threads blocked on them return at once.
void shutdownSocketsOnPort(int localPort);

enum class Wake { Deadline, Stop, HangUp };

// Sleeps until the deadline (none: for ever), the stop descriptor becomes
// readable or hangs up, or the peer of the socket hangs up (socket -1: not
// watched). One poll(2), no busy waiting.
Wake waitFor(int stopFd, int socket, std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace aurexsim
