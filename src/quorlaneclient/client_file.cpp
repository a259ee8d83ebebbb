#include "quorlaneclient/client_file.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/text.h"
#include "quorlaneclient/metrics/stats_line.h"
#include "settings/key_check.h"

namespace quorlaneclient {

ini::Problems ClientFile::allProblems() const {
  ini::Problems all = syslogProblems;
  all.insert(all.end(), problems.begin(), problems.end());
  return all;
}

ClientFile readClientFile(const ini::Document& document) {
  ClientFile read;
  const ini::File& file = document.file;
  read.output = readOutputSettings(file, true, read.problems);
  const std::string* format = file.get("Settings", "output_format");
  read.syslogFormat = !file.section("Settings").empty() && format != nullptr && *format == "syslog";
  if (read.syslogFormat) {
    read.syslog = readSyslogConfig(file, document.order, read.output.verbose, read.syslogProblems);
    for (auto& p : lineProblems(*read.syslog))
      read.syslogProblems.push_back(std::move(p));
  }
  read.client = readClientConfig(file, read.output.verbose, read.problems);
  read.statsInterval = statsInterval(file, read.problems);
  read.kafka = readKafkaSettings(file, read.problems);
  if (read.kafka && read.syslog && read.syslog->SendToServer)
    read.problems.push_back({"Syslog", "send_to_syslog_server",
                             "true, but the file has a [Kafka] section: a client sends its records "
                             "to one destination (set it to false)"});
  ini::Problems found = read.allProblems();
  const size_t known = found.size();
  addUnreported(found, settings::tableProblems(file));
  // For a URL without a problem of its own: credentials in clear text.
  addUnreported(found, cleartextProblems(read.client));
  read.problems.insert(read.problems.end(), found.begin() + static_cast<std::ptrdiff_t>(known),
                       found.end());
  return read;
}

std::chrono::seconds statsInterval(const ini::File& file, ini::Problems& problems) {
  constexpr std::chrono::seconds kLongest{24 * 3600};
  const std::string* value = file.get("Settings", "statistics_interval_secs");
  if (value == nullptr)
    return kDefaultStatsInterval;
  const auto seconds = platform::parseInt64(*value);
  if (!seconds || *seconds < 0 || *seconds > kLongest.count()) {
    problems.push_back({"Settings", "statistics_interval_secs",
                        fmt::format("{} is not a whole number of seconds from 0 to {}",
                                    platform::quote(*value), kLongest.count())});
    return kDefaultStatsInterval;
  }
  return std::chrono::seconds(*seconds);
}

void addUnreported(ini::Problems& problems, ini::Problems more) {
  const size_t known = problems.size();
  for (auto& p : more) {
    const auto end = problems.begin() + static_cast<std::ptrdiff_t>(known);
    const bool reported = std::any_of(problems.begin(), end, [&](const auto& earlier) {
      return earlier.section == p.section && earlier.key == p.key;
    });
    if (!reported)
      problems.push_back(std::move(p));
  }
}

}  // namespace quorlaneclient
