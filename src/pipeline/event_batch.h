#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meters/delivery.h"
#include "platform/error.h"

namespace pipeline {

// A run of whole records laid one after another in one text, each ending in a
// line feed, seen from the record `first` on.
struct Records {
  std::string_view text;
  std::span<const size_t> ends;  // where each record of `text` ends, past its line feed
  size_t first = 0;
  // Each record's key, for a destination that keys its records; empty when
  // the records have none.
  std::span<const std::string> keys = {};

  size_t size() const { return ends.size() - first; }
  bool empty() const { return size() == 0; }
  size_t beginOf(size_t i) const { return first + i == 0 ? 0 : ends[first + i - 1]; }
  // The i-th record of the run, with its line feed.
  std::string_view record(size_t i) const {
    return text.substr(beginOf(i), ends[first + i] - beginOf(i));
  }
  // The records of the run one after another.
  std::string_view joined() const {
    return empty() ? std::string_view() : text.substr(beginOf(0), ends.back() - beginOf(0));
  }
  // The i-th record's key; empty when the records have none.
  std::string_view key(size_t i) const {
    return keys.empty() ? std::string_view() : std::string_view(keys[first + i]);
  }
  // The run without its first n records.
  Records after(size_t n) const { return Records{text, ends, first + n, keys}; }
  // The run's first n records.
  Records firstOf(size_t n) const {
    return Records{text, ends.first(first + n), first, keys.empty() ? keys : keys.first(first + n)};
  }
};

// What a stream task and its event handler share over the events of one
// received buffer. The handler leaves each event's record here, to be sent
// and written in one go at the buffer's end by `end`, which the handler sets.
// The buffer's events count as handled, and their offsets can be stored, only
// once their records have gone out.
struct EventBatch {
  std::string output;              // the records of the buffer's events so far
  std::vector<size_t> recordEnds;  // where each record of `output` ends, past its line feed
  // Each record's key, when the handler gives the records keys: then every
  // record has one.
  std::vector<std::string> recordKeys;
  // After finish: how much of `output`, from its start, went out. All of it
  // when `end` succeeded; when it failed, the records `end` said went out.
  size_t done = 0;
  std::function<platform::Status(EventBatch&)> end;
  // The partition's delivery state, for the counters; may be none.
  meters::OutputWait* wait = nullptr;
  // The key of the partition the events come from; empty when not known.
  std::string_view partition;
  // Set by the handler when it passed the event over on purpose (a type the
  // client does not want, a line with nothing in it): handled, with no record.
  // The stream task clears it before each event.
  bool skipped = false;

  // Adds one record; a line feed ends it unless it ends in one already.
  void addRecord(std::string_view record) {
    output += record;
    if (record.empty() || record.back() != '\n')
      output += '\n';
    recordEnds.push_back(output.size());
  }
  // Adds one record with its key.
  void addRecord(std::string_view record, std::string key) {
    addRecord(record);
    recordKeys.push_back(std::move(key));
  }
  Records records() const { return Records{output, recordEnds, 0, recordKeys}; }
  // Sets `done` to the end of the first n records.
  void delivered(size_t n) { done = n == 0 ? 0 : recordEnds[n - 1]; }

  // Runs `end`, if set, and empties the batch for the next buffer.
  platform::Status finish() {
    done = 0;
    platform::Status result = end ? end(*this) : platform::Status();
    if (result)
      done = output.size();
    output.clear();
    recordEnds.clear();
    recordKeys.clear();
    return result;
  }
};

}  // namespace pipeline
