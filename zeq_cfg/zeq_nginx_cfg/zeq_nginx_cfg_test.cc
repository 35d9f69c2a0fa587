// zeq_nginx_cfg run as built in the namespace sandbox, with the real GNU sed
// and a recording iniparse stub; then judged by nginx itself (nginx -t, and a
// live server on 127.0.0.1). The settings record's decoding is tested
// directly.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/helpers.h"
#include "testing/sandbox.h"
#include "testing/settings_keys.h"
#include "zeq_cfg/routine.h"
#include "zeq_cfg/zeq_nginx_cfg/sed_scripts.h"

namespace zeq::testing {
namespace {

// Runs the built program on fixture files in a private /etc and compares exit status, standard
// error, file contents, modes and the recorded iniparse calls. The paths below are relative to
// that /etc, and the fixtures have to be written before Run. The peer tests go further: Configure
// runs the program, CompleteTree copies the resulting nginx.conf into a scratch directory with its
// paths moved, and nginx then checks the copy. The live server instead includes the produced
// header and rewrite files from a main file of its own and is queried with curl. Tests that need
// the sandbox skip where namespaces are unavailable.
constexpr std::string_view kProgram = "zeq_nginx_cfg";
constexpr std::string_view kSettings = "xol/config/routine.json";
constexpr std::string_view kMainConf = "nginx/nginx.conf";
constexpr std::string_view kHttpConf = "nginx/nginx-http.conf";
constexpr std::string_view kIpv6 = "nginx/nginx-ipv6.conf";
constexpr std::string_view kIpv6Https = "nginx/nginx-ipv6-https.conf";
constexpr std::string_view kRewrite = "nginx/nginx-http-rewrite.conf";

// The appliance's main configuration with every case the edits meet: marker
// regions for HTTP and HTTPS, indented listen lines with parameters, a
// first-column listen, both comment forms, a listen outside any region, and
// worker_connections commented, live and inside a longer word (only the
// live one is the directive nginx reads).
constexpr std::string_view kEdgeMainConf =
    "user www-data;\n"
    "worker_processes auto;\n"
    "pid /run/nginx.pid;\n"
    "#worker_connections 64;\n"
    "\n"
    "events {\n"
    "\tworker_connections 768;\n"
    "\t# multi_accept on;\n"
    "\t#worker_connections_per_core 256;\n"
    "}\n"
    "\n"
    "http {\n"
    "\tinclude /etc/nginx/mime.types;\n"
    "\tinclude /etc/nginx/nginx-http.conf;\n"
    "\n"
    "\t# HTTP server\n"
    "\tserver {\n"
    "\t\tlisten 80 default_server;\n"
    "\t\tinclude /etc/nginx/nginx-ipv6.conf;\n"
    "\t\tinclude /etc/nginx/nginx-http-rewrite.conf;\n"
    "listen 81;\n"
    "\t\t#listen 8080;\n"
    "\t\t# listen 8081 backlog=511;\n"
    "\t\tserver_name _;\n"
    "\t}\n"
    "\t# HTTP server\n"
    "\n"
    "\t# HTTPS server\n"
    "\tserver {\n"
    "\t\tlisten 443 ssl default_server;\n"
    "    \tlisten [::]:443 ssl;\n"
    "\t\tinclude /etc/nginx/nginx-ipv6-https.conf;\n"
    "listen 4443 ssl;\n"
    "\t\tssl_certificate /etc/nginx/ssl/server.crt;\n"
    "\t}\n"
    "\t# HTTPS server\n"
    "\n"
    "\tserver {\n"
    "\t\tlisten 8000;\n"
    "\t\tserver_name admin;\n"
    "\t}\n"
    "}\n";

// The same after http_port 8080, https_port 8443, http_connections 1000.
constexpr std::string_view kEdgeMainConfEdited =
    "user www-data;\n"
    "worker_processes auto;\n"
    "pid /run/nginx.pid;\n"
    "#worker_connections 64;\n"
    "\n"
    "events {\n"
    "worker_connections 1000;\n"
    "\t# multi_accept on;\n"
    "\t#worker_connections_per_core 256;\n"
    "}\n"
    "\n"
    "http {\n"
    "\tinclude /etc/nginx/mime.types;\n"
    "\tinclude /etc/nginx/nginx-http.conf;\n"
    "\n"
    "\t# HTTP server\n"
    "\tserver {\n"
    "\tlisten\t8080 default_server;\n"
    "\t\tinclude /etc/nginx/nginx-ipv6.conf;\n"
    "\t\tinclude /etc/nginx/nginx-http-rewrite.conf;\n"
    "listen 81;\n"
    "\t\t#listen 8080;\n"
    "\t\t#\tlisten\t8080;\n"
    "\t\tserver_name _;\n"
    "\t}\n"
    "\t# HTTP server\n"
    "\n"
    "\t# HTTPS server\n"
    "\tserver {\n"
    "\tlisten\t8443 ssl default_server;\n"
    "\tlisten\t[::]:8443 ssl;\n"
    "\t\tinclude /etc/nginx/nginx-ipv6-https.conf;\n"
    "listen 4443 ssl;\n"
    "\t\tssl_certificate /etc/nginx/ssl/server.crt;\n"
    "\t}\n"
    "\t# HTTPS server\n"
    "\n"
    "\tserver {\n"
    "\t\tlisten 8000;\n"
    "\t\tserver_name admin;\n"
    "\t}\n"
    "}\n";

// Header lines: only the first-column directive naming Server qualifies.
constexpr std::string_view kEdgeHttpConf =
    "# Response headers of every site.\n"
    "server_tokens off;\n"
    "more_set_headers 'Server:nginx/$nginx_version';\n"
    "more_set_headers 'X-Frame-Options: SAMEORIGIN';\n"
    "  more_set_headers 'Server:indented';\n"
    "#more_set_headers 'Server:commented';\n"
    "more_set_headers -s '200 301' \"Server: appliance\";\n"
    "client_max_body_size 0;";

// Gives kEdgeHttpConf after a run: both first-column Server lines become header_line, so the
// second one loses its -s option and its double quotes, while the indented and commented ones
// stay. The last line has no line feed here either, so an edit that added one would show.
std::string EdgeHttpConfWith(std::string_view header_line) {
  std::string h(header_line);
  return "# Response headers of every site.\n"
         "server_tokens off;\n" +
         h +
         "\n"
         "more_set_headers 'X-Frame-Options: SAMEORIGIN';\n"
         "  more_set_headers 'Server:indented';\n"
         "#more_set_headers 'Server:commented';\n" +
         h +
         "\n"
         "client_max_body_size 0;";
}

// The header line expected when the settings give no server name. It equals the fixture's first
// Server line but not its second, so even a run on "{}" has a visible edit to make. $nginx_version
// stays in the text for nginx to expand.
const std::string kDefaultHeader = "more_set_headers 'Server:nginx/$nginx_version';";
// The stub's record of one call, with every argument in its own brackets, so arguments joined or
// split by quoting would not compare equal.
const std::string kIniparseCall8080 = "[-a][-f][/etc/ch.ini][-s][web][-k][local_port][-v][8080]";

// The command runner's echo of a failed edit of nginx.conf: the shell
// command line, with the script built as the program builds it.
std::string SedEcho(const std::string& script) {
  // The quoting comes from the program's own SedInPlace, so a comparison with this text shows
  // which script ran on which file, not that the script is right. The tests that compare the
  // edited file cover that.
  return "/bin/bash -c " + zeqcfg::SedInPlace(script, "/etc/nginx/nginx.conf");
}

// A sandbox holding the edge files, a settings document and the stub.
struct Appliance {
  // Open to the tests, which go on adding files, changing modes or replacing the stub through it
  // before they call Run.
  Sandbox sb;
  // Leaves the two IPv6 include files and the rewrite file absent, so a test that wants an
  // existing one with its own mode or links has to create it first.
  explicit Appliance(std::string_view settings) {
    sb.WriteEtc(kSettings, settings);
    sb.WriteEtc(kMainConf, kEdgeMainConf);
    sb.WriteEtc(kHttpConf, kEdgeHttpConf);
    sb.Stub("iniparse");
  }
};

TEST(ZeqNginxCfg, AppliesEverySetting) {
  if (!CanUseNamespaces()) GTEST_SKIP();
  // Also feeds the decoder what the edits do not need: text fields without effect on nginx, and an
  // unknown key holding an array, which must not make the run fail. Connection status 0 lets the
  // count of 1000 through unchanged.
  Appliance a(R"({"device_name":"NAS-01","model_number":"X4","ip":"10.0.0.5",
      "http_port":8080,"https_port":8443,"http_redirect":true,"release_default_port":false,
      "http_server_name_status":1,"http_server_name":"a'b\\c","http_connections_status":0,
      "http_connections":1000,"ipv4_gateway":"10.0.0.1","ipv6_gateway":"fe80::1",
      "unknown_key":[1,2]})");
  // The old text has 45 bytes and the new one 33, so a write over the old bytes without truncation
  // would leave a tail and fail the comparison.
  a.sb.WriteEtc(kIpv6Https, "listen [::]:443 ipv6only=on; # old and longer", 0600);
  ::chmod(a.sb.Etc(kHttpConf).c_str(), 0640);

