// The extension file's text before and after the managed parameters are
// set, byte for byte, for each form the daemon reads.
#include "zeq_cfg/zeq_rsync_cfg/rsync_conf.h"

#include <gtest/gtest.h>

namespace zeq::rsync {
namespace {

// Checks SetDaemonParams through two tables of texts, and ManagedParams through one record. A
// table row goes through the function twice: before must give after, and after must give itself,
// so a row covers both the edit and its repetition. The first table deals mainly with the default
// part, where lines are replaced or inserted; the second with sections, where a line's global flag
// decides. kAll is the list a row gets when it names none, in the order ManagedParams also
// produces.
const std::vector<DaemonParam> kAll = {
    {"uid", "bob"}, {"gid", "staff"}, {"port", "873"}, {"auth users", "alice"}};
// What kAll becomes when its four parameters are inserted into a text with "\n" line ends, so it
// has to change together with kAll. Rows with CRLF write their lines out instead. As a plain array
// it needs a std::string on its left before "+" compiles.
constexpr char kAllLines[] = "uid = bob\ngid = staff\nport = 873\nauth users = alice\n";

// An aggregate filled by position, so the order of the fields is the order inside each row.
struct Case {
  const char* name;
  std::string before;
  std::string after;
  // Last, so that a row may leave it out and get kAll. Leaving it out is not the same as writing
  // {}, which is an empty list: the "nothing asked" row relies on that to get its bytes back
  // unchanged.
  std::vector<DaemonParam> params = kAll;
};

TEST(SetDaemonParamsTest, OnlyTheManagedLinesChange) {
  // In the first row uid and port are replaced where they stand, while gid and auth users go after
  // "exclude", the last default line with "=". The "&include" line has none, so it does not count
  // as a parameter. In the row with two closing backslashes, the first joins the blank line and
  // the second joins "uid = x", which is then part of the comment value; a uid line is therefore
  // added.
  const Case kCases[] = {
      {"a real-world file: comments after values, modules, an include",
       "# rsync daemon, global part\n"
       "uid = nobody\n"
       "port = 8873 # the old port\n"
       "max connections = 4 ; keep it low\n"
       "exclude = *.tmp ;*.bak\n"
       "&include /etc/rsyncd.d\n"
       "\n"
       "[backup]\n"
       "\tpath = \"/srv/with space\"\n"
       "\tcomment = nightly \\\n"
       "\t  backups\n"
       "\tread only = false # make it writable\n"
       "\tauth users = tridge, susan # comment\n"
       "\tuid = root\n",
       "# rsync daemon, global part\n"
       "uid = bob\n"
       "port = 873\n"
       "max connections = 4 ; keep it low\n"
       "exclude = *.tmp ;*.bak\n"
       "gid = staff\n"
       "auth users = alice\n"
       "&include /etc/rsyncd.d\n"
       "\n"
       "[backup]\n"
       "\tpath = \"/srv/with space\"\n"
       "\tcomment = nightly \\\n"
       "\t  backups\n"
       "\tread only = false # make it writable\n"
       "\tauth users = tridge, susan # comment\n"
       "\tuid = root\n"},
      {"only the parameters asked for", "uid = a\nport = 22\n",
       "uid = a\nport = 22\nauth users = alice\n", {{"auth users", "alice"}}},
      {"nothing asked: the same bytes", "uid=a\n# c\n[m]\n", "uid=a\n# c\n[m]\n", {}},
      {"empty file", "", kAllLines},
      {"new lines after the last parameter line, in order", "a = 1\n\n# tail\n",
       std::string("a = 1\n") + kAllLines + "\n# tail\n"},
      {"no parameter line: before the first section header", "# c\n\n[m]\npath = /x\n",
       std::string("# c\n\n") + kAllLines + "[m]\npath = /x\n"},
      {"no parameter line and no header: at the end", "ignore errors\n&merge /etc/rsyncd.d\n",
       std::string("ignore errors\n&merge /etc/rsyncd.d\n") + kAllLines},
      {"a header after blanks", " \t[m]\nuid = x\n",
       std::string(kAllLines) + " \t[m]\nuid = x\n"},
      {"the daemon skips a stray backslash before a header", "\\ [m]\nuid = x\n",
       std::string(kAllLines) + "\\ [m]\nuid = x\n"},
      {"a name only in a module is inserted in the default part", "a = 1\n[m]\nport = 1\n",
       "a = 1\nport = 873\n[m]\nport = 1\n", {{"port", "873"}}},
      {"an existing line becomes name = value, wherever it is", "\tauth users\t=  old # c\n",
       "auth users = alice\n", {{"auth users", "alice"}}},
      {"comments are no parameters, however they start", "  ; uid = x\n\t# gid = y\n\\#port = 1\n",
       std::string("  ; uid = x\n\t# gid = y\n\\#port = 1\n") + kAllLines},
      {"a missing last line end is added before a new line", "uid = a\nmax connections = 4",
       "uid = bob\nmax connections = 4\ngid = staff\n",
       {{"uid", "bob"}, {"gid", "staff"}}},
      {"a replaced last line keeps its missing line end", "uid = a\nport = 22",
       "uid = a\nport = 873", {{"port", "873"}}},
      {"CRLF: replaced lines keep it, new lines take it",
       "uid = a\r\nmax connections = 4\r\n[m]\r\npath = /x\r\n",
       "uid = bob\r\nmax connections = 4\r\ngid = staff\r\nport = 873\r\nauth users = alice\r\n"
       "[m]\r\npath = /x\r\n"},
      {"CRLF: a last line without its line end", "uid = a\r\nfoo = 1\r",
       "uid = a\r\nfoo = 1\r\ngid = staff\r\n", {{"gid", "staff"}}},
      {"a continued line is one line", "comment = a \\\n  uid = x\nuid = y\n",
       "comment = a \\\n  uid = x\nuid = bob\n", {{"uid", "bob"}}},
      {"a continued managed line is replaced whole", "auth users = a, \\\r\n  b\r\nc = 1\r\n",
       "auth users = alice\r\nc = 1\r\n", {{"auth users", "alice"}}},
      {"a continued line can hide a header", "comment = a \\\n[x]\nuid = y\n[m]\nuid = root\n",
       "comment = a \\\n[x]\nuid = bob\n[m]\nuid = root\n", {{"uid", "bob"}}},
      {"two closing backslashes reach over a blank line", "comment = a \\\\\n\nuid = x\n",
       "comment = a \\\\\n\nuid = x\nuid = bob\n", {{"uid", "bob"}}},
      {"a comment is never continued", "# note \\\nuid = y\n", "# note \\\nuid = bob\n",
       {{"uid", "bob"}}},
      {"a blank line with a backslash is not continued", "  \\\nuid = y\n", "  \\\nuid = bob\n",
       {{"uid", "bob"}}},
      {"no new line after a dangling last line", "uid = a\ncomment = x \\",
       "uid = a\ngid = staff\nport = 873\ncomment = x \\", {{"gid", "staff"}, {"port", "873"}}},
      {"no new line after a dangling last line with its line end", "comment = x \\\n",
       "gid = staff\ncomment = x \\\n", {{"gid", "staff"}}},
      {"a dangling managed line is replaced", "uid = a\nport = 1 \\",
       "uid = a\ngid = staff\nport = 873", {{"gid", "staff"}, {"port", "873"}}},
      {"values are taken as they are", "path = \"/srv/a b\"\nread only = false # x\n",
       "path = \"/srv/a b\"\nread only = false # x\nauth users = ann, ben\n",
       {{"auth users", "ann, ben"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so a failing row does not keep the later rows from running.
    EXPECT_EQ(SetDaemonParams(c.before, c.params), c.after);
    // A second run with the same settings changes nothing.
    EXPECT_EQ(SetDaemonParams(c.after, c.params), c.after);
  }
}

// The daemon reads global parameters in the default part, in every section
// named "global" (case and blanks ignored), and in the rest of a section
// after an "&include"; it takes the last line that sets a parameter, names
// compared without case or blanks. A module takes the last global value
// before its header, or else the file's last one; the port is read at
// start, from the default part only.
TEST(SetDaemonParamsTest, EveryGlobalLineTheDaemonReads) {
  // Leaves out gid and port, so that rows about sections and names do not also have to show those
  // two being inserted.
  const std::vector<DaemonParam> kUidAuth = {{"uid", "bob"}, {"auth users", "alice"}};
  // A port found only in [global] is set there and still added to the default part, because
  // ReadAtStart holds for it; a uid found only there is just set. For "U\", line end, "  ID = d",
  // Folded drops the backslash with the line end and the blanks, giving "uid", and both stored
  // lines become one. "&INCLUDE" with a value turns the global flag on for the lines after it
  // until the next header: "uid = b" changes, "uid = m" above it stays.
  const Case kCases[] = {
      {"a [global] section: its lines are set, modules stay",
       "# published layout\n"
       "[global]\n"
       "\tuid = nobody\n"
       "\tauth users = olduser\n"
       "\n"
       "[backup]\n"
       "\tpath = /srv/backup\n"
       "\tauth users = tridge\n"
       "\tuid = root\n",
       "# published layout\n"
       "[global]\n"
       "uid = bob\n"
       "auth users = alice\n"
       "\n"
       "[backup]\n"
       "\tpath = /srv/backup\n"
       "\tauth users = tridge\n"
       "\tuid = root\n",
       kUidAuth},
      {"parameters no global part sets go into the default part",
       "[global]\nuid = nobody\n[m]\npath = /x\n",
       "gid = staff\nport = 873\nauth users = alice\n[global]\nuid = bob\n[m]\npath = /x\n"},
      {"the port of a [global] section is set, and one the daemon reads at start added",
       "max connections = 4\n[global]\nport = 22\n[m]\n",
       "max connections = 4\nport = 873\n[global]\nport = 873\n[m]\n", {{"port", "873"}}},
      {"section names ignore case and blanks, the rest of the header line is ignored",
       "uid = a\n[GLOBAL]\nuid = b\n[ Glo bal ] # globals\nuid = c\n[m]\n[\tglobal\t]x\nuid = d\n",
       "uid = bob\n[GLOBAL]\nuid = bob\n[ Glo bal ] # globals\nuid = bob\n[m]\n"
       "[\tglobal\t]x\nuid = bob\n",
       {{"uid", "bob"}}},
      {"a header continued over a line end, a backslash after it ends nothing",
       "[glo \\\n  bal] \\\nuid = a\n[m]\n", "[glo \\\n  bal] \\\nuid = bob\n[m]\n",
       {{"uid", "bob"}}},
      {"names as the daemon reads them: case, blanks and line ends ignored",
       "UID = a\nAuth  Users = b\n[global]\nauthusers = c\nU\\\n  ID = d\n",
       "uid = bob\nauth users = alice\n[global]\nauth users = alice\nuid = bob\n", kUidAuth},
      {"a default part that sets uid twice: both lines", "uid = a\nmax connections = 4\nuid = b\n",
       "uid = bob\nmax connections = 4\nuid = bob\n", {{"uid", "bob"}}},
      {"other names stay", "uid_x = a\nuids = b\n-uid = c\n[global]\nu_id = d\n",
       "uid_x = a\nuids = b\n-uid = c\nuid = bob\n[global]\nu_id = d\n", {{"uid", "bob"}}},
      {"a module named like a parameter is a module", "[uid]\n\tuid = x\n[auth users]\n",
       "uid = bob\nauth users = alice\n[uid]\n\tuid = x\n[auth users]\n", kUidAuth},
      {"not global: another name, an unclosed header",
       "a = 1\n[globals]\nuid = x\n[global/x]\nuid = y\n[global\nuid = z\n",
       "a = 1\nuid = bob\n[globals]\nuid = x\n[global/x]\nuid = y\n[global\nuid = z\n",
       {{"uid", "bob"}}},
      {"a [global] after a module serves it too: nothing added",
       "[m]\npath = /x\n[global]\nuid = a\n[n]\n", "[m]\npath = /x\n[global]\nuid = bob\n[n]\n",
       {{"uid", "bob"}}},
      {"after an &include the rest of a module section is global",
       "uid = a\n[m]\nuid = m\n&INCLUDE /etc/rsyncd.d\nuid = b\n[n]\nuid = n\n",
       "uid = bob\n[m]\nuid = m\n&INCLUDE /etc/rsyncd.d\nuid = bob\n[n]\nuid = n\n",
       {{"uid", "bob"}}},
      {"an &include without a value is ignored, and &merge switches nothing",
       "uid = a\n[m]\n&include\nuid = m\n&merge /etc/rsyncd.d\nuid = n\n",
       "uid = bob\n[m]\n&include\nuid = m\n&merge /etc/rsyncd.d\nuid = n\n", {{"uid", "bob"}}},
      {"CRLF: set in a [global] section, new lines take it",
       "[global]\r\nUID = nobody\r\nauth users = a, \\\r\n  b\r\n[m]\r\npath = /x\r\n",
       "gid = staff\r\nport = 873\r\n[global]\r\nuid = bob\r\nauth users = alice\r\n"
       "[m]\r\npath = /x\r\n"},
      {"a dangling last line of a [global] section is replaced", "[global]\nuid = a \\",
       "[global]\nuid = bob", {{"uid", "bob"}}},
  };
  for (const Case& c : kCases) {
    // Names the row in a failure message; the trace ends with each turn of the loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SetDaemonParams(c.before, c.params), c.after);
    // Catches an inserted line that the next run would not recognise, which would add another copy
    // on each run. In the port row the second pass finds the port in both places and inserts
    // nothing.
    EXPECT_EQ(SetDaemonParams(c.after, c.params), c.after);
  }
}

TEST(ManagedParamsTest, SetFieldsInTheirOrder) {
  // A fresh record has port 0 and empty strings, the values ManagedParams takes as not set, so the
  // list is empty.
  RsyncConf conf;
  EXPECT_TRUE(ManagedParams(conf).empty());
  // The fields are filled in the reverse of the expected order, so the result can only get its
  // order from ManagedParams.
  conf.AuthUsers = "a";
  conf.Port = 873;
  conf.UserGroup = "g";
  conf.UserName = "u";
  std::vector<DaemonParam> params = ManagedParams(conf);
  // ASSERT stops the test here on a wrong count: the loop below runs to params.size(), and a fifth
  // entry would read past the four rows of kWant.
  ASSERT_EQ(params.size(), 4u);
  // Names are the daemon's spelling, "auth users" with a blank, not the JSON key "auth_users". The
  // port is expected as text, since ManagedParams turns the number 873 into "873".
  const char* const kWant[][2] = {{"uid", "u"}, {"gid", "g"}, {"port", "873"}, {"auth users", "a"}};
  for (size_t i = 0; i < params.size(); ++i) {
    // name is a string_view and value a std::string, so both checks compare characters with the C
    // string, not addresses.
    EXPECT_EQ(params[i].name, kWant[i][0]);
    EXPECT_EQ(params[i].value, kWant[i][1]);
  }
}

}  // namespace
}  // namespace zeq::rsync
