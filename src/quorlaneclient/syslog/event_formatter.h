#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/error.h"
#include "quorlaneclient/syslog/syslog_config.h"

namespace quorlaneclient {

// The handler's two per-client switches, set once before the first event.
struct FormatFlags {
  bool correlationIDEnabled = false;  // add metadata.correlationId as correlationId
  bool formatFloatsEnabled = false;   // non-integral numbers in E notation
};

class FormatPlan;

// Turns decoded events into syslog lines. Built once per client from its
// settings: every mapping section is compiled into a ready plan (header
// elements, labels, fields with their transforms, key order), so that an event
// costs one section lookup, hashed member lookups and one output buffer.
// Immutable after construction; process() may run on many threads at once.
//
// Events are boost::json objects whose member names are the flattened paths
// (metadata.eventType); lookups never walk into nested objects. The caller
// decodes each event once (a reusable boost::json::parser serves) and runs
// unfoldAuditKeyValues on it before isEventIncluded/process.
class EventFormatter {
 public:
  explicit EventFormatter(std::shared_ptr<const SyslogConfig> config);
  ~EventFormatter();
  EventFormatter(const EventFormatter&) = delete;
  EventFormatter& operator=(const EventFormatter&) = delete;

  // The event type, or type "_" subtype; empty (and the "Unable to find
  // eventType" line logged) when the type member is missing or empty.
  std::string mapSectionKey(const boost::json::object& event) const;

  // The line for one event: header followed by the body, possibly empty. Fails
  // only when the event has no section key.
  platform::Result<std::string> process(const boost::json::object& event, FormatFlags flags) const;
  // The same into `out`, whose contents are replaced (a buffer the caller may
  // reuse), for the section key isEventIncluded already derived.
  // Members the event lacks are looked up in `position` (see streamPosition).
  void processInto(const boost::json::object& event, std::string_view sectionKey, FormatFlags flags,
                   std::string& out, const boost::json::object* position = nullptr) const;

  // "INFO[syslog]: label: text" when verbose logging is on; nothing otherwise.
  void verboseLog(std::string_view label, std::string_view text) const;

  const SyslogConfig& config() const { return *config_; }
  // Whether a mapping names a member of streamPosition.
  bool mapsStreamPosition() const { return mapsStreamPosition_; }

 private:
  std::shared_ptr<const SyslogConfig> config_;
  std::unique_ptr<const FormatPlan> plan_;
  bool mapsStreamPosition_ = false;
};

// The text of an event value as it goes into a line: "" for null, texts as
// they are, true/false, integers exactly, other numbers in E notation
// (sciFloats) or with six decimals; arrays and objects in the generic
// rendering, logged as unexpected with fieldName.
std::string jsonValueToString(std::string_view fieldName, const boost::json::value& v,
                              bool sciFloats);
// "[a b]", "map[a:<nil> b:x]" (members sorted by name); numbers and booleans
// inside as number(2.5), bool(true); a top-level text unchanged. Used for
// values inside lines and for events in log lines.
std::string genericRendering(const boost::json::value& v);
std::string genericRendering(const boost::json::object& o);

// Applies the recursive split rule: the first pair whose from-text occurs
// splits the text, each piece is escaped by the pairs after it, and the pieces
// are joined with the pair's to-text. An empty from-text splits into UTF-8
// characters. In a line, the LF and CR that the pairs left raw are then
// written as \n and \r, and a NUL as U+FFFD (the replacement character).
std::string escapeWithConfig(std::string_view text, const EscapeList& pairs);

// Replaces an "AuditKeyValues" array by members "AuditKeyValues.<Key>" holding
// each element's ValueString (null when it has none); elements that are not
// objects or whose Key is not a text are skipped; a non-array is kept.
void unfoldAuditKeyValues(boost::json::object& event);

// Members that tell where the stream read an event: its partition, and its
// partition and offset as "P-O". The offset alone repeats across partitions,
// so a SIEM that takes it as the event's id would merge distinct events.
inline constexpr std::string_view kPartitionMember = "metadata.partition";
inline constexpr std::string_view kPartitionOffsetMember = "metadata.partitionOffset";

// Those members for the partition key (a number stays a number) and the
// event's metadata.offset, the second only when the offset is a whole number,
// of the ones the event does not hold itself; none for an empty key. Kept
// apart from the event: adding members to a decoded event would grow and
// rehash its table once per event.
boost::json::object streamPosition(const boost::json::object& event, std::string_view partition,
                                   boost::json::storage_ptr memory = {});

// Whether the client wants the event, and its section key. Logs every line of
// the decision: the missing-key lines and "INFO[syslog]: Skipping event
// (sub)type: %s" when the event is not wanted, so the caller only returns.
std::pair<bool, std::string> isEventIncluded(const EventFormatter& formatter,
                                             const boost::json::object& event);

}  // namespace quorlaneclient
