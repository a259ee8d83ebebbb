// One client end to end through the built program: the simulated Aurex
// Streaming API in, a real rsyslog and the output copy out, offsets kept.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/support/program.h"
#include "support/aurex_sim_process.h"
#include "syslog/support/rsyslog.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

using testsupport::AurexSimProcess;
using testsupport::Rsyslog;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reads the sample daemon configuration once per test; config() rewrites this text for each
    // client file the test writes.
    std::ifstream in(QC_SOURCE_DIR "/samples/vt.quorlaneclient_daemon.cfg");
    std::stringstream sample;
    sample << in.rdbuf();
    sampleText = sample.str();
  }

  std::string config(int apiPort, int syslogPort, const std::string& format) {
    // Placeholders are replaced everywhere they occur; only a sample line reading exactly
    // output_format=syslog is switched, so the syslog test keeps the sample's format and the other
    // tests get json.
    std::string c = replaceAll(sampleText, "@WORK@", sandbox.dir());
    c = replaceAll(c, "@API_PORT@", std::to_string(apiPort));
    c = replaceAll(c, "@SYSLOG_PORT@", std::to_string(syslogPort));
    return replaceAll(c, "output_format=syslog", "output_format=" + format);
  }

  // Runs the program until `done` holds, then stops it with SIGTERM.
  template <typename Done>
  std::string runUntil(Done done) {
    // Runs the client in the foreground on the client.cfg that the test wrote into the sandbox.
    Program program(sandbox, {"-nodaemon", "-config", "client.cfg"});
    // Polls every 50 ms for up to 60 s; a condition that never holds ends the wait at the
    // deadline, and the check below prints the program output and client.log.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(done()) << program.output() << sandbox.read("client.log");
    // SIGTERM is the orderly stop; the test also fails on a shutdown that hangs past 30 s or exits
    // non-zero.
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(std::chrono::seconds(30)), 0) << program.output();
    return program.output();
  }

  // The bounds in the regex stop a longer hex run, such as a 64-digit hash, from matching 40 of
  // its digits.
  void expectNoSecrets(const std::string& text) {
    EXPECT_EQ(text.find("demo-secret"), std::string::npos);
    // Access and session tokens are 40 hexadecimal digits.
    EXPECT_FALSE(std::regex_search(text, std::regex("(^|[^0-9a-f])[0-9a-f]{40}([^0-9a-f]|$)")))
        << text;
  }

  // Its dir() replaces @WORK@, so client.log, stream_offsets and output.txt are written inside it.
  Sandbox sandbox;
  std::string sampleText;
};

TEST_F(Client, SyslogLinesReachRsyslogAndTheCopyAndARestartResumes) {
  AurexSimProcess sim;
  // Only types with a mapping section, so every event gives a full line.
  ASSERT_TRUE(sim.start({"--partitions", "2", "--events", "25", "--heartbeat-secs", "1",
                         "--event-types", "LoginEvent,DetectionSummaryEvent"}));
  // Its TCP port becomes @SYSLOG_PORT@, so the client sends its syslog lines to this instance.
  auto rsyslog = Rsyslog::start();
  ASSERT_TRUE(rsyslog.has_value()) << rsyslog.error().text();
  const int port = (*rsyslog)->port(Rsyslog::Transport::tcp);
  sandbox.write("client.cfg", config(sim.port(), port, "syslog"));

  // Waits for both: 2 partitions of 25 events make 50 lines at rsyslog, and the offsets file holds
  // the last offset, 25, of each partition.
  const std::string output = runUntil([&] {
    return (*rsyslog)->raw(Rsyslog::Transport::tcp).size() >= 50 &&
           sandbox.read("stream_offsets") == R"({"0":25,"1":25})";
  });
  auto received = (*rsyslog)->raw(Rsyslog::Transport::tcp);
  // Exactly 50 after the stop, so no line was sent twice.
  EXPECT_EQ(received.size(), 50u);
  auto copy = lines(sandbox.read("output.txt"));
  // The two partitions interleave in no fixed order, so both sides are sorted; output.txt must
  // then hold the same lines that rsyslog received.
  std::sort(received.begin(), received.end());
  std::sort(copy.begin(), copy.end());
  EXPECT_EQ(received, copy);
  for (const auto& line : received) {
    EXPECT_TRUE(line.starts_with("CEF:0|Vantorel|Quorlane|1.0|")) << line;
    EXPECT_NE(line.find(" externalId="), std::string::npos) << line;
  }
  EXPECT_EQ(sandbox.read("stream_offsets"), R"({"0":25,"1":25})");

  const std::string log = sandbox.read("client.log");
  EXPECT_NE(log.find("INFO: Start discoveryWorker"), std::string::npos) << log;
  expectNoSecrets(log);
  expectNoSecrets(output);

  // A restart resumes after the stored offsets: nothing is sent twice.
  auto resumed = [&](int partition) {
    // recentStreams lists the simulator's request paths; a request at offset 26 means the client
    // resumed right after the stored offset 25.
    const std::string recent = boost::json::serialize(sim.stats().at("recentStreams"));
    return recent.find("/feed/" + std::to_string(partition) +
                       "?appId=quorlane-demo&format=flatjson&offset=26") != std::string::npos;
  };
  runUntil([&] { return resumed(0) && resumed(1); });
  // The second run sends nothing new; the count stays at 50 and the offsets are unchanged.
  EXPECT_EQ((*rsyslog)->raw(Rsyslog::Transport::tcp).size(), 50u);
  EXPECT_EQ(sandbox.read("stream_offsets"), R"({"0":25,"1":25})");
}