  RunResult r = a.sb.Run(kProgram);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(a.sb.ReadEtc(kMainConf), kEdgeMainConfEdited);
  EXPECT_EQ(a.sb.ReadEtc(kIpv6), "listen [::]:8080 ipv6only=on;");
  // "listen " has 7 bytes, "[::]" 4, ":8080" 5 and " ipv6only=on;" 13, which makes 29: the file
  // ends at the semicolon without a line feed.
  EXPECT_EQ(a.sb.ReadEtc(kIpv6).size(), 29u);
  EXPECT_EQ(a.sb.ReadEtc(kIpv6Https), "listen [::]:8443 ssl ipv6only=on;");
  // $1 follows the port directly because the captured path brings its own leading slash.
  EXPECT_EQ(a.sb.ReadEtc(kRewrite), "rewrite ^(.*)$ https://$host:8443$1 permanent;");
  // The JSON text a'b\\c decodes to a'b\c. Inside nginx's single quotes the quote and the
  // backslash each need a backslash in front, which gives a\'b\\c.
  EXPECT_EQ(a.sb.ReadEtc(kHttpConf), EdgeHttpConfWith(R"(more_set_headers 'Server:a\'b\\c';)"));
  // Exactly one call, and it carries the HTTP port: the HTTPS port set above is not recorded in
  // ch.ini.
  EXPECT_EQ(a.sb.Calls("iniparse"), std::vector<std::string>{kIniparseCall8080});
  // New files get 0644; existing ones keep their bits.
  EXPECT_EQ(ModeOf(a.sb.Etc(kIpv6)), 0644u);
  EXPECT_EQ(ModeOf(a.sb.Etc(kRewrite)), 0644u);
  EXPECT_EQ(ModeOf(a.sb.Etc(kIpv6Https)), 0600u);
  EXPECT_EQ(ModeOf(a.sb.Etc(kHttpConf)), 0640u);
}

// Files are replaced whole, never written through: a link to persistent
// storage stays and its file takes the change, a hard link keeps the old
// text, and the Server header file keeps its owner, group and bits under a
// strict umask.
TEST(ZeqNginxCfg, ReplacedFilesKeepLinksOwnersAndBits) {
  if (!CanUseNamespaces()) GTEST_SKIP();
  // Under this mask a newly created file gets no group bits, so the 0640 expected below has to be
  // put on the replacement explicitly.
  testing::ScopedUmask mask(077);
  Appliance a(R"({"http_port":8080,"http_redirect":true,"https_port":8443,
      "http_server_name_status":1,"http_server_name":"NAS"})");
  a.sb.WriteEtc("persist/nginx-ipv6.conf", "listen [::]:80 ipv6only=on;", 0640);
  // The target is the path as the program sees it inside the sandbox. Seen from the test, the same
  // link would lead to the host's /etc, so the checks below read the persist file by its own name
  // and not through the link.
  ASSERT_EQ(::symlink("/etc/persist/nginx-ipv6.conf", a.sb.Etc(kIpv6).c_str()), 0);
  a.sb.WriteEtc(kRewrite, "# the old rewrite\n", 0644);
  // Both names share one inode. A write in place would change the text under both, whereas a new
  // file renamed over one name leaves the other with the old text.
  ASSERT_EQ(::link(a.sb.Etc(kRewrite).c_str(), a.sb.Etc("rewrite-before").c_str()), 0);
  // Differs from the root group, so a replacement that merely took the group of the running
  // process would be noticed.
  constexpr gid_t kWebGroup = 33;
  ASSERT_EQ(::chown(a.sb.Etc(kHttpConf).c_str(), 0, kWebGroup), 0);
  ASSERT_EQ(::chmod(a.sb.Etc(kHttpConf).c_str(), 0640), 0);

