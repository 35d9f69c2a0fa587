/*
 * Builds errors as a chain: each wrapping puts its prefix before the cause's text and holds the
 * cause through a shared pointer, so copies of an error share the links below it. Number and class
 * stay on the link where they were set, and a lookup follows the causes to find them.
 */
#include "core/error.h"

#include <cctype>
#include <cstring>

namespace zeq {

Error Error::Wrap(std::string_view context, Error cause) {
  if (context.empty()) return Embed("", std::move(cause));
  std::string prefix(context);
  prefix += ": ";
  return Embed(prefix, std::move(cause));
}

Error Error::Embed(std::string_view prefix, Error cause) {
  // The cause's text is copied here, before the next statement moves the cause away.
  Error e(std::string(prefix) + cause.text_);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::System(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(err);
  Error e(std::move(text));
  e.errno_ = err;
  return e;
}

Error Error::Rename(std::string_view from, std::string_view to, int err) {
  std::string path(from);
  path += ' ';
  path += to;
  return System("rename", path, err);
}

Error Error::Classed(ErrorClass c, Error e) {
  e.class_ = c;
  return e;
}

ErrorClass Error::Class() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // kSystem counts as unset, so an outer link left at the default does not hide kSettings
    // further in.
    if (e->class_ != ErrorClass::kSystem) return e->class_;
  }
  return ErrorClass::kSystem;
}

int Error::Errno() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

std::string ErrnoText(int err) {
  char buf[256];
  // This form of strerror_r returns the text's address, which need not be buf, so the result is
  // used.
  std::string text = strerror_r(err, buf, sizeof buf);
  // The C library capitalises the first word ("Permission denied"); error
  // texts here are lower-case, except where the word is an acronym ("RFS").
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace zeq
