// The discovery answer decoder on any body: it fails cleanly or gives streams
// whose fields hold what the body held.
#include <boost/json/value.hpp>

#include "fuzz_support.h"
#include "quorlaneapi/event_json.h"
#include "quorlaneapi/workers.h"

namespace {

// The member as the decoder reads it: absent and null are the same.
const boost::json::value* member(const boost::json::object& obj, std::string_view key) {
  // if_contains gives null for a missing key, and a JSON null is treated the same way.
  const auto* v = obj.if_contains(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

std::string_view textOf(const boost::json::object& obj, std::string_view key) {
  const auto* v = member(obj, key);
  // A missing text member compares as an empty string.
  return v == nullptr ? std::string_view() : std::string_view(v->get_string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorlaneapi;
  const std::string_view body = fuzz::text(data, size);
  // Only bodies that the decoder accepts are checked further; a refused body counts as a clean
  // failure.
  const auto decoded = decodeDiscovery(body);
  if (!decoded)
    return 0;
  const auto doc = parseEventJson(body);
  // Any body the decoder accepts must also parse as JSON here.
  FUZZ_CHECK(doc.has_value());
  const boost::json::value* resources =
      doc->is_object() ? member(doc->get_object(), "resources") : nullptr;
  // With no resources member, a null one, or a document that is not an object, the decoder must
  // give no streams.
  if (resources == nullptr) {
    FUZZ_CHECK(decoded->resources.empty());
    return 0;
  }
  const auto& items = resources->get_array();
  // Each array entry, nulls included, must become exactly one stream, in the same order.
  FUZZ_CHECK(decoded->resources.size() == items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const AvailableStream& stream = *decoded->resources[i];
    if (items[i].is_null()) {
      // A null entry gives a stream with no URL and no session.
      FUZZ_CHECK(stream.DataFeedURL.empty() && !stream.Session);
      continue;
    }
    const auto& obj = items[i].get_object();
    FUZZ_CHECK(stream.DataFeedURL == textOf(obj, "dataFeedURL"));
    FUZZ_CHECK(stream.RefreshActiveSessionURL == textOf(obj, "refreshActiveSessionURL"));
    if (const auto* interval = member(obj, "refreshActiveSessionInterval"))
      FUZZ_CHECK(boost::json::value(stream.RefreshActiveSessionInterval) == *interval);
    else
      FUZZ_CHECK(stream.RefreshActiveSessionInterval == 0);
    const auto* session = member(obj, "sessionToken");
    FUZZ_CHECK((session != nullptr) == (stream.Session != nullptr));
    if (session != nullptr) {
      FUZZ_CHECK(stream.Session->Token == textOf(session->get_object(), "token"));
      // The session token must also pass isHeaderSafe before it may be sent in a header.
      FUZZ_CHECK(isHeaderSafe(stream.Session->Token));
    }
  }
  return 0;
}