  RunResult r = a.sb.Run(kProgram);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  // lstat looks at the link itself. Had the run renamed its new file over the link, a regular file
  // would stand here.
  ASSERT_EQ(::lstat(a.sb.Etc(kIpv6).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(a.sb.ReadEtc("persist/nginx-ipv6.conf"), "listen [::]:8080 ipv6only=on;");
  EXPECT_EQ(ModeOf(a.sb.Etc("persist/nginx-ipv6.conf")), 0640u);
  EXPECT_EQ(a.sb.ReadEtc(kRewrite), "rewrite ^(.*)$ https://$host:8443$1 permanent;");
  EXPECT_EQ(a.sb.ReadEtc("rewrite-before"), "# the old rewrite\n");
  EXPECT_EQ(a.sb.ReadEtc(kHttpConf), EdgeHttpConfWith("more_set_headers 'Server:NAS';"));
  ASSERT_EQ(::stat(a.sb.Etc(kHttpConf).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, kWebGroup);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // A new file: 0644 less the umask.
  EXPECT_EQ(ModeOf(a.sb.Etc(kIpv6Https)), 0600u);
}

// A whole run from settings to every file it may touch; an absent
// expectation means the file must be as the fixture left it (or absent).
struct RunCase {
  std::string what;
  std::string settings;
  // Input and result start out as the same text, so a case that does not call Main asserts that
  // nginx.conf is unchanged byte for byte.
  std::string main_in = std::string(kEdgeMainConf);
  std::string main_out = std::string(kEdgeMainConf);
  std::string ipv6;  // "" = not written
  std::string ipv6_https;
  // Compared as text only, with no check that the file exists: the empty default stands for a run
  // without a redirect.
  std::string rewrite;
  // The header is rewritten in runs without a server name too, so the default is the edited line
  // and not the fixture's.
  std::string header = kDefaultHeader;
  // Expected calls in order; the empty default asserts that iniparse was not called.
  std::vector<std::string> iniparse;

  RunCase(std::string w, std::string s) : what(std::move(w)), settings(std::move(s)) {}
  // Returns the case itself, so a table entry can be built by chaining. The array element is
  // copied from that temporary before it goes.
  RunCase& Main(std::string in, std::string out) {
    main_in = std::move(in);
    main_out = std::move(out);
    return *this;
  }
  // Sets only the result and keeps the input as it is. main_in is copied into the by-value
  // parameter first, so storing it back is not a self-move.
  RunCase& Main(std::string out) { return Main(main_in, std::move(out)); }
  RunCase& Ipv6(std::string text) { ipv6 = std::move(text); return *this; }
  RunCase& Ipv6Https(std::string text) { ipv6_https = std::move(text); return *this; }
  RunCase& Rewrite(std::string text) { rewrite = std::move(text); return *this; }
  RunCase& Header(std::string line) { header = std::move(line); return *this; }
  RunCase& Iniparse(std::vector<std::string> calls) { iniparse = std::move(calls); return *this; }
};

// Uses a fresh sandbox per case, so nothing written by one case can satisfy the next. The include
// files are not created beforehand, which makes their existence afterwards proof that the run
// wrote them. A fatal assertion leaves only this function, and the table goes on with the next
// case.
void CheckRun(const RunCase& c) {
  SCOPED_TRACE(c.what);
  Sandbox sb;
  sb.WriteEtc(kSettings, c.settings);
  sb.WriteEtc(kMainConf, c.main_in);
  sb.WriteEtc(kHttpConf, kEdgeHttpConf);
  sb.Stub("iniparse");
  RunResult r = sb.Run(kProgram);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sb.ReadEtc(kMainConf), c.main_out);
  // Checked in both directions: a file that a zero port should have left out fails the case just
  // as a missing one does.
  EXPECT_EQ(PathExists(sb.Etc(kIpv6)), !c.ipv6.empty());
  if (!c.ipv6.empty()) {
    EXPECT_EQ(sb.ReadEtc(kIpv6), c.ipv6);
  }
  EXPECT_EQ(PathExists(sb.Etc(kIpv6Https)), !c.ipv6_https.empty());
  if (!c.ipv6_https.empty()) {
    EXPECT_EQ(sb.ReadEtc(kIpv6Https), c.ipv6_https);
  }
  EXPECT_EQ(sb.ReadEtc(kRewrite), c.rewrite);
  EXPECT_EQ(sb.ReadEtc(kHttpConf), EdgeHttpConfWith(c.header));
  EXPECT_EQ(sb.Calls("iniparse"), c.iniparse);
}

// The edited line starts in the first column because the edit drops the indentation. The count is
// passed as text, so the largest 64-bit value is compared digit for digit. The searched line has
// to be in the fixture, since replace throws when find returns npos.
std::string WithWorkers(std::string_view n) {
  std::string out(kEdgeMainConf);
  std::string_view old = "\tworker_connections 768;";
  out.replace(out.find(old), old.size(), "worker_connections " + std::string(n) + ";");
  return out;
}

TEST(ZeqNginxCfg, SettingsTable) {
  if (!CanUseNamespaces()) GTEST_SKIP();
  // Only two lines of the HTTP region change. "listen 81;" in the first column and "#listen 8080;"
  // have no white space before the word, and the edit passes over both.
  const std::string http_only_8080 = [] {
    std::string out(kEdgeMainConf);
    // The count is the length of the searched text: two tabs, "listen", a blank, "80", a blank and
    // "default_server;" make 2+6+1+2+1+15 = 27. It has to change along with that text, or the
    // line's end is cut or doubled.
    out.replace(out.find("\t\tlisten 80 default_server;"), 27, "\tlisten\t8080 default_server;");
    out.replace(out.find("\t\t# listen 8081 backlog=511;"), 28, "\t\t#\tlisten\t8080;");
    return out;
  }();
  // Both the IPv4 and the IPv6 listener move to the new port, and the mixed indentation of the
  // second becomes one tab. The first-column "listen 4443 ssl;" in the same region stays.
  const std::string https_only_8443 = [] {
    std::string out(kEdgeMainConf);
    out.replace(out.find("\t\tlisten 443 ssl default_server;"), 32,
                "\tlisten\t8443 ssl default_server;");
    out.replace(out.find("    \tlisten [::]:443 ssl;"), 25, "\tlisten\t[::]:8443 ssl;");
    return out;
  }();
  // The indented listen line would be edited inside a region, but without a marker comment no
  // region opens.
  const std::string no_markers = "events {\n\tworker_connections 768;\n}\nserver {\n\tlisten 80;\n}\n";
  std::string https_65535 = https_only_8443;
  // Ends because 65535 brings in no new 8443. "listen 4443 ssl;" does not contain the searched
  // digits and stays as it is.
  for (size_t at; (at = https_65535.find("8443")) != std::string::npos;) {
    https_65535.replace(at, 4, "65535");
  }
  // A port or connection count of 0 leaves its setting alone: no include file, no listen edit, no
  // iniparse call, and status 2 does not write 512 either. The redirect is the exception, as it
  // uses the HTTPS port even when that is 0. With a count of 1000, status 2 gives 512 and status 1
  // gives 1000.
  const RunCase cases[] = {
      RunCase("every field zero: only the rewrite file and the header change", "{}"),
      RunCase("all fields present, zero, false or empty",
              R"({"device_name":"","http_port":0,"https_port":0,"http_redirect":false,
                  "http_server_name":"","http_connections_status":2,"http_connections":0})"),
      RunCase("http port alone", R"({"http_port":8080})")
          .Main(http_only_8080)
          .Ipv6("listen [::]:8080 ipv6only=on;")
          .Iniparse({kIniparseCall8080}),
      RunCase("https port alone: no iniparse", R"({"https_port":8443})")
          .Main(https_only_8443)
          .Ipv6Https("listen [::]:8443 ssl ipv6only=on;"),
      RunCase("redirect with https port 0 names port 0", R"({"http_redirect":true})")
          .Rewrite("rewrite ^(.*)$ https://$host:0$1 permanent;"),
      RunCase("largest port", R"({"https_port":65535,"http_redirect":true})")
          .Main(https_65535)
          .Ipv6Https("listen [::]:65535 ssl ipv6only=on;")
          .Rewrite("rewrite ^(.*)$ https://$host:65535$1 permanent;"),
      RunCase("connections status 2 limits to 512",
              R"({"http_connections":1000,"http_connections_status":2})")
          .Main(WithWorkers("512")),
      RunCase("connections status 1 keeps the number",
              R"({"http_connections":1000,"http_connections_status":1})")
          .Main(WithWorkers("1000")),
      RunCase("largest connection count", R"({"http_connections":18446744073709551615})")
          .Main(WithWorkers("18446744073709551615")),
      RunCase("server name with quotes, dollar, backtick, blank",
              R"({"http_server_name":"My 'NAS' \"x\" $host `id` \\"})")
          .Header(R"(more_set_headers 'Server:My \'NAS\' "x" $host `id` \\';)"),
      RunCase("no markers: nothing edited, iniparse still runs",
              R"({"http_port":8080,"https_port":8443})")
          .Main(no_markers, no_markers)
          .Ipv6("listen [::]:8080 ipv6only=on;")
          .Ipv6Https("listen [::]:8443 ssl ipv6only=on;")
          .Iniparse({kIniparseCall8080}),
  };
  for (const RunCase& c : cases) CheckRun(c);
}

// The region rules of the listen edit, on small files (HTTP port 9).
TEST(ZeqNginxCfg, ListenRegions) {
  if (!CanUseNamespaces()) GTEST_SKIP();
  // In the second case the first two markers open and close a region and "#HTTPserver" opens
  // another. "# HTTP servers" is no marker, since "server" has to end there, so the region stays
  // open and listen 4 is edited as well. The fourth case shows that whatever precedes listen on
  // its line is replaced by one tab.
  struct Case {
    std::string what, in, out;
  } cases[] = {
      {"both marker lines belong to the region",
       " listen 1; # HTTP server\n listen 2;\n listen 3; #HTTP server\n listen 4;\n",
       "\tlisten\t9;\n\tlisten\t9;\n\tlisten\t9;\n listen 4;\n"},
      {"a region reopens after it closes; an unclosed one runs to the end",
       "#HTTP server\n listen 1;\n#HTTP server\n listen 2;\n#HTTPserver\n listen 3;\n"
       "# HTTP servers\n listen 4;\n",
       "#HTTP server\n\tlisten\t9;\n#HTTP server\n listen 2;\n#HTTPserver\n\tlisten\t9;\n"
       "# HTTP servers\n\tlisten\t9;\n"},
      {"case matters and HTTPS markers are not HTTP markers",
       "# http server\n listen 1;\n# HTTPS server\n listen 2;\n# HTTP Server\n listen 3;\n",
       "# http server\n listen 1;\n# HTTPS server\n listen 2;\n# HTTP Server\n listen 3;\n"},
      {"white space between the marker words may be any or none",
       "x #\t HTTP \t server {\n |\t| listen 1 ssl;\n",
       "x #\t HTTP \t server {\n\tlisten\t9 ssl;\n"},
      {"listen must be a whole word",
       "# HTTP server\n listener 1;\n xlisten 2;\n listen_x 3;\n listen\n",
       "# HTTP server\n listener 1;\n xlisten 2;\n listen_x 3;\n\tlisten\t9;\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sb;
    // No input line holds a 9, so a 9 in the result can only come from the edit.
    sb.WriteEtc(kSettings, R"({"http_port":9})");
    sb.WriteEtc(kMainConf, c.in);
    // May be empty but has to exist: a run without nginx-http.conf ends with a failure, as
    // FatalPaths shows.
    sb.WriteEtc(kHttpConf, "");
    sb.Stub("iniparse");
    RunResult r = sb.Run(kProgram);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sb.ReadEtc(kMainConf), c.out);
  }
}

