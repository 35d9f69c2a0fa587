// Several processes replace one target at once, again and again, while a
// reader keeps reading it. Lock conflicts are expected; what must never
// happen is a read that is not one complete version, or a version in the
// target that its writer did not report as written.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "core/file.h"
#include "testing/sandbox.h"
#include "utils/config/config.h"

namespace zeq {
namespace {

constexpr int kWriters = 4;
constexpr int kRounds = 200;
constexpr int kMaxReads = 200000;
constexpr std::string_view kLockConflict = "lock file fd failed, resource temporarily unavailable";
const std::string kInitial = "initial version\n";

using Version = std::pair<int, int>;  // writer, sequence number

// A version's whole text: a header naming it, a body whose length depends
// on it, and a digest line over both.
std::string VersionText(int writer, int seq) {
  std::string text = "writer " + std::to_string(writer) + " seq " + std::to_string(seq) + "\n";
  int lines = 20 + (writer * 31 + seq * 17) % 400;
  for (int i = 0; i < lines; ++i) {
    text += std::to_string(writer) + "." + std::to_string(seq) + " line " + std::to_string(i) +
            " of the body\n";
  }
  return text + "md5 " + Md5Hex(text) + "\n";
}

// The version a read holds, or nullopt when it is not one complete version.
std::optional<Version> Identify(const std::string& text) {
  int writer, seq;
  if (std::sscanf(text.c_str(), "writer %d seq %d\n", &writer, &seq) != 2) return std::nullopt;
  if (text != VersionText(writer, seq)) return std::nullopt;
  return Version{writer, seq};
}

void WriteResult(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// A writer's report: one line per round, "ok SEQ" or "error TEXT".
[[noreturn]] void Writer(int id, const std::string& target, int start_fd, const std::string& out) {
  char c;
  (void)!::read(start_fd, &c, 1);  // returns when the parent opens the gate
  std::string report;
  for (int seq = 0; seq < kRounds; ++seq) {
    Status st = WriteFile(target, VersionText(id, seq), 0644);
    report += st ? "ok " + std::to_string(seq) + "\n" : "error " + st.error().Text() + "\n";
  }
  WriteResult(out, report);
  ::_exit(0);
}

// The reader's report: "reads N", then "seen W S" per distinct version and
// "bad SIZE" per read that was not a complete version.
[[noreturn]] void Reader(const std::string& target, int start_fd, int stop_fd,
                         const std::string& out) {
  char c;
  (void)!::read(start_fd, &c, 1);
  std::set<Version> seen;
  std::string bad;
  int reads = 0;
  pollfd stop = {stop_fd, POLLIN, 0};
  while (reads < kMaxReads && ::poll(&stop, 1, 0) == 0) {
    auto text = ReadFile(target);
    ++reads;
    if (!text) {
      bad += "bad " + text.error().Text() + "\n";
    } else if (*text != kInitial) {
      if (auto v = Identify(*text)) {
        seen.insert(*v);
      } else {
        bad += "bad " + std::to_string(text->size()) + "\n";
      }
    }
  }
  std::string report = "reads " + std::to_string(reads) + "\n" + bad;
  for (auto [w, s] : seen) report += "seen " + std::to_string(w) + " " + std::to_string(s) + "\n";
  WriteResult(out, report);
  ::_exit(0);
}

TEST(WriteFileStress, ConcurrentWritersAndAReader) {
  testing::ScratchDir dir;
  std::string target = dir / "target.conf";
  testing::WriteText(target, kInitial);
  int gate[2], stop[2];
  ASSERT_EQ(::pipe(gate), 0);
  ASSERT_EQ(::pipe(stop), 0);

  std::vector<pid_t> writers;
  for (int id = 0; id < kWriters; ++id) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);  // the gate opens when every write end is closed
      ::close(stop[1]);
      Writer(id, target, gate[0], dir / ("writer." + std::to_string(id)));
    }
    writers.push_back(pid);
  }
  pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    ::close(gate[1]);
    ::close(stop[1]);
    Reader(target, gate[0], stop[0], dir / "reader");
  }
  ::close(gate[0]);
  ::close(gate[1]);  // everyone starts now
  for (pid_t pid : writers) ::waitpid(pid, nullptr, 0);
  ::close(stop[1]);
  ::waitpid(reader, nullptr, 0);
  ::close(stop[0]);

  std::set<Version> written;
  int conflicts = 0;
  for (int id = 0; id < kWriters; ++id) {
    std::istringstream report(testing::ReadText(dir / ("writer." + std::to_string(id))));
    int rounds = 0;
    for (std::string line; std::getline(report, line); ++rounds) {
      if (line.starts_with("ok ")) {
        written.insert({id, std::stoi(line.substr(3))});
      } else {
        EXPECT_EQ(line, "error " + std::string(kLockConflict)) << "writer " << id;
        ++conflicts;
      }
    }
    EXPECT_EQ(rounds, kRounds) << "writer " << id << " did not finish";
  }
  EXPECT_FALSE(written.empty());

  std::istringstream report(testing::ReadText(dir / "reader"));
  std::string line;
  ASSERT_TRUE(std::getline(report, line));
  ASSERT_TRUE(line.starts_with("reads "));
  EXPECT_GT(std::stoi(line.substr(6)), 0);
  int seen = 0;
  while (std::getline(report, line)) {
    int w, s;
    if (std::sscanf(line.c_str(), "seen %d %d", &w, &s) == 2) {
      ++seen;
      EXPECT_TRUE(written.contains({w, s})) << "read a version its writer did not report: " << line;
    } else {
      ADD_FAILURE() << "read was not one complete version: " << line;
    }
  }

  auto last = Identify(testing::ReadText(target));
  ASSERT_TRUE(last.has_value()) << "final target is not one complete version";
  EXPECT_TRUE(written.contains(*last));
  std::printf("%zu versions written, %d lock conflicts, %d distinct versions read\n",
              written.size(), conflicts, seen);
}

}  // namespace
}  // namespace zeq
