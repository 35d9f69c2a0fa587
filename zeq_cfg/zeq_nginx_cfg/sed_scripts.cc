// Tests: zeq_cfg/zeq_nginx_cfg/zeq_nginx_cfg_test.cc
//
// Patterns are GNU basic regular expressions: \( \) groups, \+ and \?
// repeat, \| alternates, \b is a word boundary, \s white space.
#include "zeq_cfg/zeq_nginx_cfg/sed_scripts.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace zeqcfg {
namespace {

std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

// ---- The few sed commands the scripts use ----

// Replaces the first match of pattern in the pattern space ("g" in flags:
// every match).
std::string Substitute(std::string_view pattern, std::string_view replacement,
                       std::string_view flags = "") {
  return Cat({"s/", pattern, "/", replacement, "/", flags});
}

// Ends the script for a line that matches pattern, leaving it unchanged.
std::string SkipLineIf(std::string_view pattern) { return Cat({"/", pattern, "/b"}); }

// Placed after a substitution: when it replaced something, the script for
// this line ends here, so a line is rewritten by one form at most.
constexpr std::string_view kDoneIfReplaced = "t";

// Ends the script for the pattern space, which is printed as it is.
constexpr std::string_view kDone = "b";

// ---- Listen lines ----

// A directive's start: one character that is not "#" (the indentation, so
// a directive in the first column, or one written "#listen", is never
// matched), any run of blanks, tabs and "|", the word listen, and the
// blanks before its address.
constexpr std::string_view kListenStart = R"(^[^#][ |\t]*\blisten[ \t]\+)";

// Everything after the address: the parameters, kept as written (a group,
// possibly empty), then the ";" and whatever follows it, which is dropped.
constexpr std::string_view kParamsToLineEnd = R"(\([ \t][^;]*\)\?;.*)";

// The forms of address. A unix socket has no port and is left alone; a
// port alone ("80") is replaced; a host with a port ("[::]:80") keeps its
// host (group); a host alone ("127.0.0.1") keeps it (group) and gains the
// port, rather than the server listening on every address.
constexpr std::string_view kUnixSocket = "unix:";
constexpr std::string_view kPortAlone = R"([0-9]\+)";
constexpr std::string_view kHostWithPort = R"(\([^ \t;]\+\):[0-9]\+)";
constexpr std::string_view kHostAlone = R"(\([^ \t;]\+\))";

// Back-references: the host's group comes first where there is one, so
// the parameters are group 1 after a port alone and group 2 after a host.
constexpr std::string_view kHost = R"(\1)";
constexpr std::string_view kParamsAfterPort = R"(\1)";
constexpr std::string_view kParamsAfterHost = R"(\2)";

// How a rewritten directive starts: tab, listen, tab.
constexpr std::string_view kNewListen = R"(\tlisten\t)";

// Any other line holding the word listen after a character that is not
// "#" (a directive in a form not recognised above, or one commented out
// as "# listen"): from that character on, the line becomes the bare
// directive, so "# listen" stays a comment. The bracket expression spells
// its set (blank, "|", tab) with repeats, as the edit was first written.
constexpr std::string_view kAnyListen = R"([^#][ |  |   |    |\t]*\blisten\b.*)";

// Rewrites a directive whose address matches address to new_address,
// keeping its parameters (params: their back-reference).
std::string RewriteListen(std::string_view address, std::string_view new_address,
                          std::string_view params) {
  return Substitute(Cat({kListenStart, address, kParamsToLineEnd}),
                    Cat({kNewListen, new_address, params, ";"}));
}

// Runs commands, each followed by ";", on every line from a marker line to
// the next one, both included; a region no later marker closes runs to the
// end of the file, and the next marker after a close opens a new one.
std::string InRegions(std::string_view marker, std::initializer_list<std::string> commands) {
  std::string out = Cat({"/", marker, "/,/", marker, "/{"});
  for (const std::string& command : commands) out += command + ";";
  return out + "}";
}

// ---- worker_connections ----
//
// The script first reads the whole file into the pattern space, so that
// it can ask whether any line holds the active directive before it takes
// the commented-out one. With the M flag, ^ and $ match at the start and
// end of each line in it.

// Appends every following line to the pattern space: a loop to label a
// until the last line.
constexpr std::string_view kReadWholeFile = R"($!{:a;N;$!ba})";
constexpr std::string_view kEachLine = "M";
constexpr std::string_view kEachLineEveryMatch = "Mg";

constexpr std::string_view kDirective = "worker_connections";
constexpr std::string_view kIndent = R"([ \t]*)";
// Where the name ends: a blank, tab or ";", or the line's end; so a longer
// name such as worker_connections_per_core is another directive.
constexpr std::string_view kNameEnd = R"(\([ \t;]\|$\))";
// The rest of the directive's line after the name; [^\n] keeps the match
// within one line of the pattern space.
constexpr std::string_view kRestOfLine = R"(\([ \t;][^\n]*\)\?$)";

// The directive as nginx reads it: the first word of its line. Prose that
// names it inside a comment is neither this nor the commented form.
std::string ActiveDirective() { return Cat({"^", kIndent, kDirective}); }
std::string CommentedDirective() { return Cat({"^", kIndent, "#", kIndent, kDirective}); }

// Runs commands, joined by ";", when some line of the pattern space
// matches pattern.
std::string IfAnyLine(std::string_view pattern, std::initializer_list<std::string> commands) {
  std::string out = Cat({"/", pattern, "/", kEachLine, "{"});
  std::string_view separator;
  for (const std::string& command : commands) {
    out += Cat({separator, command});
    separator = ";";
  }
  return out + "}";
}

}  // namespace

std::string ListenScript(std::string_view marker, uint16_t port) {
  const std::string new_port = std::to_string(port);
  const std::string host_new_port = Cat({kHost, ":", new_port});
  const std::string done_if_replaced(kDoneIfReplaced);
  return InRegions(marker, {
                               SkipLineIf(Cat({kListenStart, kUnixSocket})),
                               RewriteListen(kPortAlone, new_port, kParamsAfterPort),
                               done_if_replaced,
                               RewriteListen(kHostWithPort, host_new_port, kParamsAfterHost),
                               done_if_replaced,
                               RewriteListen(kHostAlone, host_new_port, kParamsAfterHost),
                               done_if_replaced,
                               Substitute(kAnyListen, Cat({kNewListen, new_port, ";"})),
                           });
}

// Every active directive line becomes the new one, whole and unindented;
// only when there is none does the first commented-out one.
std::string WorkerConnectionsScript(uint64_t limit) {
  const std::string directive = Cat({kDirective, " ", std::to_string(limit), ";"});
  const std::string set_active = Substitute(Cat({ActiveDirective(), kRestOfLine}), directive,
                                            kEachLineEveryMatch);
  const std::string set_commented =
      Substitute(Cat({CommentedDirective(), kRestOfLine}), directive, kEachLine);
  return Cat({kReadWholeFile, ";",
              IfAnyLine(Cat({ActiveDirective(), kNameEnd}), {set_active, std::string(kDone)}),
              ";", set_commented});
}

std::string SedInPlace(std::string_view script, std::string_view path) {
  return Cat({"sed -i '", script, "' ", path});
}

}  // namespace zeqcfg
