/*
 * Reads this process's mount table and uses it to lay overlays without losing sight of what is
 * mounted underneath. MountPoints turns mountinfo into plain paths, and Within, the one
 * containment test, compares them as text. Scratch::Mount comes first: it yields the descriptor
 * through which Path names the upper, work and holding places. Each Cover call reads the table
 * afresh, so it sees what earlier calls mounted, then binds, overlays and moves back in that
 * order, stopping at the first failure.
 */
#include "staging/mounts.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/file.h"

namespace zeq::staging {
namespace {

// mountinfo writes a blank, tab, line feed and backslash in a path as \ooo.
std::string Unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Three octal digits must follow, else the backslash is kept as it stands. "\040" gives 0*64 +
    // 4*8 + 0 = 32, a blank.
    if (field[i] == '\\' && i + 3 < field.size()) {
      bool octal = true;
      for (size_t k = 1; k <= 3; ++k) octal = octal && field[i + k] >= '0' && field[i + k] <= '7';
      if (octal) {
        out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                 (field[i + 3] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The fifth field of a mountinfo line: the mount point.
std::string PointOf(std::string_view line) {
  // Cuts four fields off the front: "36 35 98:0 / /mnt rw" leaves "/mnt rw". A line with fewer
  // fields gives an empty point, which MountPoints drops.
  for (int skip = 0; skip < 4; ++skip) {
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return {};
    line.remove_prefix(blank + 1);
  }
  // Unescaped only after the cut, since a decoded blank would look like the field's end.
  return Unescape(line.substr(0, line.find(' ')));
}

// The outermost mounts strictly below folder: binding each recursively
// carries the ones inside it.
std::vector<std::string> OutermostBelow(std::vector<std::string> points,
                                        const std::string& folder) {
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  std::vector<std::string> below;
  for (const std::string& point : points) {
    if (point == folder || !Within(point, folder)) continue;
    if (!below.empty() && Within(point, below.back())) continue;
    below.push_back(point);
  }
  return below;
}

// A holding place shaped like the mount point: a bind mount needs a folder
// for a folder and a file for a file.
Status MakePlace(const std::string& place, const std::string& like) {
  struct stat st;
  if (::stat(like.c_str(), &st) != 0) return Fail(Error::System("stat", like, errno));
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(place.c_str(), 0700) != 0) return Fail(Error::System("mkdir", place, errno));
    return {};
  }
  int fd = ::open(place.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::System("open", place, errno));
  ::close(fd);
  return {};
}

}  // namespace

bool Within(const std::string& inner, const std::string& outer) {
  // The root already ends in the slash that the test below looks for after outer.
  if (outer == "/") return inner.starts_with('/');
  // The slash keeps "/etcetera" out of "/etc". Paths are not normalised, so outer must come
  // without a trailing slash.
  return inner == outer || (inner.starts_with(outer) && inner.size() > outer.size() &&
                            inner[outer.size()] == '/');
}

Result<std::vector<std::string>> MountPoints() {
  auto text = ReadFile("/proc/self/mountinfo");
  if (!text) return Fail(text.error());
  std::vector<std::string> points;
  std::string_view left = *text;
  while (!left.empty()) {
    size_t end = left.find('\n');
    std::string point = PointOf(left.substr(0, end));
    if (!point.empty()) points.push_back(std::move(point));
    if (end == std::string_view::npos) break;
    left.remove_prefix(end + 1);
  }
  return points;
}

bool MountBetween(const std::vector<std::string>& points, const std::string& outer,
                  const std::string& inner) {
  return std::any_of(points.begin(), points.end(), [&](const std::string& point) {
    // For outer /etc and inner /etc/a/b, a mount at /etc/a or at /etc/a/b counts; one at /etc
    // itself does not.
    return point != outer && Within(point, outer) && Within(inner, point);
  });
}

Result<Scratch> Scratch::Mount(const std::string& folder) {
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0) {
    return Fail(Error::System("mount tmpfs", folder, errno));
  }
  // Opened after the mount, so the descriptor refers to the tmpfs root and not to the folder
  // beneath it.
  int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::System("open", folder, errno));
  return Scratch(fd);
}

// The source is left with -1, so the descriptor is closed once; the count moves along so that
// holding names go on unrepeated.
Scratch::Scratch(Scratch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), holds_(other.holds_) {}

Scratch::~Scratch() {
  // Closes the descriptor without unmounting the tmpfs.
  if (fd_ >= 0) ::close(fd_);
}

std::string Scratch::Path(const std::string& name) const {
  // Resolves through this process's own descriptor table, so the path is good only while this
  // object holds fd_.
  return "/proc/self/fd/" + std::to_string(fd_) + "/" + name;
}

Status Scratch::Cover(const std::string& folder, const std::string& upper) {
  auto points = MountPoints();
  if (!points) return Fail(points.error());
  std::vector<std::pair<std::string, std::string>> held;  // mount point, holding place
  for (const std::string& point : OutermostBelow(*points, folder)) {
    // The count runs on across calls, because MakePlace fails on a name that exists.
    std::string place = Path("hold" + std::to_string(holds_++));
    if (Status st = MakePlace(place, point); !st) return st;
    if (::mount(point.c_str(), place.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return Fail(Error::System("mount bind", point, errno));
    }
    held.emplace_back(point, place);
  }
  // An overlay needs its work folder on the upper layer's file system, so both are made side by
  // side. A second call with the same upper fails at mkdir.
  std::string work = upper + ".work";
  for (const std::string& dir : {Path(upper), Path(work)}) {
    if (::mkdir(dir.c_str(), 0700) != 0) return Fail(Error::System("mkdir", dir, errno));
  }
  // Taken before the overlay is laid, while the name still leads to the folder to be covered.
  int lower = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (lower < 0) return Fail(Error::System("open", folder, errno));
  std::string options = "lowerdir=/proc/self/fd/" + std::to_string(lower) +
                        ",upperdir=" + Path(upper) + ",workdir=" + Path(work);
  int mounted = ::mount("overlay", folder.c_str(), "overlay", 0, options.c_str());
  // Saved at once, as close may overwrite errno.
  int err = errno;
  ::close(lower);
  if (mounted != 0) return Fail(Error::System("mount overlay", folder, err));
  // Only now do the mount points resolve inside the overlay; moved back earlier, the mounts would
  // be hidden by it.
  for (const auto& [point, place] : held) {
    if (::mount(place.c_str(), point.c_str(), nullptr, MS_MOVE, nullptr) != 0) {
      return Fail(Error::System("mount move", point, errno));
    }
  }
  return {};
}

}  // namespace zeq::staging
