#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/support/program.h"

namespace e2e {

using Offsets = std::map<int, uint64_t>;  // partition -> offset

// One event as an output shows it. The simulated API stamps event `offset` of
// partition p at a whole quarter second plus p milliseconds, so the creation
// time names the partition.
struct Event {
  int partition;
  uint64_t offset;
};

Event eventOf(uint64_t offset, uint64_t creationTime);

// What an output holds: the events of its whole records in order, and every
// piece of text that is not a whole record.
struct Records {
  std::vector<Event> events;
  std::vector<std::string> broken;
};

// The JSON output: indented objects, each opened by "{" and closed by "}" on
// lines of their own. A cut record runs into the next one and fails to parse.
Records jsonRecords(const std::string& text);

// One line of the CEF sample's mapping: its header, rt (the creation time in
// milliseconds) first and externalId (partition "-" offset) last; the
// partition must be the one the creation time names.
std::optional<Event> cefEvent(std::string_view line);

// Syslog-format lines, one per event.
Records cefLines(const std::string& text);

// The offsets file's content; empty when the file is.
Offsets storedOffsets(const std::string& text);

// The last event of each partition.
Offsets lastOffsets(const std::vector<Event>& events);

// Where the events of each partition stop running after[p]+1, after[p]+2, ...
// (a repeat, a gap or a swap); empty when they all do.
std::string sequenceFault(const std::vector<Event>& events, const Offsets& after = {});

// The stored offsets whose events the output does not hold.
std::string uncoveredOffsets(const Offsets& stored, const std::vector<Event>& events);

std::set<std::pair<int, uint64_t>> distinctEvents(const std::vector<Event>& events);

// How many events the list holds more than once.
size_t duplicatesIn(const std::vector<Event>& events);

// Everything the single client logs: the process-wide log (standard error
// with -nodaemon) and the client's own log.
std::string logsOf(const Program& program, const Sandbox& sandbox);

// SIGTERM, and the program ends with status 0 within 30 s.
void stop(Program& program);

}  // namespace e2e
