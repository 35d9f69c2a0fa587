/*
 * Pins the exact form of both kinds of log line, the escapes of quoted text, and the write loop's
 * success and failure on real descriptors.
 */
#include "core/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

namespace zeq {
namespace {

TEST(Log, TimestampHasFixedWidthFields) {
  EXPECT_TRUE(std::regex_match(Timestamp(), std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")));
}

TEST(Log, DiagLineQuotesOnlyWhatNeedsIt) {
  std::string line = FormatDiag(Level::kWarn, "close file failed",
                                {{"err", "close /x: bad file descriptor"}, {"path", "/etc/a.ini"},
                                 {"buffer length", "12"}, {"v", ""}, {"q", "a\"b=c\n"}});
  // The prefix is cut by width, not by content, so the test holds even when the clock ticks
  // between the two calls.
  std::string tail = line.substr(Timestamp().size());
  EXPECT_EQ(tail,
            " WARN close file failed err=\"close /x: bad file descriptor\" path=/etc/a.ini "
            "\"buffer length\"=12 v=\"\" q=\"a\\\"b=c\\n\"\n");
}

TEST(Log, DebugIsBelowTheThreshold) {
  EXPECT_EQ(FormatDiag(Level::kDebug, "Start saving INI file", {{"path", "/x"}}), "");
  // Info is the threshold itself and must still be printed.
  EXPECT_NE(FormatDiag(Level::kInfo, "m", {}), "");
  EXPECT_NE(FormatDiag(Level::kError, "m", {}), "");
}

TEST(Log, QuoteEscapesControlAndInvalidBytesButKeepsUtf8) {
  EXPECT_EQ(Quote("a\tb\\"), "\"a\\tb\\\\\"");
  EXPECT_EQ(Quote(std::string("\x01\x7f\xff", 3)), "\"\\x01\\x7f\\xff\"");
  // Valid multi-byte characters pass through unescaped.
  EXPECT_EQ(Quote("机器"), "\"机器\"");
}

TEST(Log, WriteAllWritesEverythingOrSaysWhyNot) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // On Linux this fits a pipe's default 64 KiB buffer, so the write completes though nothing reads
  // until later.
  std::string text(10000, 'x');
  ASSERT_TRUE(WriteAll(fds[1], text));
  ::close(fds[1]);
  // The spare byte keeps the last read's size above 0, so the loop ends at the real end of the
  // pipe, and a surplus byte would show up in the comparison.
  std::string got(text.size() + 1, '\0');
  size_t have = 0;
  for (ssize_t n; (n = ::read(fds[0], got.data() + have, got.size() - have)) > 0;) {
    have += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  EXPECT_EQ(got.substr(0, have), text);

  // Linux fails each write to /dev/full with ENOSPC, which gives a write error without filling a
  // disk.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  Status st = WriteAll(full, "x");
  ::close(full);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "write fd " + std::to_string(full) + ": no space left on device");
  EXPECT_EQ(st.error().Errno(), ENOSPC);
}

TEST(LogDeathTest, FatalWritesOneTimestampedLineAndExitsOne) {
  // Fatal runs in a child process, so its exit does not end the test program; the pattern is
  // matched against the child's standard error.
  EXPECT_EXIT(Fatal(Error("write file failed")), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} write file failed\n$");
}

}  // namespace
}  // namespace zeq
