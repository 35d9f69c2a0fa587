// Tests: core/error_test.cc
//
// The one error type of the project. An Error is a text plus, optionally, the
// error it was made from (its cause), so a caller can both print one line and
// still ask what lay underneath. Routines return Result<T> (a std::expected
// with an Error) or Status; nothing here throws. Both are [[nodiscard]]: a
// result left unread is a failure nobody hears of.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace zeq {

// Where an error arose, for a caller that acts on it (--json): the settings
// document is at fault, the daemon's checker refused the change, another
// writer holds a lock (worth a retry), or anything else. Set where the
// error is made, never read back from its text.
enum class ErrorClass { kSystem, kSettings, kRefused, kBusy };

class Error {
 public:
  // A plain error with no cause.
  explicit Error(std::string text) : text_(std::move(text)) {}

  // "context: cause", or the cause's text alone when context is empty.
  static Error Wrap(std::string_view context, Error cause);

  // prefix + cause's text, keeping the cause (the "%w" of a message such as
  // "lock file fd failed, %w").
  static Error Embed(std::string_view prefix, Error cause);

  // "op path: description" for a failed system call with errno number err.
  static Error System(std::string_view op, std::string_view path, int err);

  // "rename old new: description".
  static Error Rename(std::string_view from, std::string_view to, int err);

  // The same error, of error class c.
  static Error Classed(ErrorClass c, Error e);

  const std::string& Text() const { return text_; }
  const Error* Cause() const { return cause_.get(); }

  // The errno of the innermost system error, or 0.
  int Errno() const;

  // The class of the outermost error that has one, kSystem when none has.
  ErrorClass Class() const;

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  int errno_ = 0;
  ErrorClass class_ = ErrorClass::kSystem;
};

// std::expected under a name the compiler insists be looked at.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> Fail(ErrorClass c, std::string text) {
  return std::unexpected(Error::Classed(c, Error(std::move(text))));
}

// The system's description of an errno value, lower-case as error texts show
// it ("no such file or directory", "resource temporarily unavailable").
std::string ErrnoText(int err);

}  // namespace zeq
