#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/logger.h"
#include "transport/support/log_lines.h"
#include "transport/support/relp_server.h"
#include "transport/syslog_writer.h"

using namespace std::chrono_literals;

namespace transport {
namespace {

using ::testing::HasSubstr;
using testsupport::RelpServer;

using Lines = testsupport::LogLines;

platform::Result<std::unique_ptr<NetSyslogWriter>> dialRelp(
    int port, size_t window = 512, std::shared_ptr<Lines> lines = std::make_shared<Lines>(),
    std::chrono::milliseconds stallWarning = 30s) {
  auto writer = NetSyslogWriter::dial(
      {.network = "tcp",
       .relp = true,
       .relpWindow = window,
       .address = fmt::format("127.0.0.1:{}", port),
       .stallWarning = stallWarning,
       .log = platform::ClientLog(std::make_shared<platform::Logger>(lines, "", false), "")});
  if (writer)
    (*writer)->SetFormatter(bareSyslogFormat);
  return writer;
}

std::vector<std::string> numbered(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back(fmt::format("message {}", i));
  return out;
}

platform::Status sendAll(NetSyslogWriter& writer, const std::vector<std::string>& messages,
                         size_t& sent) {
  const std::vector<std::string_view> views(messages.begin(), messages.end());
  return writer.AlertAll(views, sent);
}

TEST(RelpWriter, ARunCountsOnceAcknowledgedAndTheWindowBoundsWhatIsInFlight) {
  // The server holds its answers until more are due than the window allows:
  // a client that kept more in flight would show it.
  RelpServer server({.holdUntil = 32});
  auto writer = dialRelp(server.port(), 16);
  ASSERT_TRUE(writer) << writer.error().text();
  const auto messages = numbered(160);
  size_t sent = 0;
  ASSERT_TRUE(sendAll(**writer, messages, sent));
  EXPECT_EQ(sent, messages.size());
  EXPECT_EQ(server.messages(), messages);  // no line feed, nothing else
  EXPECT_EQ(server.mostUnanswered(), 16u);
  const auto counters = (*writer)->counters();
  EXPECT_EQ(counters.relpAcknowledged, messages.size());
  EXPECT_EQ(counters.relpInFlight, 0u);
  EXPECT_EQ(counters.relpResent, 0u);
  ASSERT_TRUE((*writer)->Close());
  EXPECT_EQ(server.commands(), (std::vector<std::string>{"open", "close"}));
}

TEST(RelpWriter, ABrokenSessionResendsOnlyWhatWasNotAcknowledged) {
  for (const bool serverClose : {false, true}) {
    SCOPED_TRACE(serverClose ? "serverclose, then the break" : "the connection breaks");
    RelpServer server({.dropAfter = {100}, .serverCloseFirst = serverClose});
    auto writer = dialRelp(server.port());
    ASSERT_TRUE(writer) << writer.error().text();
    const auto messages = numbered(1000);
    size_t sent = 0;
    ASSERT_TRUE(sendAll(**writer, messages, sent));
    EXPECT_EQ(sent, messages.size());

    const auto received = server.messages();
    std::map<std::string, int> times;
    for (const auto& m : received)
      ++times[m];
    for (size_t i = 0; i < messages.size(); ++i) {
      const int n = times[messages[i]];
      ASSERT_TRUE(i < 100 ? n == 1 : n == 1 || n == 2) << messages[i] << " arrived " << n;
    }
    // The new session carries, in order, exactly what the old one left unanswered.
    const size_t resent = received.size() - messages.size();
    const std::vector<std::string> tail(received.end() - 900, received.end());
    EXPECT_EQ(tail, std::vector<std::string>(messages.begin() + 100, messages.end()));
    const auto counters = (*writer)->counters();
    // Frames the old session took in but never read are sent again too, and
    // at most a window's worth was in flight.
    EXPECT_GE(counters.relpResent, resent);
    EXPECT_LE(counters.relpResent, 512u);
    EXPECT_EQ(counters.redials, 1u);
    EXPECT_EQ(server.connections(), 2u);
  }
}

TEST(RelpWriter, ABreakThatCannotBeMendedSaysWhyTheSessionBroke) {
  RelpServer server({.dropAfter = {5}, .acceptOnce = true});
  auto writer = dialRelp(server.port());
  ASSERT_TRUE(writer) << writer.error().text();
  size_t sent = 0;
  const auto result = sendAll(**writer, numbered(10), sent);
  ASSERT_FALSE(result);
  EXPECT_EQ(sent, 5u);
  EXPECT_THAT(result.error().text(), HasSubstr("connection closed by the server; dial tcp"));
  EXPECT_THAT(result.error().text(), HasSubstr("Connection refused"));
}

TEST(RelpWriter, ASessionThatEndsRightAfterTheLastAnswerLeavesTheRunDelivered) {
  for (const bool serverClose : {false, true}) {
    SCOPED_TRACE(serverClose ? "serverclose, then the break" : "the connection breaks");
    RelpServer server({.dropAfter = {10}, .serverCloseFirst = serverClose});
    auto writer = dialRelp(server.port());
    ASSERT_TRUE(writer) << writer.error().text();
    const auto messages = numbered(15);
    const std::vector<std::string> first(messages.begin(), messages.begin() + 10);
    const std::vector<std::string> second(messages.begin() + 10, messages.end());
    size_t sent = 0;
    ASSERT_TRUE(sendAll(**writer, first, sent));
    EXPECT_EQ(sent, first.size());
    // The end of the session that came with the last answers failed nothing.
    EXPECT_EQ((*writer)->counters().rewrites, 0u);
    // The next run goes on a new session (at once, or after the end shows on
    // the old one), and the server holds each message once.
    ASSERT_TRUE(sendAll(**writer, second, sent));
    EXPECT_EQ(sent, second.size());
    EXPECT_EQ(server.messages(), messages);
    EXPECT_EQ((*writer)->counters().redials, 1u);
  }
}

TEST(RelpWriter, ARefusedMessageFailsTheRunAfterTheMessagesBeforeIt) {
  RelpServer server({.refuse = "message 5"});
  auto writer = dialRelp(server.port());
  ASSERT_TRUE(writer) << writer.error().text();
  size_t sent = 0;
  const auto result = sendAll(**writer, numbered(10), sent);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().text(), HasSubstr("the server refused a message: 500 refused"));
  EXPECT_EQ(sent, 5u);
}

TEST(RelpWriter, ASessionTheServerDoesNotOpenIsADialError) {
  const struct {
    std::string answer;
    std::string error;
  } cases[] = {
      {"500 not now", "the server refused the session: 500 not now"},
      {"200 OK\nrelp_version=0\ncommands=other", "its offers name no syslog command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    RelpServer server({.openAnswer = c.answer});
    auto writer = dialRelp(server.port());
    ASSERT_FALSE(writer);
    EXPECT_THAT(writer.error().text(), HasSubstr(c.error));
  }
}

TEST(RelpWriter, AReceiverThatStopsAcknowledgingHoldsTheRunUntilClose) {
  RelpServer server({.silent = true});
  auto lines = std::make_shared<Lines>();
  auto writer = dialRelp(server.port(), 512, lines, 20ms);
  ASSERT_TRUE(writer) << writer.error().text();
  size_t sent = 0;
  auto run = std::async(std::launch::async, [&] { return sendAll(**writer, numbered(3), sent); });
  ASSERT_TRUE(
      lines->waitFor("to acknowledge; it and the events after it wait until the server "
                     "acknowledges again"));
  EXPECT_EQ((*writer)->counters().relpInFlight, 3u);
  ASSERT_EQ(run.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE((*writer)->Close());
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  const auto result = run.get();
  EXPECT_FALSE(result);
  EXPECT_TRUE(result.error().isStopped());
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ((*writer)->counters().relpInFlight, 0u);
}

}  // namespace
}  // namespace transport
