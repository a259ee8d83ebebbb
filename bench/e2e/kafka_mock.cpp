// A Kafka cluster for the relay benchmark: librdkafka's mock cluster on
// loopback ports, with one topic. Prints the bootstrap servers as one line,
// then serves until SIGTERM or SIGINT.
//   kafka_mock [--brokers N] [--topic NAME] [--partitions P]
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

struct Options {
  int brokers = 1;
  std::string topic = "events";
  int partitions = 1;
};

// A whole number from 1 to 1000, or 0 when the text is none.
int count(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && value >= 1 && value <= 1000 ? static_cast<int>(value) : 0;
}

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "kafka_mock: %s needs a value\n", argv[i]);
      return false;
    }
    const char* value = argv[i + 1];
    if (name == "--brokers")
      options.brokers = count(value);
    else if (name == "--partitions")
      options.partitions = count(value);
    else if (name == "--topic")
      options.topic = value;
    else {
      std::fprintf(stderr, "kafka_mock: unknown option %s\n", argv[i]);
      return false;
    }
  }
  if (options.brokers == 0 || options.partitions == 0 || options.topic.empty()) {
    std::fprintf(stderr, "kafka_mock: --brokers and --partitions take 1 to 1000, --topic a name\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr, "usage: kafka_mock [--brokers N] [--topic NAME] [--partitions P]\n");
    return 2;
  }
  // Blocked before librdkafka starts its threads, which inherit the mask: the
  // signals reach only the sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // The mock cluster lives in a client handle of its own; its log stays quiet.
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set_log_cb(conf, [](const rd_kafka_t*, int, const char*, const char*) {});
  char reason[512];
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, reason, sizeof reason);
  if (rk == nullptr) {
    std::fprintf(stderr, "kafka_mock: %s\n", reason);
    return 1;
  }
  rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(rk, options.brokers);
  if (cluster == nullptr) {
    std::fprintf(stderr, "kafka_mock: the mock cluster did not start\n");
    rd_kafka_destroy(rk);
    return 1;
  }
  const int replicas = options.brokers < 3 ? options.brokers : 3;
  const rd_kafka_resp_err_t created =
      rd_kafka_mock_topic_create(cluster, options.topic.c_str(), options.partitions, replicas);
  int status = 0;
  if (created != RD_KAFKA_RESP_ERR_NO_ERROR) {
    std::fprintf(stderr, "kafka_mock: topic %s: %s\n", options.topic.c_str(),
                 rd_kafka_err2str(created));
    status = 1;
  } else {
    std::printf("%s\n", rd_kafka_mock_cluster_bootstraps(cluster));
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
  }
  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(rk);
  return status;
}
