#pragma once

#include <chrono>
#include <memory>

#include "quorlaneclient/config/client_config.h"
#include "quorlaneclient/config/kafka_config.h"
#include "quorlaneclient/config/output_files.h"
#include "quorlaneclient/syslog/syslog_config.h"
#include "settings/ini.h"

namespace quorlaneclient {

// Every setting of one client file, read and checked once: what a start,
// -check and -preview all work from. Nothing in it is open, connected or
// made: files, the syslog connection and credentials come after, and only
// from a file without errors.
struct ClientFile {
  bool syslogFormat = false;
  std::shared_ptr<SyslogConfig> syslog;  // the syslog format only
  // The Kafka topic that takes the records in the syslog server's or the
  // output file's place; none without a [Kafka] section.
  std::optional<KafkaConfig> kafka;
  ClientSettings client;
  OutputSettings output;
  std::chrono::seconds statsInterval{0};
  // Of [Syslog], the collections and the mapping sections: the lines a
  // client would send.
  ini::Problems syslogProblems;
  // Of everything else, the table of keys' findings included.
  ini::Problems problems;

  bool hasErrors() const { return ini::anyError(syslogProblems) || ini::anyError(problems); }
  // Both lists, those of the lines first.
  ini::Problems allProblems() const;
};

ClientFile readClientFile(const ini::Document& document);

// The interval of the statistics line from the key "statistics_interval_secs"
// of the section "Settings": whole seconds, 0 turns it off, at most a day;
// absent is the default, invalid is a problem.
std::chrono::seconds statsInterval(const ini::File& file, ini::Problems& problems);

// Adds the problems of `more` whose key has none yet: each key is reported
// once, in the words of the first check that found it (the readers' own texts
// come first). Repeats within `more` stay, as its check meant them.
void addUnreported(ini::Problems& problems, ini::Problems more);

}  // namespace quorlaneclient
