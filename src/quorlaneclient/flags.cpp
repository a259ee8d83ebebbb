/*
 * Defines and parses single-dash command-line options. Each add call stores a Flag in a
 * name-sorted map and returns a pointer to its live value; parse fills those values and records
 * where each one came from; usage lists them; withValue rewrites one option's argument in a copy
 * of the arguments. Values are always written through set, which parses booleans and integers and
 * takes strings as given. firstOperand and withValue read what the last parse recorded, so they
 * mean nothing before a parse.
 */
#include "quorlaneclient/flags.h"

#include <fmt/format.h>

#include "platform/text.h"

namespace quorlaneclient {

// Adding a name that is already present replaces the earlier Flag object. Both value and fallback
// start as the given fallback.
FlagSet::Flag& FlagSet::add(const std::string& name, Flag flag) {
  auto& slot = flags_[name];
  slot = std::make_unique<Flag>(std::move(flag));
  return *slot;
}

const std::string* FlagSet::addString(const std::string& name, std::string fallback,
                                      std::string usage) {
  // The pointer addresses the string inside the heap-allocated Flag, so it stays valid as other
  // names are added and shows each parse's result.
  return &std::get<std::string>(add(name, {std::move(usage), fallback, fallback}).value);
}

const bool* FlagSet::addBool(const std::string& name, bool fallback, std::string usage) {
  return &std::get<bool>(add(name, {std::move(usage), fallback, fallback}).value);
}

const int64_t* FlagSet::addInt(const std::string& name, int64_t fallback, std::string usage) {
  return &std::get<int64_t>(add(name, {std::move(usage), fallback, fallback}).value);
}

// Dispatches on the alternative the Flag was created with: strings take the text verbatim, and
// booleans go through platform::parseBool. On failure the value is left unchanged and message
// holds the complaint.
bool FlagSet::set(Flag& flag, const std::string& name, const std::string& text,
                  std::string& message) {
  if (auto* s = std::get_if<std::string>(&flag.value)) {
    *s = text;
    return true;
  }
  if (auto* b = std::get_if<bool>(&flag.value)) {
    if (auto parsed = platform::parseBool(text)) {
      *b = *parsed;
      return true;
    }
    message =
        fmt::format("invalid boolean value {} for -{}: parse error", platform::quote(text), name);
    return false;
  }
  // Only int64_t flags reach this point, since both other alternatives returned above.
  auto parsed = platform::parseInt64(text);
  if (!parsed) {
    message =
        fmt::format("invalid value {} for flag -{}: parse error", platform::quote(text), name);
    return false;
  }
  std::get<int64_t>(flag.value) = *parsed;
  return true;
}

// For example, with an int flag n, {"-n", "5", "x"} sets n to 5 and leaves firstOperand at 2.
// Unknown names fail, except help and h, which ask for the usage; a flag actually defined as help
// is parsed like any other.
FlagSet::Outcome FlagSet::parse(std::span<const std::string> args, std::string& message) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or an empty argument counts as an operand, not an option.
    if (arg.size() < 2 || arg[0] != '-')
      break;  // first non-option ends the options
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {
        // Steps past "--" so that firstOperand points after it: {"-v", "--", "a"} gives 2.
        ++i;
        break;  // "--" ends the options
      }
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    // Rejects forms such as "---x" and "-=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      message = "bad flag syntax: " + arg;
      return Outcome::invalid;
    }
    std::string value;
    bool hasValue = false;
    // Only the first '=' splits, so -k=a=b gives the value "a=b".
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h")
        return Outcome::help;
      message = "flag provided but not defined: -" + name;
      return Outcome::invalid;
    }
    Flag& flag = *it->second;
    // For "--n=5", dashes is 2 and the name is n, so the offset is 2+1+1=4, just after the '='.
    // Without '=', the offset is 0 until a separate value is read.
    flag.source = {i, hasValue ? dashes + name.size() + 1 : 0};
    // Booleans never take the next argument: a bare -v means true, and in "-v false" the word
    // false becomes the first operand.
    if (std::holds_alternative<bool>(flag.value)) {
      if (!set(flag, name, hasValue ? value : "true", message))
        return Outcome::invalid;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        message = "flag needs an argument: -" + name;
        return Outcome::invalid;
      }
      // The next argument is taken as the value even when it starts with a dash, and source then
      // points at that whole argument.
      value = args[++i];
      flag.source = {i, 0};
    }
    if (!set(flag, name, value, message))
      return Outcome::invalid;
  }
  // Reached only on success. An invalid or help outcome keeps the previous firstOperand_, and any
  // values already set before the failure stay set.
  firstOperand_ = i;
  return Outcome::parsed;
}

std::string FlagSet::usage() const {
  std::string out = fmt::format("Usage of {}:\n", programName_);
  for (const auto& [name, flag] : flags_) {
    if (flag->usage.empty())
      continue;  // accepted, but does nothing worth listing
    std::string line = "  -" + name;
    // A back-quoted word in the help text names the option's argument.
    std::string help = flag->usage;
    std::string argName;
    // Only the first back-quoted pair counts: "write to `path` now" gives argName path and help
    // "write to path now". A quote with no closing quote leaves the text unchanged.
    if (const auto open = help.find('`'); open != std::string::npos) {
      if (const auto close = help.find('`', open + 1); close != std::string::npos) {
        argName = help.substr(open + 1, close - open - 1);
        help = help.substr(0, open) + argName + help.substr(close + 1);
      }
    }
    // Without a back-quoted name, strings show "string" and ints show "int"; booleans show no
    // argument.
    if (argName.empty()) {
      if (std::holds_alternative<std::string>(flag->value))
        argName = "string";
      if (std::holds_alternative<int64_t>(flag->value))
        argName = "int";
    }
    if (!argName.empty())
      line += " " + argName;
    // Short names without an argument share the line with their help, as usual.
    line += (line.size() <= 4) ? "\t" : "\n    \t";
    size_t pos = 0;
    // pos skips the six inserted characters (newline, four spaces, tab), so the newline it just
    // inserted is not matched again.
    while ((pos = help.find('\n', pos)) != std::string::npos) {
      help.replace(pos, 1, "\n    \t");
      pos += 6;
    }
    line += help;
    // Defaults equal to their type's zero value (empty string, 0, false) are not shown.
    if (const auto* s = std::get_if<std::string>(&flag->fallback); s && !s->empty()) {
      line += fmt::format(" (default {})", platform::quote(*s));
    } else if (const auto* n = std::get_if<int64_t>(&flag->fallback); n && *n != 0) {
      line += fmt::format(" (default {})", *n);
    } else if (const auto* b = std::get_if<bool>(&flag->fallback); b && *b) {
      line += " (default true)";
    }
    out += line + "\n";
  }
  return out;
}

// Keeps the prefix up to the recorded offset: for "--key=abc" the offset is 6, so the result is
// "--key=" plus value; an offset of 0 replaces the whole argument. Only the recorded index is
// used, so args should be the list that was parsed.
std::vector<std::string> FlagSet::withValue(std::span<const std::string> args,
                                            const std::string& name,
                                            const std::string& value) const {
  std::vector<std::string> result(args.begin(), args.end());
  const auto it = flags_.find(name);
  if (it == flags_.end() || !it->second->source)
    return result;
  const auto [index, offset] = *it->second->source;
  if (index < result.size())
    result[index] = result[index].substr(0, offset) + value;
  return result;
}

}  // namespace quorlaneclient
