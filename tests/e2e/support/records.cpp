/*
 * Turns the client's captured outputs into per-partition event lists and checks them against the
 * offsets the client stored. jsonRecords and cefLines split JSON or CEF text into events and keep
 * unparsable pieces in broken. Each event takes its partition from its creation time through
 * eventOf. sequenceFault, uncoveredOffsets and duplicatesIn then compare those events with
 * storedOffsets. logsOf and stop serve tests that run the client as a process.
 */
#include "e2e/support/records.h"

#include <algorithm>
#include <csignal>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace e2e {

namespace json = boost::json;

namespace {

// A decimal number that runs to the end of the text or to a blank.
std::optional<uint64_t> numberAt(std::string_view text, size_t at) {
  // The number ends at the first blank or at the end of the text; a non-digit before that point,
  // or no characters at all, gives no value.
  const size_t end = std::min(text.find(' ', at), text.size());
  if (at >= end || text.find_first_not_of("0123456789", at) < end)
    return std::nullopt;
  return std::stoull(std::string(text.substr(at, end - at)));
}

}  // namespace

Event eventOf(uint64_t offset, uint64_t creationTime) {
  // The partition is the creation time modulo 250 milliseconds, e.g. a time of 1000001 gives
  // partition 1.
  return {static_cast<int>(creationTime % 250), offset};
}

Records jsonRecords(const std::string& text) {
  Records out;
  std::string record;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    record += line + '\n';
    // A record ends only at a line that is exactly "}"; nested closing braces are indented, so
    // they do not end it.
    if (line != "}")
      continue;
    try {
      const json::value event = json::parse(record);
      const json::object& metadata = event.at("metadata").as_object();
      out.events.push_back(eventOf(metadata.at("offset").to_number<uint64_t>(),
                                   metadata.at("eventCreationTime").to_number<uint64_t>()));
    } catch (const std::exception&) {
      // A record that fails to parse, or lacks metadata.offset or eventCreationTime, is kept whole
      // in broken.
      out.broken.push_back(record);
    }
    record.clear();
  }
  // Text left after the last "}" is a cut record. Text without a final line feed also counts as
  // broken even when its last record parsed, and in that case the pushed record is empty.
  if (!record.empty() || (!text.empty() && !text.ends_with('\n')))
    out.broken.push_back(record);
  return out;
}

std::optional<Event> cefEvent(std::string_view line) {
  if (!line.starts_with("CEF:0|Vantorel|Quorlane|1.0|") ||
      line.find("CEF:0|", 1) != std::string_view::npos)
    return std::nullopt;
  const size_t rt = line.find("|rt=");
  const size_t id = line.rfind(" externalId=");
  if (rt == std::string_view::npos || id == std::string_view::npos)
    return std::nullopt;
  const size_t dash = line.find('-', id);
  if (dash == std::string_view::npos)
    return std::nullopt;
  // Both numbers are read from the line cut at the dash. So rt must end at a blank before the
  // dash, and the partition runs up to the dash.
  const auto created = numberAt(line.substr(0, dash), rt + 4);
  const auto partition = numberAt(line.substr(0, dash), id + 12);
  const auto offset = numberAt(line, dash + 1);
  // A blank after externalId means it was not the last field, so the line is refused.
  if (!created || !partition || !offset || line.find(' ', id + 12) != std::string_view::npos)
    return std::nullopt;
  const Event event = eventOf(*offset, *created);
  // The partition in externalId must match the one the creation time gives. E.g. rt=1000001 with
  // externalId=1-7 gives event (1, 7), while externalId=0-7 is refused.
  if (static_cast<uint64_t>(event.partition) != *partition)
    return std::nullopt;
  return event;
}

Records cefLines(const std::string& text) {
  Records out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (const auto event = cefEvent(line))
      out.events.push_back(*event);
    else
      out.broken.push_back(line);
  }
  if (!text.empty() && !text.ends_with('\n'))
    out.broken.push_back("(no line feed at the end)");
  return out;
}

Offsets storedOffsets(const std::string& text) {
  Offsets out;
  if (text.empty())
    return out;
  const json::value parsed = json::parse(text);
  for (const auto& [partition, offset] : parsed.as_object())
    out[std::stoi(std::string(partition))] = offset.to_number<uint64_t>();
  return out;
}

Offsets lastOffsets(const std::vector<Event>& events) {
  Offsets out;
  for (const auto& e : events)
    out[e.partition] = e.offset;
  return out;
}

std::string sequenceFault(const std::vector<Event>& events, const Offsets& after) {
  Offsets last = after;
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    // A partition absent from after starts at 0 through operator[], so its first event must have
    // offset 1.
    const uint64_t expected = last[e.partition] + 1;
    if (e.offset != expected)
      return fmt::format("record {}: partition {} offset {} where {} was due", i, e.partition,
                         e.offset, expected);
    last[e.partition] = e.offset;
  }
  return "";
}

std::string uncoveredOffsets(const Offsets& stored, const std::vector<Event>& events) {
  std::set<std::pair<int, uint64_t>> held;
  for (const auto& e : events)
    held.emplace(e.partition, e.offset);
  std::string missing;
  for (const auto& [partition, offset] : stored)
    if (!held.contains({partition, offset}))
      missing += fmt::format(" partition {} offset {}", partition, offset);
  return missing;
}

std::string logsOf(const Program& program, const Sandbox& sandbox) {
  return program.output() + sandbox.read("client.log");
}

void stop(Program& program) {
  program.signal(SIGTERM);
  // The output goes into the failure message, so a non-zero or missing status shows what the
  // program wrote.
  EXPECT_EQ(program.wait(std::chrono::seconds(30)), 0) << program.output();
}

std::set<std::pair<int, uint64_t>> distinctEvents(const std::vector<Event>& events) {
  std::set<std::pair<int, uint64_t>> out;
  for (const auto& e : events)
    out.emplace(e.partition, e.offset);
  return out;
}

size_t duplicatesIn(const std::vector<Event>& events) {
  // E.g. events (0,1), (0,1), (0,2) give 1.
  return events.size() - distinctEvents(events).size();
}

}  // namespace e2e
