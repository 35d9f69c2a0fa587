#include "core/log.h"

#include <gtest/gtest.h>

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
  std::string tail = line.substr(Timestamp().size());
  EXPECT_EQ(tail,
            " WARN close file failed err=\"close /x: bad file descriptor\" path=/etc/a.ini "
            "\"buffer length\"=12 v=\"\" q=\"a\\\"b=c\\n\"\n");
}

TEST(Log, DebugIsBelowTheThreshold) {
  EXPECT_EQ(FormatDiag(Level::kDebug, "Start saving INI file", {{"path", "/x"}}), "");
  EXPECT_NE(FormatDiag(Level::kInfo, "m", {}), "");
  EXPECT_NE(FormatDiag(Level::kError, "m", {}), "");
}

TEST(Log, QuoteEscapesControlAndInvalidBytesButKeepsUtf8) {
  EXPECT_EQ(Quote("a\tb\\"), "\"a\\tb\\\\\"");
  EXPECT_EQ(Quote(std::string("\x01\x7f\xff", 3)), "\"\\x01\\x7f\\xff\"");
  EXPECT_EQ(Quote("机器"), "\"机器\"");
}

TEST(LogDeathTest, FatalWritesOneTimestampedLineAndExitsOne) {
  EXPECT_EXIT(Fatal(Error("write file failed")), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} write file failed\n$");
}

}  // namespace
}  // namespace zeq
