#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

namespace platform {

// The decode options of every path that reads an event, so that each accepts
// the same texts: invalid UTF-8 inside strings passes, nesting is allowed to
// 10,000 levels, integers stay exact.
boost::json::parse_options eventDecodeOptions();

// Decodes one JSON text with a parser made with eventDecodeOptions into
// storage sp. Lone surrogate escapes ("\ud800", a high one not followed by a
// low one, a lone low one) are JSON, but the parser refuses them: only then is
// the text decoded again with each of them as plain text, its backslash
// doubled, so that the value holds the six characters of the escape. That
// text is left in `rewritten` when it is given.
boost::json::value decodeJson(boost::json::parser& parser, std::string_view text,
                              boost::json::storage_ptr sp, boost::system::error_code& ec,
                              std::optional<std::string>* rewritten = nullptr);

// The text with each lone surrogate escape inside its strings turned into
// plain text ("\ud800" becomes "\\ud800"); nothing when it holds none.
std::optional<std::string> escapeLoneSurrogates(std::string_view text);

// The value of an event's member as text, for a record key: the member named
// `path` itself (a flat event's "metadata.customerIDString"), or else the one
// its dots lead to through nested objects. A string is its text, a number or
// boolean as JSON writes it; none for an object, an array, null or no member.
std::optional<std::string> memberText(const boost::json::object& event, std::string_view path);

}  // namespace platform
