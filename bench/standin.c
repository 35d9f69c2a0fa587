/*
 * The floor a configuration program's run is measured against: the least a
 * durable replacement must do. Reads the settings document and the target,
 * writes the target's content into a temporary file beside it, flushes it,
 * renames it over the target and flushes the folder.
 *
 *   bench_standin SETTINGS TARGET
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char content[1 << 20];

static void die(const char *op, const char *path) {
  perror(path);
  fprintf(stderr, "bench_standin: %s failed\n", op);
  exit(1);
}

static size_t read_all(const char *path, char *buf, size_t cap) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open", path);
  size_t len = 0;
  for (;;) {
    ssize_t n = read(fd, buf + len, cap - len);
    if (n < 0) die("read", path);
    if (n == 0) break;
    len += (size_t)n;
    if (len == cap) break;
  }
  close(fd);
  return len;
}

static void sync_folder(const char *path) {
  char dir[4096];
  snprintf(dir, sizeof dir, "%s", path);
  char *slash = strrchr(dir, '/');
  if (slash == NULL) strcpy(dir, ".");
  else if (slash == dir) dir[1] = '\0';
  else *slash = '\0';
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) die("sync", dir);
  close(fd);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: bench_standin SETTINGS TARGET\n");
    return 2;
  }
  read_all(argv[1], content, sizeof content);
  size_t len = read_all(argv[2], content, sizeof content);

  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.config_tmp", argv[2]);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("open", tmp);
  if (write(fd, content, len) != (ssize_t)len) die("write", tmp);
  if (fsync(fd) != 0) die("sync", tmp);
  if (close(fd) != 0) die("close", tmp);
  if (rename(tmp, argv[2]) != 0) die("rename", tmp);
  sync_folder(argv[2]);
  return 0;
}