TEST_F(Client, JsonOutputIsIndentedEventByEventAndKeptAcrossARestart) {
  AurexSimProcess sim;
  ASSERT_TRUE(sim.start({"--partitions", "1", "--events", "10"}));
  sandbox.write("client.cfg", config(sim.port(), 9, "json"));
  runUntil([&] { return sandbox.read("stream_offsets") == R"({"0":10})"; });
  const std::string out = sandbox.read("output.txt");
  size_t events = 0;
  // Each event is indented JSON with its opening brace alone on a line, so counting "{" lines
  // counts events: 10 events give 10.
  for (const auto& line : lines(out))
    events += line == "{";
  EXPECT_EQ(events, 10u);
  // Four-space indentation, with metadata as the first member.
  EXPECT_TRUE(out.starts_with("{\n    \"metadata\": {\n        \"customerIDString\": ")) << out;

  // The restart resumes after the stored offset; the events already written stay.
  runUntil([&] {
    const std::string recent = boost::json::serialize(sim.stats().at("recentStreams"));
    return recent.find("/feed/0?appId=quorlane-demo&format=json&offset=11") != std::string::npos;
  });
  // The second run neither truncates nor appends to the file: it holds the same ten events.
  EXPECT_EQ(sandbox.read("output.txt"), out);
}

// Every file a client writes refuses a symbolic link planted at its path,
// whether it points at a file of someone else's or nowhere: nothing is written
// through it, no target is made, and the error names the link.
TEST_F(Client, ALinkAtAnyFileItWritesIsAnErrorNeverFollowed) {
  AurexSimProcess sim;
  // The bad line makes the client write client_rejected_events.log, so that file's link is reached
  // too.
  ASSERT_TRUE(sim.start({"--partitions", "1", "--events", "5", "--bad-line-at", "3"}));
  sandbox.write("client.cfg", config(sim.port(), 9, "json"));
  const std::vector<std::string> written = {"client.log", "stream_offsets", "output.txt",
                                            "client_rejected_events.log"};
  struct Case {
    std::string file;
    std::string saidIn;  // where the error is said: "" for the program's own output
  };
  const Case cases[] = {{"client.log", ""},
                        {"stream_offsets", ""},
                        {"output.txt", ""},
                        {"client_rejected_events.log", "client.log"}};
  // Four files times two link kinds give eight runs, each starting from a sandbox holding none of
  // the written files.
  for (const auto& c : cases) {
    for (const bool dangling : {false, true}) {
      SCOPED_TRACE(c.file + (dangling ? " (dangling link)" : " (link to a private file)"));
      for (const auto& name : written)
        fs::remove(sandbox.path(name));
      fs::remove(sandbox.path("victim"));
      sandbox.write("victim", "precious");
      // A 0600 file stands for a private file of someone else's.
      ASSERT_EQ(::chmod(sandbox.path("victim").c_str(), 0600), 0);
      const std::string target = sandbox.path(dangling ? "nowhere" : "victim");
      ASSERT_EQ(::symlink(target.c_str(), sandbox.path(c.file).c_str()), 0);

      Program program(sandbox, {"-nodaemon", "-config", "client.cfg"});
      const std::string said =
          "open " + sandbox.path(c.file) + ": is a symbolic link, which is never followed";
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      auto saidNow = [&] {
        // The rejected-events file reports its error in client.log; the other files report theirs
        // on the program's output.
        const std::string text = c.saidIn.empty() ? program.output() : sandbox.read(c.saidIn);
        return text.find(said) != std::string::npos;
      };
      while (!saidNow() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_TRUE(saidNow()) << program.output() << sandbox.read("client.log");
      program.signal(SIGTERM);
      EXPECT_EQ(program.wait(std::chrono::seconds(30)), 0) << program.output();

      // After the stop the victim is unchanged, no dangling target was created, and the link is
      // still in place.
      EXPECT_EQ(sandbox.read("victim"), "precious");
      EXPECT_FALSE(fs::exists(sandbox.path("nowhere")));
      EXPECT_TRUE(fs::is_symlink(sandbox.path(c.file)));
    }
  }
}

TEST_F(Client, ALineThatIsNotJsonIsKeptInTheRejectedEventsFile) {
  AurexSimProcess sim;
  ASSERT_TRUE(sim.start({"--partitions", "1", "--events", "5", "--bad-line-at", "3"}));
  sandbox.write("client.cfg", config(sim.port(), 9, "json"));
  runUntil([&] { return sandbox.read("stream_offsets") == R"({"0":5})"; });

  const std::string path = sandbox.path("client_rejected_events.log");
  const auto kept = lines(sandbox.read("client_rejected_events.log"));
  ASSERT_EQ(kept.size(), 1u);
  // A UTC timestamp with milliseconds, the partition, the reason and the raw line.
  EXPECT_TRUE(std::regex_match(kept[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )"
                                                   R"(partition=0 reason="syntax error" )"
                                                   R"(event=not JSON: offset 3 of partition 0)")))
      << kept[0];
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 drops the file-type bits; the permissions must be exactly 0600 whatever the
  // umask is.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string log = sandbox.read("client.log");
  EXPECT_NE(log.find("ERROR: Failed to handle event \"not JSON: offset 3 of partition 0\" - "
                     "error=[syntax error] - the event is kept in file=\"" +
                     path + "\"\n"),
            std::string::npos)
      << log;
  size_t events = 0;
  for (const auto& line : lines(sandbox.read("output.txt")))
    events += line == "{";
  // Five lines minus the bad one leave 4 events in output.txt.
  EXPECT_EQ(events, 4u);
}

