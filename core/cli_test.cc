// What each command line asks for, decided without running anything; the
// programs' own answers are tested in zeq_cfg/command_line_test.cc.
#include "core/cli.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace zeq::cli {
namespace {

constexpr Program kNoOperand = {.name = "zeq_demo", .help = "help\n"};
constexpr Program kWithLabel = {.name = "zeq_demo", .help = "help\n", .operand = "LABEL"};

// One command line and what Parse should make of it. An operand left out of a row is expected to
// come back empty.
struct ParseCase {
  const char* name;
  const Program* program;
  std::vector<std::string> args;
  Action action;
  std::string operand = {};
};

// The parsed operand views args, which must outlive the result.
Parsed ParseStrings(const Program& program, std::vector<std::string>& args) {
  // The pointer array may die on return: the operand views the characters held by args, while
  // settings and usage_error are strings of their own.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return Parse(program, argv);
}

TEST(CliTest, ParseDecidesTheAction) {
  // Help and version count only as the sole argument. {"--help", "x"} therefore falls through to
  // the usage errors, and {"L", "--help"} fails for a program with an operand because it has two
  // arguments.
  const ParseCase kCases[] = {
      {"nothing runs the program", &kNoOperand, {}, Action::kRun},
      {"long help", &kNoOperand, {"--help"}, Action::kHelp},
      {"short help", &kNoOperand, {"-h"}, Action::kHelp},
      {"version", &kNoOperand, {"--version"}, Action::kVersion},
      {"short version is not an option", &kNoOperand, {"-V"}, Action::kUsageError},
      {"a word", &kNoOperand, {"apply"}, Action::kUsageError},
      {"an unknown option", &kNoOperand, {"--verbose"}, Action::kUsageError},
      {"an empty argument", &kNoOperand, {""}, Action::kUsageError},
      {"end of options", &kNoOperand, {"--"}, Action::kUsageError},
      {"help among others", &kNoOperand, {"--help", "x"}, Action::kUsageError},
      {"help twice", &kNoOperand, {"--help", "--help"}, Action::kUsageError},
      {"help with an abbreviation", &kNoOperand, {"--hel"}, Action::kUsageError},
      {"the operand", &kWithLabel, {"rsync/v1/password"}, Action::kRun, "rsync/v1/password"},
      {"operand with a dash inside", &kWithLabel, {"a-b"}, Action::kRun, "a-b"},
      {"operand missing", &kWithLabel, {}, Action::kUsageError},
      {"operand empty", &kWithLabel, {""}, Action::kUsageError},
      {"operand begins with a dash", &kWithLabel, {"-x"}, Action::kUsageError},
      {"a lone dash", &kWithLabel, {"-"}, Action::kUsageError},
      {"end of options before the operand", &kWithLabel, {"--", "L"}, Action::kUsageError},
      {"two operands", &kWithLabel, {"L", "M"}, Action::kUsageError},
      {"help of a program with an operand", &kWithLabel, {"-h"}, Action::kHelp},
      {"version of a program with an operand", &kWithLabel, {"--version"}, Action::kVersion},
      {"operand then help", &kWithLabel, {"L", "--help"}, Action::kUsageError},
  };
  for (const ParseCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // ParseStrings needs strings it can modify, and the table is const. The copy has to live until
    // the operand has been compared below.
    std::vector<std::string> args = c.args;
    Parsed parsed = ParseStrings(*c.program, args);
    EXPECT_EQ(parsed.action, c.action);
    EXPECT_EQ(parsed.operand, c.operand);
    // The message must be there exactly when the action is kUsageError, so a run, help or version
    // that carries one fails too.
    EXPECT_EQ(parsed.usage_error.empty(), c.action != Action::kUsageError) << parsed.usage_error;
  }
}

// The run options, where a program takes them: anywhere, in any order;
// the rest of the command line follows the rules above.
TEST(CliTest, RunOptions) {
  constexpr Program kRunner = {.name = "zeq_demo", .help = "help\n", .run_options = true};
  // Options are expected even where the action is not a run: Parse takes them out first, judges
  // what is left, then stores them in the result. {"--diff", "apply"} leaves only "apply", a usage
  // error, with diff still true. A missing or empty FILE returns before that store, so those rows
  // expect the defaults.
  struct Case {
    const char* name;
    const Program* program;
    std::vector<std::string> args;
    Action action;
    // The defaults match those of RunOptions, so a row lists values only up to the last one that
    // differs. The order is dry_run, diff, check, settings: "true, false, true, "new.json"" is a
    // dry run with the check on and a settings file.
    bool dry_run = false, diff = false, check = true;
    std::string settings = {};
  } cases[] = {
      {"none", &kRunner, {}, Action::kRun},
      {"dry run", &kRunner, {"--dry-run"}, Action::kRun, true},
      {"short dry run", &kRunner, {"-n"}, Action::kRun, true},
      {"diff without the check", &kRunner, {"--no-check", "--diff"}, Action::kRun, false, true, false},
      {"all three, twice", &kRunner, {"-n", "--diff", "--no-check", "-n"}, Action::kRun, true, true,
       false},
      {"help among them", &kRunner, {"--dry-run", "--help"}, Action::kHelp, true},
      {"a word among them", &kRunner, {"--diff", "apply"}, Action::kUsageError, false, true},
      {"an abbreviation", &kRunner, {"--dry"}, Action::kUsageError},
      {"joined short options", &kRunner, {"-nn"}, Action::kUsageError},
      {"a program without them", &kNoOperand, {"--dry-run"}, Action::kUsageError},
      {"a program with an operand, without them", &kWithLabel, {"-n"}, Action::kUsageError},
      {"settings from a file", &kRunner, {"--settings", "new.json", "-n"}, Action::kRun, true,
       false, true, "new.json"},
      {"settings from standard input", &kRunner, {"--settings", "-"}, Action::kRun, false, false,
       true, "-"},
      {"settings joined", &kRunner, {"--settings=--diff"}, Action::kRun, false, false, true,
       "--diff"},
      {"settings without a FILE", &kRunner, {"--settings"}, Action::kUsageError},
      {"settings with an empty FILE", &kRunner, {"--settings="}, Action::kUsageError},
      {"settings in a program without run options", &kNoOperand, {"--settings", "x"},
       Action::kUsageError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    Parsed parsed = ParseStrings(*c.program, args);
    EXPECT_EQ(parsed.action, c.action) << parsed.usage_error;
    EXPECT_EQ(parsed.options.dry_run, c.dry_run);
    EXPECT_EQ(parsed.options.diff, c.diff);
    EXPECT_EQ(parsed.options.check, c.check);
    // For "--settings=--diff" everything after the "=" is the FILE, so settings holds "--diff"
    // while diff stays false.
    EXPECT_EQ(parsed.options.settings, c.settings);
  }
}

TEST(CliTest, UsageErrorIsOneLineNamingTheProgram) {
  // Each is wrong for both kinds of program.
  const std::vector<std::string> kArgs[] = {
      {"-x"}, {"-a\nb"}, {"-\x1b[2J"}, {"--help", "x"}, {"x", "y", "z"}, {""}};
  for (const Program* program : {&kNoOperand, &kWithLabel}) {
    // Taken by value because ParseStrings needs modifiable strings and both programs must start
    // from the same arguments.
    for (std::vector<std::string> args : kArgs) {
      // usage_error owns its text, so the line outlives the Parsed it is taken from.
      std::string line = ParseStrings(*program, args).usage_error;
      SCOPED_TRACE(line);
      EXPECT_TRUE(line.starts_with("zeq_demo: "));
      EXPECT_TRUE(line.ends_with(" (try zeq_demo --help)\n"));
      // Only the closing line feed; no control character from an argument.
      for (size_t i = 0; i + 1 < line.size(); ++i) {
        // Without the cast, a byte of 0x80 or more would be negative where char is signed and fail
        // the comparison. The limit catches a raw line feed (0x0a) or escape (0x1b) that was not
        // quoted.
        EXPECT_GE(static_cast<unsigned char>(line[i]), 0x20) << "at " << i;
      }
    }
  }
}

// Pins the exact wording. The number of arguments is judged before their content, so {"a", "b"} is
// reported as a count error by both kinds of program, without naming either word.
TEST(CliTest, UsageErrorSaysWhatIsWrong) {
  struct {
    const Program* program;
    std::vector<std::string> args;
    const char* line;
  } kCases[] = {
      {&kNoOperand, {"--verbose"},
       "zeq_demo: unexpected argument \"--verbose\" (try zeq_demo --help)\n"},
      {&kNoOperand, {"a", "b"}, "zeq_demo: takes no arguments (try zeq_demo --help)\n"},
      {&kWithLabel, {}, "zeq_demo: missing LABEL (try zeq_demo --help)\n"},
      {&kWithLabel, {"-x"}, "zeq_demo: invalid LABEL \"-x\" (try zeq_demo --help)\n"},
      {&kWithLabel, {"a", "b"}, "zeq_demo: too many arguments (try zeq_demo --help)\n"},
  };
  // The table is not const here, so its strings can be handed over without a copy.
  for (auto& c : kCases) EXPECT_EQ(ParseStrings(*c.program, c.args).usage_error, c.line);
}

// The package's version comes from the top entry of debian/changelog; the
// programs must report the same one.
TEST(CliTest, VersionIsThePackagesVersion) {
  std::ifstream changelog(ZEQ_SOURCE_DIR "/debian/changelog");
  std::string top;
  ASSERT_TRUE(std::getline(changelog, top)) << "no debian/changelog";
  std::smatch m;
  // Captures what stands between the parentheses: a top line beginning "zeq-cfg (1.2.3)" gives
  // "1.2.3". The match refers into top, which must stay unchanged while m is used.
  ASSERT_TRUE(std::regex_search(top, m, std::regex(R"(^zeq-cfg \(([^)]+)\))"))) << top;
  EXPECT_EQ(Version(), m[1].str());
  // The whole version must be three numbers joined by dots; a suffix, as in "1.2.3-1", fails.
  EXPECT_TRUE(std::regex_match(std::string(Version()), std::regex(R"([0-9]+\.[0-9]+\.[0-9]+)")));
}

}  // namespace
}  // namespace zeq::cli
