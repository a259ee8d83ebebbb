// The simulated Aurex Streaming API server as its clients see it over HTTP:
// tokens, discovery, streams, refresh, faults and a clean shutdown.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "support/aurex_sim_process.h"

namespace {

namespace json = boost::json;
using testsupport::AurexSimProcess;

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::vector<std::string> lines;  // complete lines of the body, heartbeats included
};

struct FetchOptions {
  std::vector<std::string> headers;
  std::optional<std::string> post;
  size_t stopAfterLines = 0;  // 0: read to the end
  std::string caFile;
  bool raw = false;  // the body as it came, chunk framing included
};

// One request through libcurl, the same HTTP stack the connector uses. Streams
// never end by themselves, so stopAfterLines ends the transfer early.
Fetched fetch(const std::string& url, const FetchOptions& options = {}) {
  Fetched result;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& header : options.headers)
    headers = curl_slist_append(headers, header.c_str());
  struct Sink {
    Fetched* result;
    size_t stopAfter;
    std::string partial;
  } sink{&result, options.stopAfterLines, {}};
  auto write = +[](char* data, size_t, size_t n, void* user) -> size_t {
    auto& s = *static_cast<Sink*>(user);
    s.result->body.append(data, n);
    s.partial.append(data, n);
    for (size_t eol; (eol = s.partial.find('\n')) != std::string::npos;) {
      s.result->lines.push_back(s.partial.substr(0, eol));
      s.partial.erase(0, eol + 1);
      if (s.stopAfter > 0 && s.result->lines.size() >= s.stopAfter)
        return 0;
    }
    return n;
  };
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (!options.caFile.empty())
    curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
  if (options.raw)
    curl_easy_setopt(curl, CURLOPT_HTTP_TRANSFER_DECODING, 0L);
  if (options.post)
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, options.post->c_str());
  result.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (options.stopAfterLines > 0 && result.code == CURLE_WRITE_ERROR)
    result.code = CURLE_OK;
  return result;
}

json::value parse(const std::string& text) {
  boost::system::error_code error;
  json::value value = json::parse(text, error);
  EXPECT_FALSE(error) << text;
  return value;
}

std::string accessToken(const AurexSimProcess& sim) {
  auto reply = fetch(sim.tokenUrl(), {.post = "client_id=demo-client&client_secret=demo-secret"});
  EXPECT_EQ(reply.status, 200) << reply.body;
  return std::string(parse(reply.body).at("access_token").as_string());
}

// One discovered stream: where to read it and the session token it needs.
struct Resource {
  std::string feedUrl;
  std::string token;
  std::string refreshUrl;
};

std::vector<Resource> discover(const AurexSimProcess& sim, const std::string& query,
                               const std::string& caFile = {}) {
  auto reply = fetch(sim.discoverUrl() + "?" + query,
                     {.headers = {"Authorization: bearer " + accessToken(sim)}, .caFile = caFile});
  EXPECT_EQ(reply.status, 200) << reply.body;
  std::vector<Resource> resources;
  const json::value discovery = parse(reply.body);
  for (const auto& r : discovery.at("resources").as_array())
    resources.push_back({std::string(r.at("dataFeedURL").as_string()),
                         std::string(r.at("sessionToken").at("token").as_string()),
                         std::string(r.at("refreshActiveSessionURL").as_string())});
  return resources;
}

Fetched readStream(const Resource& resource, const std::string& extraQuery, size_t lines) {
  return fetch(resource.feedUrl + extraQuery,
               {.headers = {"Authorization: Token " + resource.token}, .stopAfterLines = lines});
}

// The offset and type of an event line in either form.
std::pair<uint64_t, std::string> offsetAndType(const std::string& line) {
  const json::object event = parse(line).as_object();
  if (event.contains("metadata.offset"))
    return {event.at("metadata.offset").to_number<uint64_t>(),
            std::string(event.at("metadata.eventType").as_string())};
  const auto& metadata = event.at("metadata").as_object();
  return {metadata.at("offset").to_number<uint64_t>(),
          std::string(metadata.at("eventType").as_string())};
}

class AurexSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  void start(std::vector<std::string> args) {
    auto status = sim.start(args);
    ASSERT_TRUE(status) << status.error().text();
  }
  void TearDown() override {
    auto status = sim.stop();
    EXPECT_TRUE(status) << status.error().text();
  }
  AurexSimProcess sim;
};