// Runs the program on main with settings and returns main afterwards.
std::string EditedMain(std::string_view settings, std::string_view main) {
  Sandbox sb;
  sb.WriteEtc(kSettings, settings);
  sb.WriteEtc(kMainConf, main);
  sb.WriteEtc(kHttpConf, "");
  sb.Stub("iniparse");
  RunResult r = sb.Run(kProgram);
  // A non-fatal check, because the fatal assertions work only in functions returning void. After a
  // failed run the caller still gets the file and compares it.
  EXPECT_EQ(r.status, 0) << r.err;
  return sb.ReadEtc(kMainConf);
}

// One listen line of an HTTP region, edited for port 8080: only the port
// changes; the address keeps its host, parameters keep order and spelling.
TEST(ZeqNginxCfg, ListenDirectiveKeepsAddressAndParameters) {
  if (!CanUseNamespaces()) GTEST_SKIP();
  // The first text is the line before, the second after. A bare number is taken as the port, and
  // in host:port only the part after the last colon changes. Indentation and the gap after listen
  // become one tab each, and text after the semicolon goes: "*:80 reuseport  backlog=511 ; #
  // tuned" keeps its double blank but loses "# tuned".
  const std::pair<std::string, std::string> cases[] = {
      {"\t\tlisten 80 default_server;", "\tlisten\t8080 default_server;"},
      {"\t\tlisten [::]:80 default_server;", "\tlisten\t[::]:8080 default_server;"},
      {"\t\tlisten 443 ssl default_server;", "\tlisten\t8443 ssl default_server;"},
      {"    listen 443 ssl http2;", "\tlisten\t8443 ssl http2;"},
      {"\tlisten 10.0.0.1:80;", "\tlisten\t10.0.0.1:8080;"},
      {"\tlisten *:80 reuseport  backlog=511 ; # tuned",
       "\tlisten\t*:8080 reuseport  backlog=511 ;"},
      {"\tlisten localhost:80;", "\tlisten\tlocalhost:8080;"},
      {"\tlisten [2001:db8::1]:80 ipv6only=on;", "\tlisten\t[2001:db8::1]:8080 ipv6only=on;"},
      // A host alone gains the port rather than losing the host.
      {"\tlisten 127.0.0.1;", "\tlisten\t127.0.0.1:8080;"},
      {"\tlisten [::1];", "\tlisten\t[::1]:8080;"},
      {"\tlisten localhost default_server;", "\tlisten\tlocalhost:8080 default_server;"},
      // No port to change.
      {"\tlisten unix:/run/nginx.sock;", "\tlisten unix:/run/nginx.sock;"},
      {"\tlisten unix:/run/nginx.sock default_server;",
       "\tlisten unix:/run/nginx.sock default_server;"},
      // Commented out: parameters dropped, still a comment.
      {"\t\t# listen 8081 backlog=511;", "\t\t#\tlisten\t8080;"},
      {"\t\t#listen 8081;", "\t\t#listen 8081;"},
      // Not in a recognised form: the bare directive, as before.
      {"\t\tlisten 80", "\tlisten\t8080;"},
      {"listen 80 ssl;", "listen 80 ssl;"},
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    // The settings and the marker have to name the same side. An HTTPS port does not edit lines
    // under an HTTP marker, so a mismatch would leave the line unchanged.
    std::string settings = line.find("443") != std::string::npos ? R"({"https_port":8443})"
                                                                  : R"({"http_port":8080})";
    // One marker is enough here: a region that is not closed runs to the end of the file.
    std::string marker = line.find("443") != std::string::npos ? "# HTTPS server" : "# HTTP server";
    EXPECT_EQ(EditedMain(settings, marker + "\n" + line + "\n"), marker + "\n" + want + "\n");
  }
}

