// A library a program test preloads into a built program: each read or write
// on a file whose path starts with one of the watched prefixes appends the
// line "PATH DUMPABLE" (PR_GET_DUMPABLE at that moment) to a log, so a test
// can tell whether a secret was ever handled while the process could dump
// core. ZEQ_PROBE_WATCH holds the prefixes, separated by ':'; ZEQ_PROBE_LOG
// names the log. Plain C calls only: it runs inside the program under test.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool Watched(const char* path) {
  const char* watch = getenv("ZEQ_PROBE_WATCH");
  while (watch != nullptr && *watch != '\0') {
    const char* end = strchrnul(watch, ':');
    size_t n = static_cast<size_t>(end - watch);
    if (n > 0 && strncmp(path, watch, n) == 0) return true;
    watch = *end == ':' ? end + 1 : end;
  }
  return false;
}

// Raw system calls, so that the probe's own log never passes through it.
void Record(int fd) {
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  const char* log = getenv("ZEQ_PROBE_LOG");
  if (n <= 0 || log == nullptr) return;
  path[n] = '\0';
  if (!Watched(path)) return;
  char line[4200];
  int len = snprintf(line, sizeof line, "%s %d\n", path, prctl(PR_GET_DUMPABLE));
  long out = syscall(SYS_open, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (out < 0) return;
  syscall(SYS_write, out, line, static_cast<size_t>(len));
  syscall(SYS_close, out);
}

using ReadFn = ssize_t (*)(int, void*, size_t);
using ReadChkFn = ssize_t (*)(int, void*, size_t, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);

// Looked up on first use; the programs start no threads.
ReadFn next_read;
ReadChkFn next_read_chk;
WriteFn next_write;

template <class F>
F Next(F& next, const char* name) {
  if (next == nullptr) next = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
  return next;
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buf, size_t n) {
  Record(fd);
  return Next(next_read, "read")(fd, buf, n);
}

// What a fortified read becomes.
ssize_t __read_chk(int fd, void* buf, size_t n, size_t buflen) {
  Record(fd);
  return Next(next_read_chk, "__read_chk")(fd, buf, n, buflen);
}

ssize_t write(int fd, const void* buf, size_t n) {
  Record(fd);
  return Next(next_write, "write")(fd, buf, n);
}

}  // extern "C"
