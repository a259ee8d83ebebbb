// One event through the feed handler's path: decode, unfolding, inclusion and
// formatting, with mappings that use escapes, time fields and max_length. A
// line never holds a raw line feed, carriage return or NUL, and formatting
// the same event twice gives the same line.
#include <memory>
#include <sstream>
#include <string>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>

#include "fuzz_support.h"
#include "platform/json_decode.h"
#include "quorlaneclient/syslog/event_formatter.h"

namespace {

using namespace quorlaneclient;

// The settings load as an INI document. The LoginEvent and AuditEvent sections map fields with
// constant texts, max_length limits and time fields, and AuditEvent_Change is listed under
// EventSubTypeCollection.
constexpr const char* kSettings = R"([Syslog]
send_to_syslog_server = false
protocol = udp
header_prefix = LOG:1
header_delim = |
key_val_delim = =
field_delim = " "
val_enclosure = ""
escape_header = "|":"\\|"
escape_ext = "\\":"\\\\","=":"\\=","\n":"\\n"
time_fields = rt,end
time_format = yyyy-MM-dd HH:mm:ss ZZ
event_type_field = metadata.eventType
event_subtype_field = metadata.eventSubType
max_length = 200
keys_ordered = true
retry_interval_secs = 10

[EventTypeCollection]
LoginEvent = true
AuditEvent = true

[EventSubTypeCollection]
AuditEvent_Change = true

[LoginEvent]
__header.0 = 'Acme'
__header.1 = metadata.eventType
__header.2 = event.Severity
rt = metadata.eventCreationTime
suser = event.UserName
msg = event.Detail;max_length=10
cat = "auth"
cnt = event.Count

[AuditEvent]
__header.0 = metadata.eventSubType
end = event.End
act = AuditKeyValues.action;max_length=4
target = AuditKeyValues.target
raw = event.Raw

[AuditEvent_Change]
__header.0 = 'Change'
old = AuditKeyValues.old
new = AuditKeyValues.new;max_length=0
)";

const EventFormatter& formatter() {
  // A static initializer makes the formatter once per process and never frees it, so every input
  // reuses it. Settings that fail to load or report errors stop the run through fuzz::fail.
  static const auto* f = [] {
    ini::Document doc;
    std::istringstream in(kSettings);
    if (!doc.file.load(in, doc.order))
      fuzz::fail("the settings load", __FILE__, __LINE__);
    auto [config, errors] = loadSyslogConfig(doc.file, doc.order, false);
    if (!config || !errors.empty())
      fuzz::fail("the settings are valid", __FILE__, __LINE__);
    return new EventFormatter(config);
  }();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  // The first byte picks the two per-client switches.
  const FormatFlags flags{(data[0] & 1) != 0, (data[0] & 2) != 0};
  // The event is the rest of the input after the flags byte.
  const std::string_view event = fuzz::text(data + 1, size - 1);

  boost::json::parser parser{boost::json::storage_ptr(), platform::eventDecodeOptions()};
  // The decoded value allocates from this per-call monotonic resource. It is declared before
  // decoded so that it outlives the value.
  boost::json::monotonic_resource memory;
  boost::system::error_code ec;
  boost::json::value decoded = platform::decodeJson(parser, event, &memory, ec);
  // Inputs that are not JSON objects never reach the formatter and are skipped.
  if (ec || !decoded.is_object())
    return 0;
  boost::json::object& object = decoded.get_object();
  // Unfolding runs before the inclusion check, in the feed handler's order, so the
  // AuditKeyValues.* mappings see its result.
  unfoldAuditKeyValues(object);
  const auto [included, sectionKey] = isEventIncluded(formatter(), object);
  if (!included)
    return 0;
  std::string line;
  formatter().processInto(object, sectionKey, flags, line);
  FUZZ_CHECK(!fuzz::holdsRawLineBreak(line));
  // Starting the second buffer with other text checks that processInto replaces its output rather
  // than appending to it.
  std::string again = "left over";
  formatter().processInto(object, sectionKey, flags, again);
  FUZZ_CHECK(again == line);
  return 0;
}