// The limit edit touches only what nginx reads as the directive: a line
// whose first word is worker_connections, or else the first one commented
// out. Prose naming the directive is left alone.
TEST(ZeqNginxCfg, WorkerConnectionsOnlyWhereNginxReadsIt) {
  if (!CanUseNamespaces()) GTEST_SKIP();
  // Both comments contain the directive's name but start with another word, so they must survive
  // whether they stand before or after the events block.
  const std::string prose =
      "# Should be > worker_connections.\n"
      "# the worker_connections value times worker_processes\n";
  // A live line takes precedence: in the first case 768 becomes 9 and the commented 4096 stays.
  // With no live line only the first commented one is used, so 4096 gives way and the later "#
  // worker_connections 1;" stays. Two live lines are both edited, the last line's missing line
  // feed notwithstanding. In "events { worker_connections 768; }" the first word is events, so
  // nothing changes.
  const std::pair<std::string, std::string> cases[] = {
      {prose + "events {\n\tworker_connections 768;\n\t# worker_connections 4096;\n}\n",
       prose + "events {\nworker_connections 9;\n\t# worker_connections 4096;\n}\n"},
      {"events {\n    #worker_connections 4096;\n\t# worker_connections 1;\n}\n" + prose,
       "events {\nworker_connections 9;\n\t# worker_connections 1;\n}\n" + prose},
      {"events {\n  worker_connections\t768;\n}\nevents {\n worker_connections  1; # x\n}",
       "events {\nworker_connections 9;\n}\nevents {\nworker_connections 9;\n}"},
      {"events {\n\tworker_connections_per_core 2;\n\t#worker_connections_x 1;\n}\n" + prose,
       "events {\n\tworker_connections_per_core 2;\n\t#worker_connections_x 1;\n}\n" + prose},
      {"events { worker_connections 768; }\n", "events { worker_connections 768; }\n"},
      {"", ""},
      {"worker_connections;", "worker_connections 9;"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    // Only the connection count is set, so no listen edit can touch the file, and with no status
    // given the 9 is written as it stands.
    EXPECT_EQ(EditedMain(R"({"http_connections":9})", in), want);
  }
}

TEST(ZeqNginxCfg, IniparseOutcomeIgnored) {
  if (!CanUseNamespaces()) GTEST_SKIP();
  {
    Appliance a(R"({"http_port":8080})");
    // Replaces the stub that Appliance installed with one that complains and fails. The run still
    // has to end with 0, and the call still has to be on record.
    a.sb.Stub("iniparse", "echo 'iniparse: cannot lock' >&2; exit 3");
    RunResult r = a.sb.Run(kProgram);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(a.sb.Calls("iniparse"), std::vector<std::string>{kIniparseCall8080});
    EXPECT_EQ(a.sb.ReadEtc(kRewrite), "");
  }
  {
    // A plain Sandbox, since Appliance would install the stub.
    Sandbox sb;  // no iniparse anywhere on the search path
    sb.WriteEtc(kSettings, R"({"http_port":8080})");
    sb.WriteEtc(kMainConf, kEdgeMainConf);
    sb.WriteEtc(kHttpConf, kEdgeHttpConf);
    RunResult r = sb.Run(kProgram);
    EXPECT_EQ(r.status, 0) << r.err;
    // Compared whole: the echo of the command that could not run is the only output, and no fatal
    // line follows it.
    EXPECT_EQ(r.err, "[DEBUG iniparse -a -f /etc/ch.ini -s web -k local_port -v 8080]\n");
    EXPECT_EQ(sb.ReadEtc(kHttpConf), EdgeHttpConfWith(kDefaultHeader));
  }
}

// Every fatal path: its text, what the command runner echoed before it, and
// which files the earlier steps had already written.
TEST(ZeqNginxCfg, FatalPaths) {
  if (!CanUseNamespaces()) GTEST_SKIP();
  // The paths in the messages also show the order of steps. Without /etc/nginx, a set HTTP port
  // fails at nginx-ipv6.conf, so that file is written before nginx.conf is edited; with no ports
  // the first file to fail is the rewrite file. The syntax case has 13 bytes of JSON, and the
  // error is reported at byte 14, where the value should begin.
  struct Case {
    std::string what;
    std::string settings;  // "" = no settings document
    bool main_conf = true;
    // Matters only when both configuration files are left out, because writing either of them into
    // nginx/ brings the directory along.
    bool nginx_dir = true;
    bool http_conf = true;
    // The command expected between "[DEBUG " and "]" ahead of the fatal line. Empty means that the
    // fatal line is the first output.
    std::string echo;
    // The fatal message without its timestamp. For a failed edit it spans two lines, as sed's own
    // message ends in a line feed and the exit status comes after it.
    std::string text;
  } cases[] = {
      {"no settings document", "", true, true, true, "",
       "open /etc/xol/config/routine.json: no such file or directory"},
      {"json syntax", R"({"http_port":)", true, true, true, "", "json: syntax error at byte 14"},
      {"port above 65535", R"({"http_port":65536})", true, true, true, "",
       R"(json: field "http_port": want an unsigned 16-bit integer)"},
      {"negative connections", R"({"http_connections":-1})", true, true, true, "",
       R"(json: field "http_connections": want an unsigned 64-bit integer)"},
      {"status above 255", R"({"http_connections_status":256})", true, true, true, "",
       R"(json: field "http_connections_status": want an unsigned 8-bit integer)"},
      {"unused text field of the wrong type", R"({"ipv6_gateway":6})", true, true, true, "",
       R"(json: field "ipv6_gateway": want a string)"},
      {"unused flag of the wrong type", R"({"release_default_port":1})", true, true, true, "",
       R"(json: field "release_default_port": want a boolean)"},
      {"line feed in the server name", R"({"http_port":8080,"http_server_name":"x';\nevil"})",
       true, true, true, "", "http_server_name must not hold a control character"},
      {"delete character in the server name", "{\"http_server_name\":\"x\x7f\"}", true, true, true,
       "", "http_server_name must not hold a control character"},
      {"missing /etc/nginx, http port", R"({"http_port":8080})", false, false, false, "",
       "open /etc/nginx/nginx-ipv6.conf.config_tmp: no such file or directory"},
      {"missing /etc/nginx, no ports", "{}", false, false, false, "",
       "open /etc/nginx/nginx-http-rewrite.conf.config_tmp: no such file or directory"},
      {"missing nginx.conf, http edit", R"({"http_port":8080})", false, true, true,
       SedEcho(zeqcfg::ListenScript(zeqcfg::kHttpMarker, 8080)),
       "sed: can't read /etc/nginx/nginx.conf: No such file or directory\n: exit status 2"},
      {"missing nginx.conf, https edit", R"({"https_port":8443})", false, true, true,
       SedEcho(zeqcfg::ListenScript(zeqcfg::kHttpsMarker, 8443)),
       "sed: can't read /etc/nginx/nginx.conf: No such file or directory\n: exit status 2"},
      {"missing nginx.conf, connection limit", R"({"http_connections":5})", false, true, true,
       SedEcho(zeqcfg::WorkerConnectionsScript(5)),
       "sed: can't read /etc/nginx/nginx.conf: No such file or directory\n: exit status 2"},
      {"missing nginx-http.conf", "{}", true, true, false, "",
       "open /etc/nginx/nginx-http.conf: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sb;
    if (!c.settings.empty()) sb.WriteEtc(kSettings, c.settings);
    if (c.main_conf) sb.WriteEtc(kMainConf, kEdgeMainConf);
    if (c.http_conf) sb.WriteEtc(kHttpConf, kEdgeHttpConf);
    // The content plays no part in these runs. The file is there so that the directory exists even
    // in a case that omits nginx.conf or nginx-http.conf.
    if (c.nginx_dir) sb.WriteEtc("nginx/mime.types", "types {}");
    sb.Stub("iniparse");
    RunResult r = sb.Run(kProgram);
    EXPECT_EQ(r.status, 1);
    std::string echo = c.echo.empty() ? "" : "[DEBUG " + c.echo + "]\n";
    // Fatal, because the substr below throws when the output is shorter than the expected echo.
    ASSERT_TRUE(r.err.starts_with(echo)) << r.err;
    EXPECT_TRUE(IsFatalLine(r.err.substr(echo.size()), c.text)) << r.err;
    // A failed run changes nothing: no include file written before the
    // failing step is left behind.
    for (std::string_view rel : {kIpv6, kIpv6Https, kRewrite}) {
      EXPECT_FALSE(PathExists(sb.Etc(rel))) << rel;
    }
    // A case that left the file out has no old text to compare with.
    if (c.main_conf) {
      EXPECT_EQ(sb.ReadEtc(kMainConf), kEdgeMainConf);
    }
    if (c.http_conf) {
      EXPECT_EQ(sb.ReadEtc(kHttpConf), kEdgeHttpConf);
    }
    // Holds for the cases that set http_port too: a failed run must not record a port in ch.ini
    // that nginx was not given.
    EXPECT_TRUE(sb.Calls("iniparse").empty());
  }
}

// Permission bits do not stop root, so sed's "Permission denied" can only be reached by a run as
// an ordinary user. That user needs a writable include file and a writable nginx directory, or the
// run would already end at the step before the edit.
TEST(ZeqNginxCfg, UnreadableMainConf) {
  if (!CanUseNamespaces()) GTEST_SKIP();
  Appliance a(R"({"http_port":8080})");
  ::chmod(a.sb.Etc(kMainConf).c_str(), 0600);
  a.sb.WriteEtc(kIpv6, "", 0666);  // the run before it may write
  ::chmod(a.sb.Etc("nginx").c_str(), 0777);
  RunResult r = a.sb.Run(kProgram, {.as_nobody = true});
  EXPECT_EQ(r.status, 1);
  std::string echo =
      "[DEBUG " + SedEcho(zeqcfg::ListenScript(zeqcfg::kHttpMarker, 8080)) + "]\n";
  ASSERT_TRUE(r.err.starts_with(echo)) << r.err;
  EXPECT_TRUE(IsFatalLine(
      r.err.substr(echo.size()),
      "sed: can't read /etc/nginx/nginx.conf: Permission denied\n: exit status 2"))
      << r.err;
  // Differs from the runs in FatalPaths, which leave no include file behind: in this run the file
  // written before the failing edit keeps its new text.
  EXPECT_EQ(a.sb.ReadEtc(kIpv6), "listen [::]:8080 ipv6only=on;");
  // nginx.conf has mode 0600 by now, but the test reads it as its owner.
  EXPECT_EQ(a.sb.ReadEtc(kMainConf), kEdgeMainConf);
  EXPECT_TRUE(a.sb.Calls("iniparse").empty());
}

// ---- Judged by nginx itself ----

constexpr std::string_view kNginx = "/usr/sbin/nginx";
constexpr std::string_view kCurl = "/usr/bin/curl";

// A deployable appliance configuration in the distribution's layout: one
// worker_connections line, so the limit edit leaves a valid file.
constexpr std::string_view kDeployMainConf =
    "user www-data;\n"
    "worker_processes auto;\n"
    "pid /run/nginx.pid;\n"
    "error_log /var/log/nginx/error.log;\n"
    "include /etc/nginx/modules-enabled/*.conf;\n"
    "\n"
    "events {\n"
    "\tworker_connections 768;\n"
    "\t# multi_accept on;\n"
    "}\n"
    "\n"
    "http {\n"
    "\tsendfile on;\n"
    "\ttypes_hash_max_size 2048;\n"
    "\tinclude /etc/nginx/mime.types;\n"
    "\tdefault_type application/octet-stream;\n"
    "\taccess_log /var/log/nginx/access.log;\n"
    "\tinclude /etc/nginx/conf.d/*.conf;\n"
    "\tinclude /etc/nginx/nginx-http.conf;\n"
    "\n"
    "\t# HTTP server\n"
    "\tserver {\n"
    "\t\tlisten 80 default_server;\n"
    "\t\tinclude /etc/nginx/nginx-ipv6.conf;\n"
    "\t\tinclude /etc/nginx/nginx-http-rewrite.conf;\n"
    "\t\t#listen 8080;\n"
    "\t\t# listen 8081 backlog=511;\n"
    "\t\troot /var/www/html;\n"
    "\t\tserver_name _;\n"
    "\t}\n"
    "\t# HTTP server\n"
    "\n"
    "\t# HTTPS server\n"
    "\tserver {\n"
    "\t\tlisten 443 ssl default_server;\n"
    "\t\tinclude /etc/nginx/nginx-ipv6-https.conf;\n"
    "listen 4443 ssl;\n"
    "\t\tssl_certificate /etc/nginx/ssl/server.crt;\n"
    "\t\tssl_certificate_key /etc/nginx/ssl/server.key;\n"
    "\t\troot /var/www/html;\n"
    "\t\tserver_name _;\n"
    "\t}\n"
    "\t# HTTPS server\n"
    "}\n";

// more_set_headers comes from the headers-more module and is unknown to nginx itself, so a
// configuration including this text also has to load that module. The Server line starts in the
// first column, where the edit looks for it.
constexpr std::string_view kDeployHttpConf =
    "server_tokens off;\n"
    "more_set_headers 'Server:nginx/$nginx_version';\n"
    "more_set_headers 'X-Content-Type-Options: nosniff';\n"
    "client_max_body_size 0;\n";

// Returns the first of the two install paths that exists, or an empty string. Callers treat the
// empty string as a failure and do not skip, since without the module nginx would reject the
// header file whatever the program wrote.
std::string HeadersMoreModule() {
  for (const char* path : {"/usr/lib/nginx/modules/ngx_http_headers_more_filter_module.so",
                           "/usr/share/nginx/modules/ngx_http_headers_more_filter_module.so"}) {
    if (PathExists(path)) return path;
  }
  return "";
}

// Temporary-file directories inside dir, so nginx touches nothing outside.
std::string TempPaths(const ScratchDir& dir) {
  // The lines, such as "proxy_temp_path DIR/proxy;" with DIR for the scratch directory, are valid
  // in the http block, so the text has to be included or pasted there.
  std::string out;
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    out += std::string(kind) + "_temp_path " + (dir / kind) + ";\n";
  }
  return out;
}

// Runs nginx to its end, with args such as "-t" and "-q" placed last. -c and -p replace the
// built-in configuration path and prefix, and -e the built-in error log, which nginx would
// otherwise open before it has read an error_log line.
RunResult Nginx(const ScratchDir& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {std::string(kNginx), "-c", dir / "nginx.conf", "-p",
                                   dir.Path() + "/", "-e", dir / "error.log"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunArgv(argv);
}

// Runs the program on the deployable files, as shipped, with the given
// settings.
void Configure(const Sandbox& sb, std::string_view settings) {
  // Assertions in here leave only this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE. Otherwise a failed run would go on to be judged by nginx.
  sb.WriteEtc(kSettings, settings);
  sb.WriteEtc(kMainConf, kDeployMainConf);
  sb.WriteEtc(kHttpConf, kDeployHttpConf);
  // The include files exist beforehand because nginx refuses an include of a missing file, and a
  // run with port 0 does not write them. After settings of "{}" nginx therefore still finds these
  // two texts.
  sb.WriteEtc(kIpv6, "listen [::]:80 ipv6only=on;");
  sb.WriteEtc(kIpv6Https, "listen [::]:443 ssl ipv6only=on;");
  sb.WriteEtc(kRewrite, "");
  sb.Stub("iniparse");
  RunResult r = sb.Run(kProgram);
  ASSERT_EQ(r.status, 0) << r.err;
}

// Builds the rest of the tree the produced nginx.conf includes, with every
// absolute path moved into the sandbox or the scratch directory.
void CompleteTree(const Sandbox& sb, const ScratchDir& dir, const std::string& module) {
  // Has to follow the run whose result is to be judged, because it copies nginx.conf as it stands
  // at the time of the call. It can be called again after a later run and then replaces the
  // earlier copy.
  sb.WriteEtc("nginx/mime.types", "types {\n\ttext/html html;\n}\n");
  // Picked up by the conf.d include inside the http block, where the temporary-path directives
  // belong.
  sb.WriteEtc("nginx/conf.d/scratch.conf", TempPaths(dir));
  // Picked up by the include at the top of the main file: load_module is valid only in the main
  // context and has to come before the events block.
  sb.WriteEtc("nginx/modules-enabled/50-mod-http-headers-more-filter.conf",
              "load_module " + module + ";\n");
  sb.MakeEtcDir("nginx/ssl");
  // An HTTPS listener needs a certificate and a key, or nginx rejects the configuration. -nodes
  // leaves the key without a passphrase, which nginx would otherwise ask for.
  RunResult key = RunArgv({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=zeq-test",
                           "-days", "1", "-keyout", sb.Etc("nginx/ssl/server.key"), "-out",
                           sb.Etc("nginx/ssl/server.crt")});
  ASSERT_EQ(key.status, 0) << key.err;
  // The moved paths go only into the copy in the scratch directory. The sandbox's nginx.conf stays
  // exactly as the program wrote it, so tests can still compare it.
  std::string main = sb.ReadEtc(kMainConf);
  main = ReplaceAll(main, "/etc/nginx/", sb.Etc("nginx/"));
  main = ReplaceAll(main, "/run/nginx.pid", dir / "nginx.pid");
  main = ReplaceAll(main, "/var/log/nginx/", dir.Path() + "/");
  WriteText(dir / "nginx.conf", main);
}

TEST(ZeqNginxCfgPeer, NginxAcceptsTheResult) {
  if (!CanUseNamespaces()) GTEST_SKIP();
  std::string module = HeadersMoreModule();
  ASSERT_FALSE(module.empty()) << "headers-more module not installed";
  // The first name holds a single quote, a backslash, double quotes, a semicolon and braces, so
  // nginx accepts the file only if the name stays inside its quoted string. The second settings
  // leave the ports alone and check the limit of 512 together with the listeners that were there
  // before.
  for (std::string_view settings :
       {R"({"http_port":8080,"https_port":8443,"http_redirect":true,
            "http_server_name":"Ze'q\\box \"NAS\"; } x {","http_connections":2048})",
        R"({"http_connections":1000,"http_connections_status":2})"}) {
    SCOPED_TRACE(settings);
    Sandbox sb;
    ScratchDir dir;
    ASSERT_NO_FATAL_FAILURE(Configure(sb, settings));
    ASSERT_NO_FATAL_FAILURE(CompleteTree(sb, dir, module));
    // -q holds back messages other than errors, so what is printed on failure is the reason for
    // it.
    RunResult t = Nginx(dir, {"-t", "-q"});
    EXPECT_EQ(t.status, 0) << t.err << sb.ReadEtc(kMainConf) << sb.ReadEtc(kHttpConf);
  }
}

