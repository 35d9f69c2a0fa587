/*
 * Checks the texts that errors are built with and what can still be read through their causes. The
 * expected descriptions are the C library's English messages with the first letter lowered, so
 * these cases depend on its wording and on the locale.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zeq {
namespace {

TEST(Error, WrapJoinsContextAndCauseAndKeepsTheCause) {
  Error e = Error::Wrap("WriteConfig1", Error("it's not a file"));
  EXPECT_EQ(e.Text(), "WriteConfig1: it's not a file");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Text(), "it's not a file");
}

TEST(Error, WrapWithEmptyContextIsTheCauseAlone) {
  Error e = Error::Wrap("", Error("exit status 1"));
  EXPECT_EQ(e.Text(), "exit status 1");
  // Even an empty context adds a link: the text is unchanged, but the original error sits one step
  // down.
  ASSERT_NE(e.Cause(), nullptr);
}

TEST(Error, SystemErrorsReadOpPathDescription) {
  struct Case {
    int err;
    const char* text;
  };
  for (Case c : {Case{ENOENT, "open /x: no such file or directory"},
                 Case{EACCES, "open /x: permission denied"},
                 Case{EAGAIN, "open /x: resource temporarily unavailable"},
                 Case{EISDIR, "open /x: is a directory"}}) {
    EXPECT_EQ(Error::System("open", "/x", c.err).Text(), c.text);
  }
  // Both names travel as one path joined by a blank, so the text has the same form as other system
  // errors.
  EXPECT_EQ(Error::Rename("/a.tmp", "/a", EXDEV).Text(),
            "rename /a.tmp /a: invalid cross-device link");
}

TEST(Error, ErrnoSurvivesWrapping) {
  // Only the inner error holds ENOTDIR; the wrapper's own number is 0, so the lookup has to step
  // to the cause.
  Error e = Error::Wrap("ctx", Error::System("stat", "/x", ENOTDIR));
  EXPECT_EQ(e.Errno(), ENOTDIR);
  EXPECT_EQ(Error("plain").Errno(), 0);
}

// The class is the outermost one set, through wrapping, so that context
// added on the way out never hides where the error arose.
TEST(Error, ClassSurvivesWrappingAndTheOuterOneWins) {
  Error settings = Error::Classed(ErrorClass::kSettings, Error("json: syntax error"));
  EXPECT_EQ(Error("plain").Class(), ErrorClass::kSystem);
  EXPECT_EQ(settings.Class(), ErrorClass::kSettings);
  EXPECT_EQ(Error::Wrap("recover", settings).Class(), ErrorClass::kSettings);
  EXPECT_EQ(Error::Embed("x, ", settings).Class(), ErrorClass::kSettings);
  // The class is set after wrapping, on the outer link, so kBusy is met before the kSettings
  // beneath it.
  EXPECT_EQ(Error::Classed(ErrorClass::kBusy, Error::Wrap("lock", settings)).Class(),
            ErrorClass::kBusy);
  EXPECT_EQ(Error::Wrap("recover", settings).Text(), "recover: json: syntax error");
}

}  // namespace
}  // namespace zeq
