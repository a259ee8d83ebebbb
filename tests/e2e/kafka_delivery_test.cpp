// Events reach a Kafka topic once, whole and in order through the built
// program: in the syslog format and as JSON, across a broker that goes down,
// a cluster that refuses produce requests for a while, and a restart. The
// cluster is librdkafka's mock cluster in the test's process; kcat reads the
// topic back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "e2e/support/client_files.h"
#include "e2e/support/program.h"
#include "e2e/support/records.h"
#include "support/aurex_sim_process.h"
#include "support/kafka_cluster.h"

namespace e2e {
namespace {

using std::chrono::seconds;
using testsupport::AurexSimProcess;
using testsupport::KafkaCluster;
using testsupport::TopicRecord;
using Edits = std::vector<std::pair<std::string, std::string>>;

// librdkafka starts its threads with C11 thrd_create, which this compiler's
// ThreadSanitizer does not intercept: the cluster cannot run under it.
class KafkaDelivery : public testing::Test {
 protected:
  void SetUp() override {
#ifdef QC_TSAN_BUILD
    GTEST_SKIP() << "librdkafka's thrd_create threads are invisible to this ThreadSanitizer";
#endif
  }
};

// How a client writes its records: a record is one line, or one indented
// JSON object.
struct Format {
  const char* name;
  const char* sample;
  Edits edits;
  bool json;
};

const Format kSyslog{"syslog",
                     "vt.quorlaneclient_cef.cfg",
                     {{"send_to_syslog_server=true", "send_to_syslog_server=false"},
                      {"retry_interval_secs=5", "retry_interval_secs=1"}},
                     false};
const Format kJson{"json", "vt.quorlaneclient_json.cfg", {}, true};

// The records of an output file, each without its final line feed, as the
// topic's values hold them.
std::vector<std::string> recordsOf(const std::string& text, const Format& format) {
  std::vector<std::string> out;
  std::string record;
  for (size_t from = 0; from < text.size();) {
    const size_t end = std::min(text.find('\n', from), text.size());
    const std::string_view line(text.data() + from, end - from);
    from = end + 1;
    record.append(record.empty() ? "" : "\n").append(line);
    if (!format.json || line == "}")
      out.push_back(std::exchange(record, {}));
  }
  if (!record.empty())
    out.push_back(record);
  return out;
}

std::optional<Event> eventIn(const std::string& record, const Format& format) {
  if (!format.json)
    return cefEvent(record);
  const Records parsed = jsonRecords(record + "\n");
  if (parsed.events.size() != 1 || !parsed.broken.empty())
    return std::nullopt;
  return parsed.events.front();
}

// The [Kafka] section for the cluster, with more keys.
std::string kafkaSection(const KafkaCluster& cluster, const std::vector<std::string>& more = {}) {
  std::string section = fmt::format("\n[Kafka]\nbootstrap_servers={}\ntopic={}\n",
                                    cluster.bootstrap(), cluster.topic());
  for (const auto& line : more)
    section += line + "\n";
  return section;
}

// What a run stands on: a cluster, the simulated API with two partitions,
// and a sandbox whose client file sends to the cluster.
struct Stage {
  std::unique_ptr<KafkaCluster> cluster;
  AurexSimProcess sim;
  Sandbox sandbox;
};

void start(Stage& stage, const Format& format, int topicPartitions,
           const std::vector<std::string>& simMore,
           const std::vector<std::string>& kafkaKeys = {}) {
  auto cluster = KafkaCluster::start({.partitions = topicPartitions});
  ASSERT_TRUE(cluster) << cluster.error().text();
  stage.cluster = std::move(*cluster);
  ASSERT_TRUE(stage.sim.start(simArgs(simMore)));
  stage.sandbox.write("client.cfg",
                      clientFile(format.sample, stage.sandbox, stage.sim.port(), 9, format.edits) +
                          kafkaSection(*stage.cluster, kafkaKeys));
}

// What the topic holds, checked record by record: each record's key is the
// API partition of the event its value holds, and each key stays in one
// topic partition.
struct Topic {
  std::vector<Event> events;  // by topic partition, then offset: each key's in order
  std::map<int, std::vector<std::string>> values;  // API partition -> values, in order
  std::vector<std::string> faults;
};

Topic topicOf(const std::vector<TopicRecord>& records, const Format& format) {
  Topic out;
  std::map<std::string, int32_t> partitionOfKey;
  for (const auto& r : records) {
    const auto event = eventIn(r.value, format);
    const std::string where = fmt::format("topic partition {} offset {}", r.partition, r.offset);
    if (!event) {
      out.faults.push_back(where + ": no whole event: " + r.value.substr(0, 200));
      continue;
    }
    if (r.key != std::to_string(event->partition))
      out.faults.push_back(fmt::format("{}: key {} for an event of API partition {}", where,
                                       r.key.value_or("(none)"), event->partition));
    if (const auto [at, added] = partitionOfKey.emplace(r.key.value_or(""), r.partition);
        !added && at->second != r.partition)
      out.faults.push_back(fmt::format("{}: key {} also in topic partition {}", where,
                                       r.key.value_or("(none)"), at->second));
    out.events.push_back(*event);
    out.values[event->partition].push_back(r.value);
  }
  return out;
}

Topic readTopic(const KafkaCluster& cluster, const Format& format) {
  auto records = cluster.readTopic();
  if (!records) {
    ADD_FAILURE() << records.error().text();
    return {};
  }
  return topicOf(*records, format);
}

// The copy's records of each API partition, in order.
std::map<int, std::vector<std::string>> copyByPartition(const std::string& text,
                                                        const Format& format) {
  std::map<int, std::vector<std::string>> out;
  for (auto& record : recordsOf(text, format))
    if (const auto event = eventIn(record, format))
      out[event->partition].push_back(std::move(record));
  return out;
}

// Where the topic's values of each API partition first differ from the
// copy's records; empty when they are the same.
std::string firstDifference(const std::map<int, std::vector<std::string>>& topic,
                            const std::map<int, std::vector<std::string>>& copy) {
  std::string out;
  for (int partition : {0, 1}) {
    const auto& got = topic.contains(partition) ? topic.at(partition) : std::vector<std::string>{};
    const auto& want = copy.contains(partition) ? copy.at(partition) : std::vector<std::string>{};
    const auto [a, b] = std::ranges::mismatch(got, want);
    if (a == got.end() && b == want.end())
      continue;
    out += fmt::format(
        "partition {}: {} records in the topic, {} in the copy; record {} is\n  {}\n"
        "in the topic and\n  {}\nin the copy\n",
        partition, got.size(), want.size(), a - got.begin(),
        a == got.end() ? "(none)" : a->substr(0, 300),
        b == want.end() ? "(none)" : b->substr(0, 300));
  }
  return out;
}

// The log lines at level ERROR. librdkafka's own lines arrive as WARN lines
// ("WARN[kafka]: librdkafka error: ..."), which are none.
std::string errorLines(const std::string& logs) {
  static const std::regex kError(R"((^|\n)[0-9/]+ [0-9:]+ ([^ \n]+: )?ERROR[^\n]*)");
  std::string out;
  for (std::sregex_iterator it(logs.begin(), logs.end(), kError), end; it != end; ++it)
    out += it->str() + "\n";
  return out;
}

Offsets allOf(uint64_t events) {
  return {{0, events}, {1, events}};
}

// The API partitions' events that the list lacks, as "partition/offset ...".
std::string missingEvents(const std::vector<Event>& events, const Offsets& all) {
  const auto held = distinctEvents(events);
  std::string missing;
  for (const auto& [partition, last] : all)
    for (uint64_t offset = 1; offset <= last; ++offset)
      if (!held.contains({partition, offset}))
        missing += fmt::format(" {}/{}", partition, offset);
  return missing;
}

TEST_F(KafkaDelivery, EveryEventArrivesOnceAsTheCopyHoldsIt) {
  constexpr uint64_t kEvents = 400;
  for (const Format& format : {kSyslog, kJson}) {
    SCOPED_TRACE(format.name);
    Stage stage;
    ASSERT_NO_FATAL_FAILURE(start(stage, format, 3, {"--events", std::to_string(kEvents)}));
    const KafkaCluster& cluster = *stage.cluster;
    const Sandbox& sandbox = stage.sandbox;
    Program program(sandbox, {"-nodaemon", "-config", "client.cfg"});
    const Offsets all = allOf(kEvents);
    ASSERT_TRUE(waitFor([&] { return storedOffsets(sandbox.read("stream_offsets")) == all; }))
        << sandbox.read("stream_offsets") << logsOf(program, sandbox);
    stop(program);

    const Topic topic = readTopic(cluster, format);
    EXPECT_TRUE(topic.faults.empty()) << fmt::format("{}", fmt::join(topic.faults, "\n"));
    EXPECT_EQ(topic.events.size(), 2 * kEvents);
    EXPECT_EQ(sequenceFault(topic.events), "");
    EXPECT_EQ(lastOffsets(topic.events), all);
    EXPECT_EQ(firstDifference(topic.values, copyByPartition(sandbox.read("output.txt"), format)),
              "");
    EXPECT_EQ(errorLines(logsOf(program, sandbox)), "");
  }
}

// A disruption of the cluster while events flow, and its end.
struct Disruption {
  const char* name;
  std::vector<std::string> kafkaKeys;
  void (*begin)(const KafkaCluster&);
  void (*end)(const KafkaCluster&);
};

TEST_F(KafkaDelivery, ADisruptedClusterLosesNothing) {
  constexpr uint64_t kEvents = 1500;  // per partition, flowing for about 7 s
  const std::string failed = "WARN[kafka]: Failed to write ";
  const std::string recovered = " written again on retry attempt #";
  const Disruption cases[] = {
      // A record that waits this long for its acknowledgement fails, which
      // the client then retries.
      {"the only broker down for a while",
       {"message_timeout_ms=2000"},
       [](const KafkaCluster& c) { c.brokerDown(1); },
       [](const KafkaCluster& c) { c.brokerUp(1); }},
      {"produce requests refused for a while",
       {},
       [](const KafkaCluster& c) {
         c.pushProduceErrors(4, RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED);
       },
       [](const KafkaCluster&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Format& format = kSyslog;
    Stage stage;
    ASSERT_NO_FATAL_FAILURE(start(
        stage, format, 2, {"--events", std::to_string(kEvents), "--rate", "200"}, c.kafkaKeys));
    const KafkaCluster& cluster = *stage.cluster;
    const Sandbox& sandbox = stage.sandbox;
    Program program(sandbox, {"-nodaemon", "-config", "client.cfg"});
    auto logged = [&](const std::string& part) {
      return sandbox.read("client.log").find(part) != std::string::npos;
    };
    ASSERT_TRUE(waitFor([&] { return recordsOf(sandbox.read("output.txt"), format).size() > 200; }))
        << logsOf(program, sandbox);

    c.begin(cluster);
    ASSERT_TRUE(waitFor([&] { return logged(failed); })) << logsOf(program, sandbox);
    c.end(cluster);
    EXPECT_TRUE(waitFor([&] { return logged(recovered); })) << logsOf(program, sandbox);
    const Offsets all = allOf(kEvents);
    EXPECT_TRUE(
        waitFor([&] { return storedOffsets(sandbox.read("stream_offsets")) == all; }, seconds(60)))
        << sandbox.read("stream_offsets") << logsOf(program, sandbox);
    stop(program);

    // Records that failed may have reached the topic before they did: only
    // those may be there twice.
    const Topic topic = readTopic(cluster, format);
    EXPECT_TRUE(topic.faults.empty()) << fmt::format("{}", fmt::join(topic.faults, "\n"));
    EXPECT_EQ(missingEvents(topic.events, all), "");
    RecordProperty(std::string(c.name) + ": duplicates",
                   std::to_string(duplicatesIn(topic.events)));
    const Records copy = cefLines(sandbox.read("output.txt"));
    EXPECT_TRUE(copy.broken.empty()) << copy.broken.front();
    EXPECT_EQ(sequenceFault(copy.events), "");
    EXPECT_EQ(lastOffsets(copy.events), all);
    EXPECT_EQ(errorLines(logsOf(program, sandbox)), "");
  }
}

// The records of each key run 1, 2, ... up to some point at or past the
// offset stored at the stop, then again from just after that offset to the
// end; where they do not, or where the first run's records stop short of
// the stored offset (stored before the cluster acknowledged it).
std::string resumeFault(const std::vector<Event>& events, const Offsets& stopped) {
  Offsets last;
  std::map<int, bool> resumed;
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    const uint64_t expected = last[e.partition] + 1;
    const uint64_t resumeAt = stopped.contains(e.partition) ? stopped.at(e.partition) + 1 : 1;
    if (e.offset != expected) {
      if (resumed[e.partition] || e.offset != resumeAt || last[e.partition] + 1 < resumeAt)
        return fmt::format("record {}: partition {} offset {} after {} (stored at the stop: {})", i,
                           e.partition, e.offset, last[e.partition], resumeAt - 1);
      resumed[e.partition] = true;
    }
    last[e.partition] = e.offset;
  }
  return "";
}

TEST_F(KafkaDelivery, ARestartResumesWithoutAGap) {
  constexpr uint64_t kEvents = 2000;  // per partition, flowing for about 7 s
  for (const Format& format : {kSyslog, kJson}) {
    SCOPED_TRACE(format.name);
    Stage stage;
    ASSERT_NO_FATAL_FAILURE(
        start(stage, format, 2, {"--events", std::to_string(kEvents), "--rate", "300"}));
    const KafkaCluster& cluster = *stage.cluster;
    const Sandbox& sandbox = stage.sandbox;
    const Offsets all = allOf(kEvents);
    {
      Program program(sandbox, {"-nodaemon", "-config", "client.cfg"});
      ASSERT_TRUE(waitFor([&] {
        const Offsets now = storedOffsets(sandbox.read("stream_offsets"));
        return now.size() == 2 && now.at(0) > 300 && now.at(1) > 300;
      })) << logsOf(program, sandbox);
      stop(program);
    }
    const Offsets stopped = storedOffsets(sandbox.read("stream_offsets"));
    ASSERT_NE(stopped, all) << "the stop came after every event went";
    {
      Program program(sandbox, {"-nodaemon", "-config", "client.cfg"});
      EXPECT_TRUE(waitFor([&] { return storedOffsets(sandbox.read("stream_offsets")) == all; },
                          seconds(60)))
          << sandbox.read("stream_offsets") << logsOf(program, sandbox);
      stop(program);
    }
    const Topic topic = readTopic(cluster, format);
    EXPECT_TRUE(topic.faults.empty()) << fmt::format("{}", fmt::join(topic.faults, "\n"));
    EXPECT_EQ(resumeFault(topic.events, stopped), "");
    EXPECT_EQ(missingEvents(topic.events, all), "");
    RecordProperty(std::string(format.name) + ": duplicates",
                   std::to_string(duplicatesIn(topic.events)));
  }
}

}  // namespace
}  // namespace e2e