// A main configuration shaped like the distribution's: prose comments
// naming worker_connections, a commented-out directive beside the active
// one, IPv4 and IPv6 default_server listeners, and ssl http2 listeners.
constexpr std::string_view kRealWorldMainConf =
    "user www-data;\n"
    "worker_processes auto;\n"
    "pid /run/nginx.pid;\n"
    "error_log /var/log/nginx/error.log;\n"
    "include /etc/nginx/modules-enabled/*.conf;\n"
    "# Should be > worker_connections.\n"
    "worker_rlimit_nofile 4096;\n"
    "\n"
    "events {\n"
    "\t# the worker_connections limit counts all connections, not only clients\n"
    "\tworker_connections 768;\n"
    "\t# worker_connections 4096;\n"
    "\t# multi_accept on;\n"
    "}\n"
    "\n"
    "http {\n"
    "\tsendfile on;\n"
    "\ttcp_nopush on;\n"
    "\ttypes_hash_max_size 2048;\n"
    "\tinclude /etc/nginx/mime.types;\n"
    "\tdefault_type application/octet-stream;\n"
    "\taccess_log /var/log/nginx/access.log;\n"
    "\tinclude /etc/nginx/conf.d/*.conf;\n"
    "\tinclude /etc/nginx/nginx-http.conf;\n"
    "\n"
    "\t# HTTP server\n"
    "\tserver {\n"
    "\t\tlisten 80 default_server;\n"
    "\t\tlisten [::]:80 default_server;\n"
    "\t\t# listen 8081 backlog=511;\n"
    "\t\troot /var/www/html;\n"
    "\t\tserver_name _;\n"
    "\t\tinclude /etc/nginx/nginx-http-rewrite.conf;\n"
    "\t}\n"
    "\t# HTTP server\n"
    "\n"
    "\t# HTTPS server\n"
    "\tserver {\n"
    "\t\tlisten 443 ssl http2;\n"
    "\t\tlisten [::]:443 ssl http2;\n"
    "\t\tssl_certificate /etc/nginx/ssl/server.crt;\n"
    "\t\tssl_certificate_key /etc/nginx/ssl/server.key;\n"
    "\t\troot /var/www/html;\n"
    "\t\tserver_name _;\n"
    "\t}\n"
    "\t# HTTPS server\n"
    "}\n";

