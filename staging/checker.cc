#include "staging/checker.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "staging/mounts.h"
#include "utils/utils_linux.h"

namespace zeq::staging {
namespace {

const std::vector<std::string> kEnvironment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
constexpr std::string_view kCutMarker = "[cut: the checker wrote more than 64 KiB]";

// Where checkers leave their side files: a pid file, logs, temp folders.
constexpr const char* kSideFolders[] = {"/run", "/var", "/tmp"};

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folders mounted below the side folders, parents first, leaving out
// the scratch folder and what lies in it.
std::vector<std::string> MountedBelow(std::vector<std::string> points, const std::string& scratch) {
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  std::vector<std::string> below;
  for (const std::string& point : points) {
    if (Within(point, scratch)) continue;
    for (const char* side : kSideFolders) {
      if (point != side && Within(point, side) && IsDir(point)) below.push_back(point);
    }
  }
  return below;
}

// A folder mounted below a side folder needs an overlay of its own, since
// the one above keeps it visible. One that cannot take an overlay (a file
// system an overlay cannot lie on) is made read-only here instead: nothing
// lands in it either.
Status CoverMounted(Scratch& scratch, const std::string& point, const std::string& upper) {
  Status covered = scratch.Cover(point, upper);
  if (covered) return {};
  if (::mount(nullptr, point.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0) {
    return {};
  }
  return covered;
}

// The checker's own view, in its own mount namespace: the side folders,
// and every folder mounted below them, covered by overlays on a tmpfs
// mounted on folder. Its side files land there and vanish with it.
Status PrivateView(const std::string& folder) {
  // Or the mounts would reach the namespaces this one was copied from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Fail(Error::System("mount", "/ private", errno));
  }
  auto points = MountPoints();
  if (!points) return Fail(points.error());
  auto scratch = Scratch::Mount(folder);
  if (!scratch) return Fail(scratch.error());
  int n = 0;
  for (const char* side : kSideFolders) {
    if (!IsDir(side)) continue;
    if (Status st = scratch->Cover(side, "side" + std::to_string(n++)); !st) return st;
  }
  for (const std::string& point : MountedBelow(*points, folder)) {
    if (Status st = CoverMounted(*scratch, point, "side" + std::to_string(n++)); !st) return st;
  }
  // A working folder below a side folder would still be the live one.
  if (::chdir("/") != 0) return Fail(Error::System("chdir", "/", errno));
  return {};
}

// The checker's message as it may reach a terminal or a log: control
// characters (but line feed and tab) escaped as \xNN, and a line saying so
// when the cap cut it.
std::string Message(const ProcessOutput& output) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : output.err) {
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
      text += "\\x";
      text += kHex[c >> 4];
      text += kHex[c & 15];
    } else {
      text += static_cast<char>(c);
    }
  }
  if (output.err_cut) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += kCutMarker;
    text += '\n';
  }
  return text;
}

}  // namespace

Verdict RunChecker(const std::vector<std::string>& argv, const std::string& folder,
                   std::chrono::milliseconds time) {
  const ProcessOptions options = {.deadline = std::chrono::steady_clock::now() + time,
                                  .own_pid_namespace = true,
                                  .setup = [&folder] { return PrivateView(folder); },
                                  .dies_with_parent = true,
                                  .discard_output = true,
                                  .output_cap = kMaxMessage};
  ProcessResult run = RunProcess(argv.front(), argv, kEnvironment, options);
  switch (run.end) {
    case ProcessEnd::kExited:
      return {.kind = run.run_error ? Verdict::Kind::kRejected : Verdict::Kind::kAccepted,
              .err = Message(run.output)};
    case ProcessEnd::kSignaled:
      return {.kind = Verdict::Kind::kRejected, .err = Message(run.output)};
    case ProcessEnd::kTimedOut:
      return {.kind = Verdict::Kind::kTimedOut, .err = Message(run.output)};
    case ProcessEnd::kNotStarted:
      return {.kind = Verdict::Kind::kNotRun, .err = run.run_error->Text()};
    case ProcessEnd::kFailed:
      break;
  }
  return {.kind = Verdict::Kind::kFailed, .err = run.run_error ? run.run_error->Text() : "failed"};
}

}  // namespace zeq::staging