TEST_F(AurexSim, TokensAndDiscoveryRequireTheConfiguredCredentials) {
  start({"--partitions", "3", "--session-interval", "600", "--client-secret", "s3cret"});

  auto refused = fetch(sim.tokenUrl(), {.post = "client_id=demo-client&client_secret=wrong"});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(parse(refused.body).at("error"), "invalid_client");
  auto granted = fetch(sim.tokenUrl(), {.post = "client_id=demo-client&client_secret=s3cret"});
  ASSERT_EQ(granted.status, 200) << granted.body;
  const json::value token = parse(granted.body);
  EXPECT_EQ(token.at("expires_in"), 1799);
  EXPECT_EQ(token.at("token_type"), "bearer");
  const std::string bearer(token.at("access_token").as_string());

  const std::string discoverUrl = sim.discoverUrl() + "?appId=my+app&format=flatjson";
  const struct {
    std::string authorization;
    long status;
  } cases[] = {
      {"Authorization: bearer " + bearer, 200},
      {"Authorization: bearer not-a-token", 401},
      {"Authorization: Basic ZGVtby11c2VyOmRlbW8tcGFzcw==", 200},  // demo-user:demo-pass
      {"Authorization: Basic ZGVtby11c2VyOndyb25n", 401},          // demo-user:wrong
      {"X-None: 1", 401},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fetch(discoverUrl, {.headers = {c.authorization}}).status, c.status)
        << c.authorization;

  auto reply = fetch(discoverUrl, {.headers = {"Authorization: bearer " + bearer}});
  const json::value discovery = parse(reply.body);
  EXPECT_EQ(discovery.at("meta").at("pagination").at("total"), 3);
  const auto& resources = discovery.at("resources").as_array();
  ASSERT_EQ(resources.size(), 3u);
  std::set<std::string> tokens;
  for (size_t p = 0; p < resources.size(); ++p) {
    const auto& r = resources[p];
    EXPECT_EQ(r.at("dataFeedURL").as_string(),
              fmt::format("{}/streams/v1/feed/{}?appId=my+app&format=flatjson", sim.baseUrl(), p));
    EXPECT_EQ(r.at("refreshActiveSessionURL").as_string(),
              fmt::format("{}/streams/v1/refresh/{}?appId=my+app", sim.baseUrl(), p));
    EXPECT_EQ(r.at("refreshActiveSessionInterval"), 600);
    EXPECT_TRUE(r.at("sessionToken").at("expiration").as_string().ends_with("Z"));
    tokens.insert(std::string(r.at("sessionToken").at("token").as_string()));
  }
  EXPECT_EQ(tokens.size(), 3u) << "each partition gets its own session";

  const json::object stats = sim.stats();
  EXPECT_EQ(stats.at("tokenRequests"), 2);
  EXPECT_EQ(stats.at("discoveries"), 6);
  const auto& last = stats.at("recentDiscoveries").as_array().back();
  EXPECT_EQ(last.at("query"), "appId=my+app&format=flatjson");
  EXPECT_EQ(last.at("authorization"), "bearer");
  const std::string text = json::serialize(stats);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find(bearer), std::string::npos);

  // A revocation refuses the tokens and sessions issued so far, not later ones.
  EXPECT_EQ(fetch(sim.baseUrl() + "/_sim/revoke", {.post = ""}).status, 200);
  EXPECT_EQ(fetch(discoverUrl, {.headers = {"Authorization: bearer " + bearer}}).status, 401);
  const Resource revoked{std::string(resources[0].at("dataFeedURL").as_string()),
                         std::string(resources[0].at("sessionToken").at("token").as_string()), ""};
  EXPECT_EQ(readStream(revoked, "", 1).status, 401);
  auto renewed = fetch(sim.tokenUrl(), {.post = "client_id=demo-client&client_secret=s3cret"});
  const std::string next(parse(renewed.body).at("access_token").as_string());
  EXPECT_EQ(fetch(discoverUrl, {.headers = {"Authorization: bearer " + next}}).status, 200);
}