// nginx accepts the real-world file before and after, and the edit changed
// exactly the ports and the one active limit.
TEST(ZeqNginxCfgPeer, NginxAcceptsTheEditedRealWorldFile) {
  if (!CanUseNamespaces()) GTEST_SKIP();
  std::string module = HeadersMoreModule();
  ASSERT_FALSE(module.empty());
  for (std::string_view main : {kRealWorldMainConf, kDeployMainConf}) {
    Sandbox sb;
    ScratchDir dir;
    sb.WriteEtc(kMainConf, main);
    sb.WriteEtc(kHttpConf, kDeployHttpConf);
    // Used by kDeployMainConf only. The other file does not include the two IPv6 files, as it has
    // [::] listeners of its own.
    sb.WriteEtc(kIpv6, "listen [::]:80 ipv6only=on;");
    sb.WriteEtc(kIpv6Https, "listen [::]:443 ssl ipv6only=on;");
    sb.WriteEtc(kRewrite, "");
    sb.Stub("iniparse");
    ASSERT_NO_FATAL_FAILURE(CompleteTree(sb, dir, module));
    // The unedited tree has to pass first, so that a rejection after the run can be put down to
    // the edit.
    RunResult before = Nginx(dir, {"-t", "-q"});
    ASSERT_EQ(before.status, 0) << before.err;

    sb.WriteEtc(kSettings, R"({"http_port":8080,"https_port":8443,"http_connections":2048})");
    RunResult r = sb.Run(kProgram);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want(main);
    // Pairs of the line before and the line after. Some lines occur in only one of the two main
    // files, for example "listen [::]:80 default_server;" in the first and "listen 443 ssl
    // default_server;" in the second; a pair that is not found is passed over.
    for (auto [from, to] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"\tworker_connections 768;", "worker_connections 2048;"},
             {"\t\tlisten 80 default_server;", "\tlisten\t8080 default_server;"},
             {"\t\tlisten [::]:80 default_server;", "\tlisten\t[::]:8080 default_server;"},
             {"\t\t# listen 8081 backlog=511;", "\t\t#\tlisten\t8080;"},
             {"\t\tlisten 443 ssl http2;", "\tlisten\t8443 ssl http2;"},
             {"\t\tlisten [::]:443 ssl http2;", "\tlisten\t[::]:8443 ssl http2;"},
             {"\t\tlisten 443 ssl default_server;", "\tlisten\t8443 ssl default_server;"}}) {
      if (size_t at = want.find(from); at != std::string::npos) want.replace(at, from.size(), to);
    }
    // Compares the whole file, so a change to the prose comments, to the commented-out limit or to
    // the first-column "listen 4443 ssl;" would also fail.
    EXPECT_EQ(sb.ReadEtc(kMainConf), want);

    // Makes a new copy of the edited nginx.conf. Without it nginx would check the copy made before
    // the run once more, and the test could not fail here.
    ASSERT_NO_FATAL_FAILURE(CompleteTree(sb, dir, module));
    RunResult after = Nginx(dir, {"-t", "-q"});
    EXPECT_EQ(after.status, 0) << after.err << sb.ReadEtc(kMainConf);
  }
}

// The reason for escaping: the name written character for character ends
// the quoted string, and nginx refuses (or, worse, obeys) what follows.
TEST(ZeqNginxCfgPeer, UnescapedNameBreaksTheConfiguration) {
  if (!CanUseNamespaces()) GTEST_SKIP();
  std::string module = HeadersMoreModule();
  ASSERT_FALSE(module.empty());
  Sandbox sb;
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(Configure(sb, "{}"));
  ASSERT_NO_FATAL_FAILURE(CompleteTree(sb, dir, module));
  // Shows that the tree is accepted with the program's own header line, so the rejection below can
  // only come from the line that replaces it.
  ASSERT_EQ(Nginx(dir, {"-t", "-q"}).status, 0);
  // The quote after Ze ends the string and q follows at once, where nginx wants white space or a
  // semicolon. The copied main file includes this file by its path in the sandbox, so the tree
  // need not be completed again.
  sb.WriteEtc(kHttpConf, "more_set_headers 'Server:Ze'q';\n");
  EXPECT_NE(Nginx(dir, {"-t", "-q"}).status, 0);
}

// nginx in the foreground, as this process's own child, from a scratch main
// file on two loopback ports: the first includes the redirect file, the
// second answers 200. Stopped and reaped when the object goes, whatever the
// test's assertions did.
class LiveNginx {
 public:
  // Writes the main file and then starts nginx, in that order because nginx reads the file at
  // once. A failed start does not throw: the caller has to check StartError before it sends
  // requests. dir is kept by reference and has to outlive the object.
  LiveNginx(const Sandbox& sb, const ScratchDir& dir, const std::string& module)
      : dir_(dir), redirecting_(FreePort()), plain_(FreePort()) {
    // The header file is included at http level and so applies to both servers, while the rewrite
    // file is included by the first server only. "daemon off" keeps nginx in the spawned process;
    // otherwise that process would exit after a fork and pid_ would name nothing to stop.
    std::string conf = "load_module " + module + ";\n" +
                       "pid " + (dir / "nginx.pid") + ";\n" +
                       "error_log " + (dir / "error.log") + ";\n" +
                       "daemon off;\n"
                       "worker_processes 1;\n"
                       "events { worker_connections 64; }\n"
                       "http {\n" +
                       "access_log " + (dir / "access.log") + ";\n" + TempPaths(dir) +
                       "include " + sb.Etc(kHttpConf) + ";\n" +
                       "server {\n"
                       "  listen 127.0.0.1:" + std::to_string(redirecting_) + ";\n" +
                       "  include " + sb.Etc(kRewrite) + ";\n" +
                       "  location / { return 200 \"ok\\n\"; }\n"
                       "}\n"
                       "server {\n"
                       "  listen 127.0.0.1:" + std::to_string(plain_) + ";\n" +
                       "  location / { return 200 \"ok\\n\"; }\n"
                       "}\n"
                       "}\n";
    WriteText(dir / "nginx.conf", conf);
    Spawn();
  }
  ~LiveNginx() { Stop(); }
  // A copy would signal and reap the same process a second time.
  LiveNginx(const LiveNginx&) = delete;
  LiveNginx& operator=(const LiveNginx&) = delete;

