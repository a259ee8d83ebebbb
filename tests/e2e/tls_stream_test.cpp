// The streaming client over HTTPS: the simulated API serves a certificate made
// for this run, trusted only through SSL_CERT_FILE, and one client takes a
// token, discovers and streams every partition through the process-wide HTTP client.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "e2e/support/program.h"
#include "platform/logger.h"
#include "quorlaneapi/connector.h"
#include "quorlaneapi/oauth2_credentials.h"
#include "support/aurex_sim_process.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::AurexSimProcess;

// Keeps what a logger writes.
class TextWriter : public platform::Writer {
 public:
  platform::Status write(std::string_view data) override {
    std::lock_guard lock(mutex_);
    text_.append(data);
    return {};
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name))
      saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

bool eventually(const std::function<bool()>& condition, std::chrono::seconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The process-wide HTTP client and the token client read SSL_CERT_FILE once,
// when they are first made, so the process keeps one test certificate.
const platform::Result<std::pair<std::string, std::string>>& loopbackCertificate() {
  static Sandbox dir;
  static const auto certificate = AurexSimProcess::makeLoopbackCertificate(dir.dir());
  return certificate;
}

TEST(TlsStream, ClientTrustsATestCertificateThroughTheEnvironmentAndStreams) {
  Sandbox sandbox;
  const auto& certificate = loopbackCertificate();
  ASSERT_TRUE(certificate) << certificate.error().text();
  const auto& [certPath, keyPath] = *certificate;

  AurexSimProcess sim;
  ASSERT_TRUE(sim.start(
      {"--partitions", "2", "--events", "5", "--tls-cert", certPath, "--tls-key", keyPath}));
  ASSERT_TRUE(sim.baseUrl().starts_with("https://"));

  // Without the test certificate in its trust store a client refuses the server.
  quorlaneapi::OAuth2Credentials untrusting(
      "demo-client", "demo-secret", sim.tokenUrl(), platform::realTimeSource(),
      std::make_shared<quorlaneapi::HttpClient>(
          quorlaneapi::HttpClient::Settings{.connectTimeout = 5s, .readTimeout = 5s}));
  EXPECT_FALSE(untrusting.requestToken());
  EXPECT_EQ(sim.stats().at("tokenRequests"), 0);

  // Trust comes from the environment alone.
  ScopedEnv trust("SSL_CERT_FILE", certPath);
  auto config = std::make_shared<quorlaneapi::ConnectorConfig>();
  config->Credentials = std::make_shared<quorlaneapi::OAuth2Credentials>(
      "demo-client", "demo-secret", sim.tokenUrl());
  config->AppID = "tls-test";
  config->AppURL = sim.discoverUrl();
  config->Format = "flatjson";
  config->Partitions->Add(-1);
  config->ConnectionTimeout = 5s;
  config->ReadTimeout = 8s;
  config->UseRefresher = true;

  auto logText = std::make_shared<TextWriter>();
  std::mutex mutex;
  std::vector<std::string> events;
  const std::string offsetsPath = sandbox.path("client.offsets");
  auto made = quorlaneapi::NewClient(
      config,
      [&](const std::string& event, pipeline::EventBatch&) -> platform::Result<std::string> {
        std::lock_guard lock(mutex);
        events.push_back(event);
        return std::string("ok");
      },
      std::make_shared<platform::Logger>(logText, "", false), offsetsPath);
  ASSERT_TRUE(made) << made.error().text();
  auto client = std::move(*made);
  client->Start();

  auto eventCount = [&] {
    std::lock_guard lock(mutex);
    return events.size();
  };
  const bool all = eventually([&] { return eventCount() == 10; });
  client->Shutdown();
  ASSERT_TRUE(all) << eventCount() << " events; client log:\n" << logText->text();

  for (const auto& event : events)
    EXPECT_NE(event.find("\"metadata.offset\":"), std::string::npos) << event;
  const auto stats = sim.stats();
  EXPECT_GE(stats.at("tokenRequests").as_int64(), 1);
  EXPECT_EQ(stats.at("discoveries"), 1);
  EXPECT_EQ(stats.at("streamRequests"), 2);
  std::ifstream in(offsetsPath);
  std::stringstream offsets;
  offsets << in.rdbuf();
  EXPECT_EQ(offsets.str(), R"({"0":5,"1":5})");
  EXPECT_EQ(logText->text().find("ERROR"), std::string::npos) << logText->text();
}

}  // namespace
}  // namespace e2e