TEST_F(AurexSim, StreamSendsConsecutiveOffsetsThenHeartbeats) {
  start({"--partitions", "2", "--events", "4", "--heartbeat-secs", "0.2"});
  for (const char* format : {"json", "flatjson"}) {
    SCOPED_TRACE(format);
    const auto resources = discover(sim, std::string("appId=a&format=") + format);
    ASSERT_EQ(resources.size(), 2u);
    auto stream = readStream(resources[1], "", 6);
    ASSERT_EQ(stream.code, CURLE_OK) << curl_easy_strerror(stream.code);
    EXPECT_EQ(stream.status, 200);
    ASSERT_EQ(stream.lines.size(), 6u);
    for (uint64_t i = 0; i < 4; ++i)
      EXPECT_EQ(offsetAndType(stream.lines[i]).first, i + 1) << stream.lines[i];
    EXPECT_EQ(stream.lines[4], "");
    EXPECT_EQ(stream.lines[5], "");

    // Events are a pure function of partition and offset.
    auto again = readStream(resources[1], "&offset=2", 3);
    ASSERT_EQ(again.lines.size(), 3u);
    EXPECT_EQ(again.lines[0], stream.lines[1]);
    EXPECT_EQ(again.lines[2], stream.lines[3]);
    // The session token is bound to its partition.
    EXPECT_EQ(
        fetch(resources[0].feedUrl, {.headers = {"Authorization: Token " + resources[1].token}})
            .status,
        401);
  }
  const json::object stats = sim.stats();
  EXPECT_EQ(stats.at("eventsSent").at("1"), 14);
  EXPECT_EQ(stats.at("eventsSent").at("0"), 0);
}

TEST_F(AurexSim, StreamResumesAtTheOffsetAndFiltersEventTypes) {
  start({"--partitions", "1", "--event-types", "LoginEvent,AuditEvent,DetectionSummaryEvent",
         "--event-size", "1500"});
  const auto resource = discover(sim, "appId=a&format=flatjson").at(0);

  auto resumed = readStream(resource, "&offset=42", 5);
  ASSERT_EQ(resumed.lines.size(), 5u);
  for (uint64_t i = 0; i < 5; ++i) {
    EXPECT_EQ(offsetAndType(resumed.lines[i]).first, 42 + i);
    EXPECT_NEAR(static_cast<double>(resumed.lines[i].size()), 1500.0, 20.0);
  }

  auto filtered = readStream(resource, "&offset=10&eventType=AuditEvent,LoginEvent", 40);
  ASSERT_EQ(filtered.lines.size(), 40u);
  uint64_t previous = 9;
  std::set<std::string> types;
  for (const auto& line : filtered.lines) {
    const auto [offset, type] = offsetAndType(line);
    EXPECT_GT(offset, previous);
    previous = offset;
    types.insert(type);
    const json::object event = parse(line).as_object();
    if (type == "AuditEvent") {
      EXPECT_TRUE(event.at("AuditKeyValues").is_array()) << line;
      EXPECT_TRUE(event.contains("metadata.eventSubType")) << line;
    }
  }
  EXPECT_EQ(types, (std::set<std::string>{"AuditEvent", "LoginEvent"}));
  EXPECT_GT(previous, 49u) << "offsets of the other type are skipped, not renumbered";

  const json::object stats = sim.stats();
  EXPECT_EQ(stats.at("recentStreams").as_array().back().at("target"),
            "/streams/v1/feed/0?appId=a&format=flatjson&offset=10&eventType=AuditEvent,LoginEvent");
}