  // Empty once nginx accepts connections; otherwise why it does not.
  const std::string& StartError() const { return start_error_; }
  // The server on this port includes the rewrite file, but it redirects only if the settings asked
  // for it. With an empty rewrite file it answers 200 like the other one.
  int RedirectingPort() const { return redirecting_; }
  int PlainPort() const { return plain_; }

 private:
  // Starts nginx and waits until it listens. On failure start_error_ is set, and pid_ stays valid
  // only while there is a process left to stop.
  void Spawn() {
    // Standard error goes to a file and not to a pipe, so nginx cannot block on it and the text
    // can be read after an early end.
    std::string stderr_path = dir_ / "stderr";
    std::vector<std::string> argv = {std::string(kNginx), "-c", dir_ / "nginx.conf", "-p",
                                     dir_.Path() + "/", "-e", dir_ / "error.log"};
    // Holds pointers into the strings of argv, as posix_spawn wants a null-terminated array of
    // char*. argv must therefore not change until the call below has returned.
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number, and the pid variable is unspecified after a failure.
    // Setting it back to -1 keeps Stop from signalling an unrelated process.
    if (err != 0) {
      pid_ = -1;
      start_error_ = "spawn failed";
      return;
    }
    WaitUntilListening(stderr_path);
  }

  // Tries up to 500 times with 10 ms between tries, so nginx has about 5 seconds to start, plus
  // the time the probes take.
  void WaitUntilListening(const std::string& stderr_path) {
    for (int i = 0; i < 500; ++i) {
      int status;
      // With WNOHANG the result is 0 while nginx runs and pid_ once it has ended. In the second
      // case it is reaped by this call, so pid_ is cleared: the number may be given to another
      // process.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        start_error_ = "nginx ended: " + ReadText(stderr_path);
        return;
      }
      // Both ports have to accept, or a test could ask a server that is not up yet.
      if (Accepts(plain_) && Accepts(redirecting_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // pid_ is kept here, because the process still runs and the destructor has to stop it.
    start_error_ = "nginx does not listen";
  }

  void Stop() {
    // Covers a failed or already reaped start. It also keeps kill from getting 0 or -1, which
    // would address a whole process group or every process that may be signalled.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);  // fast shutdown, as "nginx -s stop" asks
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // A reference, so the directory has to be declared before the LiveNginx object. It then goes
  // last, after nginx has been stopped.
  const ScratchDir& dir_;
  int redirecting_;
  int plain_;
  // -1 means that there is no child to signal or reap.
  pid_t pid_ = -1;
  std::string start_error_;
};

struct Response {
  // Stays 0 when no status line could be read, which matches no status a test expects.
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
};

// curl writes the headers to standard output and the body to /dev/null, so the output holds
// headers alone. It is not told to follow redirects, so a 301 comes back as itself. A header that
// occurs twice keeps its last value.
Response Get(int port, std::string_view path) {
  std::string url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  RunResult r = RunArgv({std::string(kCurl), "-sS", "--max-time", "10", "-o", "/dev/null", "-D",
                         "-", url});
  EXPECT_EQ(r.status, 0) << r.err;
  Response resp;
  std::istringstream in(r.out);
  std::string line;
  // The first line, for example "HTTP/1.1 301 Moved Permanently", is split at blanks: the first
  // word goes to version and 301 to status.
  if (std::getline(in, line)) {
    std::istringstream status_line(line);
    std::string version;
    status_line >> version >> resp.status;
  }
  while (std::getline(in, line)) {
    // Header lines end in CR LF, and getline takes away only the LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    // Drops the blanks after the colon. A header without a value gives npos and is stored as an
    // empty string, as substr would throw on npos.
    size_t value = line.find_first_not_of(' ', colon + 1);
    resp.headers[name] = value == std::string::npos ? "" : line.substr(value);
  }
  return resp;
}

// nginx -v prints to standard error, which is why r.err is read. The result starts with "nginx/";
// if the expected prefix is missing it is empty, and the caller's check of that start fails.
std::string NginxVersion() {
  RunResult r = RunArgv({std::string(kNginx), "-v"});
  std::string_view prefix = "nginx version: ";
  if (!r.err.starts_with(prefix)) return "";
  std::string v = r.err.substr(prefix.size());
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

TEST(ZeqNginxCfgPeer, LiveServerSendsHeaderAndRedirect) {
  if (!CanUseNamespaces()) GTEST_SKIP();
  std::string module = HeadersMoreModule();
  ASSERT_FALSE(module.empty());
  {
    Sandbox sb;
    ScratchDir dir;
    ASSERT_NO_FATAL_FAILURE(Configure(
        sb, R"({"https_port":8443,"http_redirect":true,"http_server_name":"Ze'q\\box \"NAS\"; $host"})"));
    // Declared after the sandbox and the scratch directory, so it is destroyed first and nginx has
    // ended before its files are removed.
    LiveNginx nginx(sb, dir, module);
    ASSERT_EQ(nginx.StartError(), "");
    // nginx expands the variable reference, as it does in the default name.
    const std::string name = R"(Ze'q\box "NAS"; 127.0.0.1)";
    Response redirected = Get(nginx.RedirectingPort(), "/share/a.txt");
    EXPECT_EQ(redirected.status, 301);
    // The pattern captures the whole path, so $1 is "/share/a.txt" and is put after ":8443". $host
    // carries no port, so the loopback port of the request does not turn up in the target.
    EXPECT_EQ(redirected.headers["location"], "https://127.0.0.1:8443/share/a.txt");
    // Checked on the redirect too, as the header has to be set on answers other than 200. The JSON
    // name decodes to one backslash and plain quotes, and the escapes written to the file are gone
    // again once nginx has read it.
    EXPECT_EQ(redirected.headers["server"], name);
    // This server does not include the rewrite file, so it answers 200 itself; the header still
    // reaches it from the http level.
    Response plain = Get(nginx.PlainPort(), "/");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.headers["server"], name);
  }
  {
    Sandbox sb;
    ScratchDir dir;
    ASSERT_NO_FATAL_FAILURE(Configure(sb, "{}"));
    LiveNginx nginx(sb, dir, module);
    ASSERT_EQ(nginx.StartError(), "");
    Response resp = Get(nginx.RedirectingPort(), "/share/a.txt");
    // Without http_redirect the rewrite file is empty, so the port that redirected above now
    // serves the request itself.
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.headers.count("location"), 0u);
    std::string version = NginxVersion();
    ASSERT_TRUE(version.starts_with("nginx/")) << version;
    // The file holds the text "nginx/$nginx_version", so equality with the version that nginx -v
    // reports shows that nginx expanded the variable.
    EXPECT_EQ(resp.headers["server"], version);
  }
}

// routine.json's keys and types as the web front-end settings document
// them, written out here rather than taken from the decoder, so that a
// misspelt key there fails.
const DocumentedKey kRoutineKeys[] = {
    {"device_name", JsonKind::kText},
    {"model_number", JsonKind::kText},
    {"ip", JsonKind::kText},
    {"http_port", JsonKind::kUnsigned16},
    {"https_port", JsonKind::kUnsigned16},
    {"http_redirect", JsonKind::kBoolean},
    {"release_default_port", JsonKind::kBoolean},
    {"http_server_name_status", JsonKind::kUnsigned8},
    {"http_server_name", JsonKind::kText},
    {"http_connections_status", JsonKind::kUnsigned8},
    {"http_connections", JsonKind::kUnsigned64},
    {"ipv4_gateway", JsonKind::kText},
    {"ipv6_gateway", JsonKind::kText},
};

// Calls the decoder without the sandbox, so it needs no namespace check. The table includes keys
// with no effect on nginx, such as ipv4_gateway, because a wrong type there refuses the whole
// document as well.
TEST(RoutineSettings, EveryKeyRefusesAWrongType) {
  ExpectWrongTypesRefused(kRoutineKeys, LoadedBy(&zeqcfg::LoadRoutineSetConf));
}

}  // namespace
}  // namespace zeq::testing
