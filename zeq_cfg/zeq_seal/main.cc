// Tests: zeq_cfg/zeq_seal/zeq_seal_test.cc
//
// zeq_seal LABEL: seals the password given on standard input for this
// machine and the purpose LABEL, and prints the sealed value with a line
// feed. The password never travels as an argument, where every user of the
// machine could read it in the process list.
//
// One line feed (or carriage return and line feed) ending the input is the
// end of the line, not part of the password, so `echo pw | zeq_seal L` and a
// here-string seal "pw". A password holding any other line break or a NUL is
// refused: the secrets files these passwords land in are line-based.
#include <unistd.h>

#include <string>
#include <string_view>

#include "core/file.h"
#include "core/line_rules.h"
#include "core/log.h"
#include "core/process.h"
#include "tcrypto/tcrypto.h"
#include "zeq_cfg/zeq_seal/usage.h"

namespace {

zeq::Result<std::string> ReadAll(int fd) {
  std::string text;
  zeq::Status read =
      zeq::ReadChunks(fd, "standard input", [&](std::string_view chunk) { text += chunk; });
  if (!read) return zeq::Fail(read.error());
  return text;
}

std::string_view WithoutLineEnd(std::string_view text) {
  if (text.ends_with("\r\n")) return text.substr(0, text.size() - 2);
  if (text.ends_with('\n')) return text.substr(0, text.size() - 1);
  return text;
}

zeq::Result<std::string> SealInput(std::string_view label) {
  auto input = ReadAll(STDIN_FILENO);
  if (!input) return input;
  std::string_view password = WithoutLineEnd(*input);
  if (zeq::HoldsLineBreak(password)) {
    return zeq::Fail("password holds a line break or NUL");
  }
  return zeq::tcrypto::Seal(label, password);
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view label = zeq::cli::Handle(zeq::usage::kSeal, argc, argv);
  // Standard input is the password.
  if (zeq::Status st = zeq::MakeUndumpable(); !st) zeq::Fatal(st.error());
  auto sealed = SealInput(label);
  if (!sealed) zeq::Fatal(sealed.error());
  // The sealed value is the whole point of the run: a value that could not
  // be written (a full disk, a closed pipe) is a failure, not a success.
  if (zeq::Status st = zeq::WriteFd(STDOUT_FILENO, zeq::kStdoutName, *sealed + "\n"); !st) {
    zeq::Fatal(st.error());
  }
  return 0;
}