// An API that stops taking the access token (revoked, its keys rotated) is
// asked for a new one within seconds, and the events flow again.
TEST_F(Client, ARevokedTokenIsReplacedAndTheEventsFlowAgain) {
  AurexSimProcess sim;
  // No --events is given, so events keep coming at the given rate until the test stops the client.
  ASSERT_TRUE(sim.start({"--partitions", "1", "--rate", "20", "--heartbeat-secs", "1"}));
  sandbox.write("client.cfg", config(sim.port(), 9, "json"));
  // Returns 0 when the offsets file is missing, unparsable or has no partition 0, so waiting for a
  // value above 0 also waits for the file itself.
  auto stored = [&]() -> uint64_t {
    const std::string text = sandbox.read("stream_offsets");
    boost::system::error_code error;
    const auto offsets = boost::json::parse(text, error);
    if (error || !offsets.is_object() || !offsets.as_object().contains("0"))
      return 0;
    return offsets.at("0").to_number<uint64_t>();
  };
  auto stat = [&](const char* name) { return sim.stats().at(name).to_number<uint64_t>(); };
  Program program(sandbox, {"-nodaemon", "-config", "client.cfg"});
  ASSERT_TRUE(waitFor([&] { return stored() > 0; })) << program.output();
  ASSERT_EQ(stat("tokensIssued"), 1u);

  // The simulator stops accepting the current access token.
  ASSERT_EQ(sim.request("POST", "/_sim/revoke").value().status, 200);
  const auto revoked = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return stat("tokensIssued") == 2; })) << program.output();
  // The client asks for its second token within 10 s of the revocation.
  EXPECT_LT(std::chrono::steady_clock::now() - revoked, std::chrono::seconds(10));
  // The old stream had ended before the client asked for the new token:
  // every event stored past this offset came with the new one.
  const uint64_t sentBefore = sim.stats().at("lastOffsetSent").at("0").to_number<uint64_t>();
  ASSERT_TRUE(waitFor([&] { return stored() > sentBefore; })) << sandbox.read("client.log");
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(std::chrono::seconds(30)), 0) << program.output();
  // Exactly two token requests, one at start and one after the revocation, so a refused token was
  // not retried in a loop.
  EXPECT_EQ(stat("tokenRequests"), 2u);
  const std::string logs = program.output() + sandbox.read("client.log");
  EXPECT_NE(
      logs.find(
          "WARN: the API refused the OAuth2 access token; the next request asks for a new one"),
      std::string::npos)
      << logs;
  // Neither the program output nor client.log may show the secret or either token.
  expectNoSecrets(program.output());
  expectNoSecrets(sandbox.read("client.log"));
}

}  // namespace
}  // namespace e2e
