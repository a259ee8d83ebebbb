/*
 * Turns sampled client and partition states into a health verdict with a JSON body. decideHealth
 * walks each client and then its partitions, and addProblem appends one JSON object per problem to
 * a comma-separated string that becomes the problems array. An empty string after the walk means
 * healthy.
 */
#include "quorlaneclient/metrics/health.h"

#include <optional>

#include <fmt/format.h>

#include "quorlaneapi/event_json.h"

namespace quorlaneclient {

namespace {

// Appends an object such as {"client":"a","partition":3,"state":"retrying","for_seconds":130}.
// partition is left out for client-level problems, for_seconds when since is empty, and reason
// when it is empty. Seconds are truncated, so 1.9 s shows as 1.
void addProblem(std::string& problems, const ClientSample& client, const PartitionSample* p,
                std::string_view state, std::optional<std::chrono::nanoseconds> since,
                std::string_view reason = {}) {
  if (!problems.empty())
    problems += ',';
  problems += "{\"client\":";
  quorlaneapi::appendJsonString(problems, client.name);
  if (p != nullptr)
    fmt::format_to(std::back_inserter(problems), ",\"partition\":{}", p->partition);
  fmt::format_to(std::back_inserter(problems), ",\"state\":\"{}\"", state);
  if (since)
    fmt::format_to(std::back_inserter(problems), ",\"for_seconds\":{}",
                   std::chrono::duration_cast<std::chrono::seconds>(*since).count());
  if (!reason.empty()) {
    problems += ",\"reason\":";
    quorlaneapi::appendJsonString(problems, reason);
  }
  problems += '}';
}

}  // namespace

HealthVerdict decideHealth(const std::vector<ClientSample>& clients,
                           std::chrono::nanoseconds retryLimit) {
  std::string problems;
  for (const auto& client : clients) {
    // Only Running clients reach the stream checks; clients that are starting or stopping report
    // nothing.
    switch (client.state) {
      case meters::ClientState::Running:
        break;
      case meters::ClientState::RetryingStart:
      case meters::ClientState::FailedConfiguration:
        // It collects nothing: unhealthy at once, with the reason.
        addProblem(problems, client, nullptr, meters::clientStateName(client.state),
                   client.stateFor, client.reason);
        continue;
      case meters::ClientState::Starting:
      case meters::ClientState::Stopping:
        continue;
    }
    // The limit is strict: with the default 120 s, a running client with no partitions is reported
    // at 121 s but not at 120 s.
    if (client.partitions.empty() && client.upFor > retryLimit)
      addProblem(problems, client, nullptr, "no_stream", client.upFor);
    for (const auto& p : client.partitions) {
      switch (p.state) {
        case ReportedState::Streaming:
          break;
        case ReportedState::WaitingForSyslog:
        case ReportedState::WaitingForOutput:
        case ReportedState::WaitingForKafka:
          // Waiting uses the fixed kUnhealthyWait, not retryLimit, so a stream held for 6 s by its
          // destination is reported even under a larger retry limit.
          if (p.waitingFor > kUnhealthyWait)
            addProblem(problems, client, &p, reportedStateName(p.state), p.waitingFor);
          break;
        case ReportedState::Connecting:
        case ReportedState::Retrying:
          if (p.troubleFor > retryLimit)
            addProblem(problems, client, &p, reportedStateName(p.state), p.troubleFor);
          break;
      }
    }
  }
  if (problems.empty())
    return {true, "{\"status\":\"ok\"}\n"};
  return {false, "{\"status\":\"unhealthy\",\"problems\":[" + problems + "]}\n"};
}

}  // namespace quorlaneclient
