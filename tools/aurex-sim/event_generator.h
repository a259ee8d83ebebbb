#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace aurexsim {

enum class EventFormat { Json, FlatJson };

// Makes the events of the simulated partitions. Event `offset` of partition `p`
// is always the same bytes for the same settings, so tests can compare what a
// client received with what was sent. Nothing is allocated per event beyond the
// growth of the caller's buffer.
class EventGenerator {
 public:
  // eventSize: pad the Detail text so that each event is about that many bytes
  // (0: natural size). Event type names must not need JSON escaping.
  EventGenerator(std::vector<std::string> eventTypes, size_t eventSize);

  const std::vector<std::string>& eventTypes() const { return types_; }
  // Index into eventTypes() of the event at this offset.
  size_t typeIndex(int partition, uint64_t offset) const;

  // Appends the event and its line feed to out.
  void append(std::string& out, int partition, uint64_t offset, EventFormat format) const;

 private:
  std::vector<std::string> types_;
  std::vector<std::string> quotedTypes_;  // as JSON strings
  std::vector<int> kinds_;                // which members each type carries
  size_t eventSize_;
};

}  // namespace aurexsim
