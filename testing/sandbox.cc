// Tests: testing/sandbox_test.cc
#include "testing/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/file.h"
#include "core/log.h"
#include "utils/utils_linux.h"

namespace zeq::testing {
namespace fs = std::filesystem;

// mkdtemp fills in the XXXXXX in place, so two tests never share a folder. It creates the folder
// with mode 0700; the wider mode set afterwards lets a child running as uid 65534 enter it.
ScratchDir::ScratchDir() {
  std::string tmpl = "/tmp/zeq-test-XXXXXX";
  char* made = mkdtemp(tmpl.data());
  if (made == nullptr) std::abort();
  path_ = made;
  ::chmod(path_.c_str(), 0755);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Tests make files read-only on purpose; permissions must not stop cleanup.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The chmod comes before the iterator steps into the folder, so a closed folder can still be
    // listed and emptied. Only folders matter, because removing a file needs write permission on
    // its parent. Symbolic links are skipped, since chmod follows them and would change a target
    // outside the scratch tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  fs::remove_all(path_, ec);
}

void WriteText(const std::string& path, std::string_view content, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  f.close();
  ::chmod(path.c_str(), mode);
}

// An unreadable file records a failure but does not stop the test; the caller goes on with
// whatever was read, normally an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << "cannot read " << path;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned char because a negative char would index before the table. For
  // example, 0xAF gives 10 and 15, hence "af".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  // The failure value has bits outside 07777, so it never equals a real file's masked mode.
  if (::stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

// The file must be aged before its state is recorded, or Unchanged would compare against the old
// time. Any later write then sets a current time, which differs from this long past one.
FileSnapshot::FileSnapshot(const std::string& path) : path_(path) {
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  content_ = ReadText(path);
  ::lstat(path.c_str(), &st_);
}

bool FileSnapshot::Unchanged() const {
  struct stat now;
  // A new inode reveals a file replaced by rename even when its bytes are the same, and the time
  // reveals a rewrite in place. The access time is left out, because reading the file may change
  // it.
  return ::lstat(path_.c_str(), &now) == 0 && now.st_ino == st_.st_ino &&
         now.st_mtim.tv_sec == st_.st_mtim.tv_sec && now.st_mtim.tv_nsec == st_.st_mtim.tv_nsec &&
         ReadText(path_) == content_;
}

// What the sanitizer runtimes print when they find a fault in a sanitized
// build; a program may exit 1 for its own reasons, so the text decides.
constexpr std::string_view kSanitizerReports[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                                  "runtime error: "};

RunResult RunArgv(const std::vector<std::string>& argv) {
  ProcessResult run = RunProcess(argv[0], argv, ChildEnvironment(), std::nullopt);
  RunResult result;
  result.out = std::move(run.output.out);
  result.err = std::move(run.output.err);
  for (std::string_view report : kSanitizerReports) {
    EXPECT_EQ(result.err.find(report), std::string::npos) << argv[0] << ":\n" << result.err;
  }
  // No error means status 0. The text "exit status 3" gives 3, and any other error text, such as
  // one for a program that could not start, gives plain 128.
  if (!run.run_error) {
    result.status = 0;
  } else {
    std::smatch m;
    const std::string& text = run.run_error->Text();
    static const std::regex exit_re("^exit status ([0-9]+)$");
    result.status = std::regex_match(text, m, exit_re) ? std::stoi(m[1]) : 128;
  }
  return result;
}

std::string BuiltProgram(std::string_view name) { return std::string(ZEQ_BIN_DIR) + "/" + std::string(name); }

bool CanUseNamespaces() {
  if (::geteuid() == 0) return true;
  ADD_FAILURE() << "program tests need root (mount namespaces); run the suite as root";
  return false;
}

Sandbox::Sandbox() {
  // These folders must exist before Run: etc, dbus and var-lib are sources of its bind mounts, and
  // var-lib/dbus is the mount point inside the second /var/lib. Stubs append to files in calls,
  // which the shell would not create a folder for.
  fs::create_directories(root_ / "etc");
  fs::create_directories(root_ / "dbus");
  fs::create_directories(root_ / "var-lib/dbus");
  fs::create_directories(root_ / "bin");
  fs::create_directories(root_ / "calls");
  // What the C library needs from /etc: the user database, name service
  // switch, time zone and loader cache.
  for (const char* name : {"passwd", "group", "nsswitch.conf", "localtime", "ld.so.cache"}) {
    std::error_code ec;
    // Errors are dropped because a host may lack some of these files. Links are copied as links.
    fs::copy(std::string("/etc/") + name, Etc(name), fs::copy_options::copy_symlinks, ec);
  }
}

void Sandbox::WriteEtc(std::string_view rel, std::string_view content, mode_t mode) const {
  WriteText(Etc(rel), content, mode);
}

void Sandbox::MakeEtcDir(std::string_view rel) const { fs::create_directories(Etc(rel)); }

std::string Sandbox::ReadEtc(std::string_view rel) const { return ReadText(Etc(rel)); }

void Sandbox::Stub(const std::string& name, std::string_view body) const {
  // The arguments are logged before body runs, so a body that exits or fails still leaves its
  // record. A call with -f and "a b" logs "[-f][a b]"; a call without arguments logs an empty
  // line, which Calls still counts.
  std::string script = "#!/bin/bash\n{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >> '" +
                       (root_ / ("calls/" + name)) + "'\n" + std::string(body) + "\n";
  WriteText(root_ / ("bin/" + name), script, 0755);
}

std::vector<std::string> Sandbox::Calls(const std::string& name) const {
  std::vector<std::string> calls;
  std::string path = root_ / ("calls/" + name);
  if (!PathExists(path)) return calls;
  std::istringstream in(ReadText(path));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

std::string Sandbox::ReachableCopy(std::string_view program) const {
  std::string copy = root_ / ("prog/" + std::string(program));
  std::error_code ec;
  fs::create_directories(root_ / "prog", ec);
  fs::copy_file(BuiltProgram(program), copy, fs::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << "cannot copy " << program << ": " << ec.message();
  ::chmod(copy.c_str(), 0755);
  return copy;
}

namespace {

// Removes from err the lines that, after their time, are kUnstagedWarning
// (whole: true) or begin with warning; returns how many.
int TakeWarnings(std::string& err, std::string_view warning, bool whole) {
  // Only the length, 19, is used; the time itself is not checked.
  constexpr size_t kTime = std::string_view("2026/05/01 13:45:07").size();
  int taken = 0;
  for (size_t at = 0; at < err.size();) {
    size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    // The rest keeps its newline, as kUnstagedWarning does, so whole lines compare equal. A line
    // no longer than the time gives an empty rest and stays.
    std::string_view rest =
        end - at > kTime ? std::string_view(err).substr(at + kTime, end - at - kTime) : "";
    if (whole ? rest == warning : rest.starts_with(warning)) {
      // After the erase the next line starts at the same position, so at must not move.
      err.erase(at, end - at);
      ++taken;
    } else {
      at = end;
    }
  }
  return taken;
}

}  // namespace

RunResult Sandbox::Run(std::string_view program, Options options) const {
  // These mounts run before /etc and /var/lib are covered, so a target below either would be
  // hidden; options.setup runs late enough for those.
  std::string binds;
  for (const auto& [host, target] : options.binds) {
    binds += "mount --bind '" + host + "' '" + target + "'\n";
  }
  std::string script =
      "set -e\n"
      // The programs make their staging folders in /run: on a private tmpfs
      // they, and all else a run leaves there, stay off the host, even when
      // a run is killed. sshd -t, a checker, insists on its
      // privilege-separation folder there.
      "mount -t tmpfs -o mode=0755 tmpfs /run\n"
      "mkdir -m 0755 /run/sshd\n" +
      binds +
      "mount --rbind \"$1\" /etc\n"
      // The host may have no /var/lib/dbus: the mount point is made on a
      // scratch /var/lib, so the host's file system stays as it is. It is
      // the sandbox's, kept from run to run: the programs keep their locks
      // and install journals there.
      "mount --bind \"$2/../var-lib\" /var/lib\n"
      "mount --bind \"$2\" /var/lib/dbus\n"
      "hostname \"$3\"\n" +
      options.setup + "\n"
      "in=$4\n"
      "cd \"$6\"\n"
      "out=$5\n"
      "shift 6\n"
      "if [ -n \"$out\" ]; then exec \"$@\" <\"$in\" >\"$out\"; fi\n"
      "exec \"$@\" <\"$in\"\n";
  // After "sandbox", which becomes $0, the six values are $1 to $6 of the script; shift 6 leaves
  // the command to exec. Wrappers added below nest in order: privileges drop only after the
  // mounts, and env -i comes last, so the program sees just PATH and options.env.
  std::vector<std::string> argv = {"/usr/bin/unshare", "--mount", "--uts",
                                   "--propagation",    "private", "--",
                                   "/bin/bash",        "-c",      script,
                                   "sandbox",          root_ / "etc", root_ / "dbus",
                                   std::string(kHostname),
                                   options.stdin_path.empty() ? "/dev/null" : options.stdin_path,
                                   options.stdout_path,
                                   options.workdir.empty() ? "/" : options.workdir};
  if (options.as_nobody) {
    argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                             "--clear-groups"});
  }
  if (options.kill_after_seconds > 0) {
    argv.insert(argv.end(), {"/usr/bin/timeout", "-s", "KILL",
                             std::to_string(options.kill_after_seconds)});
  }
  argv.insert(argv.end(), {"/usr/bin/env", "-i",
                           "PATH=" + (root_ / "bin") + ":/usr/sbin:/usr/bin:/sbin:/bin"});
  // Later assignments win, so an entry here may replace PATH.
  argv.insert(argv.end(), options.env.begin(), options.env.end());
  argv.push_back(options.as_nobody ? ReachableCopy(program) : BuiltProgram(program));
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  RunResult run = RunArgv(argv);
  run.unstaged_warnings = TakeWarnings(run.err, kUnstagedWarning, true);
  run.unchecked_warnings = TakeWarnings(run.err, kUncheckedWarning, false);
  return run;
}

// Only the returned string reaches the parent: an expectation that fails inside body is recorded
// in the child's memory and lost. The child leaves through _exit, so it does not run the
// destructors of objects it inherited, such as a caller's ScratchDir.
std::string InChild(const std::function<std::string()>& body, unsigned seconds) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(seconds);
    std::string answer = body();
    for (std::string_view left = answer; !left.empty();) {
      ssize_t n = ::write(fds[1], left.data(), left.size());
      if (n <= 0) break;
      left.remove_prefix(static_cast<size_t>(n));
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent's write end is closed by now, otherwise the read would never see the end. Reading
  // must precede waitpid, because a child with an answer larger than the pipe's buffer blocks
  // until someone reads.
  std::string answer;
  // A read error ends the answer where it stands.
  (void)ReadChunks(fds[0], "pipe", [&](std::string_view chunk) { answer += chunk; });
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return std::string(kTimedOut);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child died: " + answer;
  return answer;
}

std::string AsNobody(const std::function<std::string()>& body) {
  constexpr uid_t kNobody = 65534;
  constexpr unsigned kSeconds = 60;
  return InChild(
      [&]() -> std::string {
        // Groups go first and the user id last, since giving up root also gives up the right to
        // change the others.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0) {
          return "could not drop to uid 65534";
        }
        return body();
      },
      kSeconds);
}

bool IsFatalLine(std::string_view err, std::string_view text) {
  static const std::regex stamp("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  std::string s(err);
  std::smatch m;
  if (!std::regex_search(s, m, stamp)) return false;
  // Comparing all that follows the stamp also rejects a second line or a missing newline.
  return s.substr(m.length()) == std::string(text) + "\n";
}

}  // namespace zeq::testing
