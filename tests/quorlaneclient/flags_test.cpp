#include "quorlaneclient/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorlaneclient {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::string message;
  std::string config;
  bool nodaemon;
  int64_t level;
  size_t firstOperand;
};

Parsed parse(std::vector<std::string> args) {
  FlagSet flags("prog");
  const auto* config = flags.addString("config", "/default.cfg", "Configuration File");
  const auto* nodaemon = flags.addBool("nodaemon", false, "Run client with no daemon");
  const auto* level = flags.addInt("level", 0, "level");
  std::string message;
  const auto outcome = flags.parse(args, message);
  return {outcome, message, *config, *nodaemon, *level, flags.firstOperand()};
}

TEST(FlagSet, AcceptsTheSingleDashForms) {
  using O = FlagSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool nodaemon;
    int64_t level;
    size_t firstOperand;  // where the arguments after the options start
  } cases[] = {
      {{}, "/default.cfg", false, 0, 0},
      {{"-config", "a.cfg"}, "a.cfg", false, 0, 2},
      {{"-config=a.cfg"}, "a.cfg", false, 0, 1},
      {{"--config", "a.cfg", "--nodaemon"}, "a.cfg", true, 0, 3},
      {{"-nodaemon=true", "-level=-3"}, "/default.cfg", true, -3, 2},
      {{"-nodaemon=0"}, "/default.cfg", false, 0, 1},
      {{"-config=x=y"}, "x=y", false, 0, 1},
      // Options end at the first argument that is not one, and after "--".
      {{"-nodaemon", "stray", "-config", "b.cfg"}, "/default.cfg", true, 0, 1},
      {{"--", "-config", "b.cfg"}, "/default.cfg", false, 0, 1},
      {{"-config", "a.cfg", "-", "x"}, "a.cfg", false, 0, 2},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.outcome, O::parsed) << p.message;
    EXPECT_EQ(p.config, c.config);
    EXPECT_EQ(p.nodaemon, c.nodaemon);
    EXPECT_EQ(p.level, c.level);
    EXPECT_EQ(p.firstOperand, c.firstOperand) << c.args.size();
  }
}

TEST(FlagSet, WithValueReplacesTheValueWhereTheParseTookIt) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    Args expected;
  } cases[] = {
      {{"-config", "a.cfg"}, {"-config", "/abs.cfg"}},
      {{"--config=a.cfg", "-nodaemon"}, {"--config=/abs.cfg", "-nodaemon"}},
      {{"-config=x=y"}, {"-config=/abs.cfg"}},
      // The last one given is the one that counts.
      {{"-config=a.cfg", "-level", "2", "-config", "b.cfg"},
       {"-config=a.cfg", "-level", "2", "-config", "/abs.cfg"}},
      // Not given, or only after the options ended: nothing to replace.
      {{"-nodaemon"}, {"-nodaemon"}},
      {{"stray", "-config", "b.cfg"}, {"stray", "-config", "b.cfg"}},
  };
  for (const auto& c : cases) {
    FlagSet flags("prog");
    flags.addString("config", "/default.cfg", "Configuration File");
    flags.addBool("nodaemon", false, "Run client with no daemon");
    flags.addInt("level", 0, "level");
    std::string message;
    ASSERT_EQ(flags.parse(c.args, message), FlagSet::Outcome::parsed) << message;
    EXPECT_EQ(flags.withValue(c.args, "config", "/abs.cfg"), c.expected);
  }
}

TEST(FlagSet, ReportsHelpAndBadOptions) {
  using O = FlagSet::Outcome;
  EXPECT_EQ(parse({"-h"}).outcome, O::help);
  EXPECT_EQ(parse({"--help"}).outcome, O::help);
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-level=abc"}, "invalid value \"abc\" for flag -level: parse error"},
      {{"-nodaemon=maybe"}, "invalid boolean value \"maybe\" for -nodaemon: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, message] : bad) {
    const Parsed p = parse(args);
    EXPECT_EQ(p.outcome, O::invalid) << args[0];
    EXPECT_EQ(p.message, message);
  }
}

TEST(FlagSet, UsageListsEveryOptionWithItsDefault) {
  FlagSet flags("prog");
  flags.addString("config", "/x.cfg", "Configuration File");
  flags.addString("memprofile", "", "write memory profile to `file`");
  flags.addBool("nodaemon", false, "Run client with no daemon");
  flags.addString("cpuprofile", "", "");  // accepted, not listed
  const std::string usage = flags.usage();
  EXPECT_EQ(usage,
            "Usage of prog:\n"
            "  -config string\n    \tConfiguration File (default \"/x.cfg\")\n"
            "  -memprofile file\n    \twrite memory profile to file\n"
            "  -nodaemon\n    \tRun client with no daemon\n");
}

}  // namespace
}  // namespace quorlaneclient