TEST_F(AurexSim, FaultsAreInjectedAndClearedAtRunTime) {
  start({"--partitions", "1", "--heartbeat-secs", "0.2", "--discovery-status", "503:1"});
  // The first discovery gets the fault from the command line, the next one not.
  auto failed = fetch(sim.discoverUrl() + "?appId=a",
                      {.headers = {"Authorization: bearer " + accessToken(sim)}});
  EXPECT_EQ(failed.status, 503);
  const auto resource = discover(sim, "appId=a").at(0);

  ASSERT_TRUE(sim.setFaults({{"stream-status", "429:1"}, {"close-after", 3}}));
  EXPECT_EQ(readStream(resource, "", 1).status, 429);
  // close-after ends the body properly after three events.
  auto closed = readStream(resource, "", 0);
  EXPECT_EQ(closed.code, CURLE_OK) << curl_easy_strerror(closed.code);
  EXPECT_EQ(closed.status, 200);
  EXPECT_EQ(closed.lines.size(), 3u);
  auto resumed = readStream(resource, "&offset=4", 0);
  ASSERT_EQ(resumed.lines.size(), 3u);
  EXPECT_EQ(offsetAndType(resumed.lines[0]).first, 4u);

  ASSERT_TRUE(sim.setFaults({{"close-after", 0}, {"refresh-status", 500}}));
  const std::string bearer = "Authorization: bearer " + accessToken(sim);
  EXPECT_EQ(fetch(resource.refreshUrl, {.headers = {bearer}, .post = ""}).status, 500);
  ASSERT_TRUE(sim.setFaults({{"refresh-status", nullptr}}));
  auto refreshed = fetch(resource.refreshUrl, {.headers = {bearer}, .post = ""});
  EXPECT_EQ(refreshed.status, 200);
  EXPECT_EQ(refreshed.body, "{}");
  EXPECT_EQ(readStream(resource, "", 5).lines.size(), 5u);

  ASSERT_TRUE(sim.setFaults({{"slow-headers", 0.5}}));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(readStream(resource, "", 1).lines.size(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(450));

  EXPECT_FALSE(sim.setFaults({{"no-such-fault", 1}}));
  EXPECT_FALSE(sim.setFaults({{"stream-status", "99"}}));
  const json::object stats = sim.stats();
  EXPECT_EQ(stats.at("refreshes"), 2);
  EXPECT_TRUE(stats.at("faults").at("stream-status").is_null());
}

TEST_F(AurexSim, AStreamEndsWhenItsSessionLapses) {
  start(
      {"--partitions", "1", "--events", "2", "--session-interval", "3", "--heartbeat-secs", "0.5"});
  const auto resource = discover(sim, "appId=a").at(0);
  auto stream = readStream(resource, "", 0);  // to the end of the body
  EXPECT_EQ(stream.code, CURLE_OK) << curl_easy_strerror(stream.code);
  ASSERT_GE(stream.lines.size(), 3u);
  EXPECT_EQ(offsetAndType(stream.lines[1]).first, 2u);
  EXPECT_EQ(stream.lines.back(), "");
  EXPECT_EQ(readStream(resource, "", 1).status, 401);
}

TEST_F(AurexSim, SilentStreamsHoldTheirConnectionUntilShutdown) {
  start({"--partitions", "2", "--silent-after", "2", "--heartbeat-secs", "0.1"});
  const auto resources = discover(sim, "appId=a");
  // Two held streams read in the background while the server is told to stop.
  std::vector<std::thread> readers;
  std::vector<Fetched> results(2);
  for (size_t p = 0; p < 2; ++p)
    readers.emplace_back([&, p] { results[p] = readStream(resources[p], "", 0); });
  for (int i = 0; i < 300 && sim.stats().at("openStreams") != 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(sim.stats().at("openStreams"), 2);
  auto status = sim.stop();
  EXPECT_TRUE(status) << status.error().text();
  for (auto& reader : readers)
    reader.join();
  for (const auto& result : results) {
    EXPECT_EQ(result.lines.size(), 2u) << "no heartbeat after going silent";
    EXPECT_NE(result.code, CURLE_OK) << "the body never ended properly";
  }
}

// The data of each chunk of a raw chunked body, up to its last chunk; a
// framing fault fails the test.
std::vector<std::string> chunksOf(const std::string& raw) {
  std::vector<std::string> chunks;
  size_t at = 0;
  for (;;) {
    const size_t eol = raw.find("\r\n", at);
    if (eol == std::string::npos) {
      ADD_FAILURE() << "no last chunk after " << chunks.size() << " chunks";
      return chunks;
    }
    const size_t size = std::stoul(raw.substr(at, eol - at), nullptr, 16);
    if (size == 0)
      return chunks;
    if (raw.compare(eol + 2 + size, 2, "\r\n") != 0) {
      ADD_FAILURE() << "chunk " << chunks.size() << " does not end where its size says";
      return chunks;
    }
    chunks.push_back(raw.substr(eol + 2, size));
    at = eol + 2 + size + 2;
  }
}

// Each chunk on the wire holds whole event lines: one with --chunk event,
// else as many as it takes to reach the given size.
TEST(AurexSimChunks, ChunksHoldWholeEventLinesUpToTheGivenSize) {
  const struct {
    std::vector<std::string> option;
    size_t bytes;
  } cases[] = {{{"--chunk", "event"}, 1}, {{"--chunk=2000"}, 2000}, {{}, 65536}};
  constexpr size_t kEvents = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    AurexSimProcess sim;
    std::vector<std::string> args = {"--partitions",     "1",
                                     "--events",         std::to_string(kEvents),
                                     "--close-after",    std::to_string(kEvents),
                                     "--heartbeat-secs", "0"};
    args.insert(args.end(), c.option.begin(), c.option.end());
    auto started = sim.start(args);
    ASSERT_TRUE(started) << started.error().text();
    const Resource resource = discover(sim, "appId=a").at(0);
    const Fetched stream = fetch(
        resource.feedUrl, {.headers = {"Authorization: Token " + resource.token}, .raw = true});
    ASSERT_EQ(stream.code, CURLE_OK) << curl_easy_strerror(stream.code);
    const auto chunks = chunksOf(stream.body);
    ASSERT_FALSE(chunks.empty());
    size_t lines = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
      const std::string& chunk = chunks[i];
      ASSERT_TRUE(chunk.ends_with("\n")) << "chunk " << i << " splits a line";
      lines += static_cast<size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
      const size_t previousLineEnd = chunk.rfind('\n', chunk.size() - 2);
      const size_t before = previousLineEnd == std::string::npos ? 0 : previousLineEnd + 1;
      EXPECT_LT(before, c.bytes) << "chunk " << i << " went on past its size";
      if (i + 1 < chunks.size()) {
        EXPECT_GE(chunk.size(), c.bytes) << "chunk " << i << " ended early";
      }
    }
    EXPECT_EQ(lines, kEvents);
    if (c.bytes == 1) {
      EXPECT_EQ(chunks.size(), kEvents);
    } else {
      EXPECT_LT(chunks.size(), kEvents / 2);
    }
    auto stopped = sim.stop();
    EXPECT_TRUE(stopped) << stopped.error().text();
  }
}

