#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quorlaneclient {

// Command-line options of the single-dash kind: -name, --name, -name=value,
// -name value (not for booleans), -flag=true. Parsing stops at the first
// argument that is not an option or after "--".
class FlagSet {
 public:
  explicit FlagSet(std::string programName) : programName_(std::move(programName)) {}

  const std::string* addString(const std::string& name, std::string fallback, std::string usage);
  const bool* addBool(const std::string& name, bool fallback, std::string usage);
  const int64_t* addInt(const std::string& name, int64_t fallback, std::string usage);

  enum class Outcome { parsed, help, invalid };
  // On `invalid`, message holds the parser's complaint.
  Outcome parse(std::span<const std::string> args, std::string& message);

  // The index of the first argument after the options of the last parse
  // (the size of the arguments when all were options).
  size_t firstOperand() const { return firstOperand_; }

  // The listing of every option with a help text, sorted by name, with that
  // text and its default. An option added without a help text is accepted and
  // not listed.
  std::string usage() const;

  // The parsed arguments with the value that `name` took replaced by `value`,
  // in the form it was given; unchanged when the option was not given.
  std::vector<std::string> withValue(std::span<const std::string> args, const std::string& name,
                                     const std::string& value) const;

 private:
  struct Flag {
    std::string usage;
    std::variant<std::string, bool, int64_t> value;
    std::variant<std::string, bool, int64_t> fallback;
    // Where the last parse took the value from: argument index and the offset
    // of the value in it (after "=", or 0 for a separate argument).
    std::optional<std::pair<size_t, size_t>> source;
  };
  Flag& add(const std::string& name, Flag flag);
  bool set(Flag& flag, const std::string& name, const std::string& text, std::string& message);

  std::string programName_;
  size_t firstOperand_ = 0;
  // Pointers to the values stay valid: map nodes never move.
  std::map<std::string, std::unique_ptr<Flag>> flags_;
};

}  // namespace quorlaneclient
