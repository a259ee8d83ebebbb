#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace settings {

// What a value must look like. Text, Path and Secret take any text; a secret
// is never repeated in a message.
enum class ValueType { Boolean, WholeNumber, Text, OneOf, Url, Path, Secret };

// When a start needs the key; the readers report it missing then.
enum class Required {
  Never,
  Always,
  MultiClient,   // in the daemon file of a directory of clients
  SingleClient,  // in a file that configures its one client itself
  Version1,      // with version=1 (basic credentials)
  Version3,      // with version=3 (OAuth2 credentials)
  SyslogFormat,  // with output_format=syslog
  SyslogServer,  // with output_format=syslog and send_to_syslog_server=true
  SyslogHeader,  // with output_format=syslog and enable_syslog_header=true
  Kafka,         // in a client file with a [Kafka] section
};

// One key of a fixed section: everything the start, -check and the
// documentation need to know about it.
struct KeySpec {
  std::string_view section;
  std::string_view name;
  ValueType type;
  // What a start uses when the key is absent (as it is written in a file);
  // none when it has no value of its own.
  std::optional<std::string_view> defaultValue;
  Required required;
  std::string_view description;
  // Whole numbers only: the values that make sense.
  int64_t min = std::numeric_limits<int64_t>::min();
  int64_t max = std::numeric_limits<int64_t>::max();
  // OneOf only: the accepted values.
  std::span<const std::string_view> choices = {};
  // OneOf only: whether "UDP" counts as "udp".
  bool ignoreCase = false;

  bool secret() const { return type == ValueType::Secret; }
};

// Every key of the sections Settings, Logging, Output_File_Rotation, Syslog,
// Kafka and Daemon, in the order the documentation lists them.
std::span<const KeySpec> keyTable();

// The sections whose keys are all in the table. The collections and the
// mapping sections name their own keys.
std::span<const std::string_view> fixedSections();
bool isFixedSection(std::string_view section);

// The key, or nullptr when the section has no such key.
const KeySpec* findKey(std::string_view section, std::string_view name);

// A whole-number key's value (none: absent) when it is a whole number in the
// key's range, otherwise the key's default: the table's check reports an
// invalid value, which stops the start.
int64_t wholeNumberOrDefault(const KeySpec& key, const std::string* value);

// The candidate closest to `text` by edits (insert, delete, replace, swap of
// neighbours) when it is close enough to be a slip of the keyboard; empty otherwise.
std::string_view nearest(std::string_view text, std::span<const std::string_view> candidates);

}  // namespace settings