TEST_F(AurexSim, ServesHttpsWithATestCertificate) {
  std::string dir = ::testing::TempDir() + "aurex-sim-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  auto certificate = AurexSimProcess::makeLoopbackCertificate(dir);
  ASSERT_TRUE(certificate) << certificate.error().text();
  start({"--partitions", "1", "--tls-cert", certificate->first, "--tls-key", certificate->second});
  EXPECT_TRUE(sim.baseUrl().starts_with("https://"));

  auto token = fetch(sim.tokenUrl(), {.post = "client_id=demo-client&client_secret=demo-secret",
                                      .caFile = certificate->first});
  ASSERT_EQ(token.status, 200) << curl_easy_strerror(token.code);
  auto discovery =
      fetch(sim.discoverUrl() + "?appId=a",
            {.headers = {"Authorization: bearer " +
                         std::string(parse(token.body).at("access_token").as_string())},
             .caFile = certificate->first});
  ASSERT_EQ(discovery.status, 200);
  const json::value answer = parse(discovery.body);
  const auto& resource = answer.at("resources").at(0);
  EXPECT_TRUE(resource.at("dataFeedURL").as_string().starts_with("https://127.0.0.1:"));
  auto stream =
      fetch(std::string(resource.at("dataFeedURL").as_string()),
            {.headers = {"Authorization: Token " +
                         std::string(resource.at("sessionToken").at("token").as_string())},
             .stopAfterLines = 3,
             .caFile = certificate->first});
  EXPECT_EQ(stream.lines.size(), 3u);
  EXPECT_EQ(sim.stats().at("streamRequests"), 1);
  std::filesystem::remove_all(dir);
}

TEST(AurexSimOptions, BadOptionsAreRefusedWithStatusTwo) {
  const std::vector<std::vector<std::string>> bad = {
      {"--partitions", "0"},         {"--events", "-1"},         {"--format-default", "xml"},
      {"--discovery-status", "abc"}, {"--tls-cert", "only.pem"}, {"--bogus"},
      {"--heartbeat-secs"},          {"--chunk", "0"},           {"--chunk", "lines"},
  };
  for (const auto& args : bad) {
    testsupport::ChildProcess process;
    std::vector<std::string> argv = {AurexSimProcess::binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(process.start(argv));
    EXPECT_EQ(process.wait(std::chrono::seconds(30)), 2) << args[0];
  }
}

}  // namespace
