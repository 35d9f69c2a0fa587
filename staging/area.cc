#include "staging/area.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <glob.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/file.h"
#include "utils/config/config.h"

namespace zeq::staging {
namespace {

constexpr char kRootTemplate[] = "/run/zeq-cfg.XXXXXX";
constexpr char kRootPattern[] = "/run/zeq-cfg.*";

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An overlay's whiteout: the mark of a removed file.
bool IsWhiteout(const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0); }

// Lists a directory ahead of its contents, so a reader going in order meets a parent before its
// children. On failure out may hold part of the list; Collect then drops it.
Status Walk(const std::string& upper, const std::string& live, bool content,
            std::vector<Candidate>& out) {
  DIR* dir = ::opendir(upper.c_str());
  if (dir == nullptr) return Fail(Error::System("opendir", upper, errno));
  // The names are gathered and the directory closed before any descent, so deep trees do not pile
  // up open descriptors. Sorting makes the order independent of readdir.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string from = upper + "/" + name;
    // A live folder of "/" adds nothing, or the path would begin with two slashes.
    std::string to = (live == "/" ? "" : live) + "/" + name;
    struct stat st;
    // lstat, so that a symbolic link is seen as itself and refused below instead of being
    // followed.
    if (::lstat(from.c_str(), &st) != 0) return Fail(Error::System("lstat", from, errno));
    if (IsWhiteout(st)) {
      // A leftover temporary file the replacement took over: the live run
      // deals with it again.
      if (name.ends_with(kTempSuffix)) continue;
      return Fail("staged run removed " + to);
    }
    if (S_ISDIR(st.st_mode)) {
      out.push_back({.path = to, .is_dir = true, .mode = st.st_mode & 07777});
      if (Status walked = Walk(from, to, content, out); !walked) return walked;
    } else if (S_ISREG(st.st_mode)) {
      out.push_back({.path = to, .mode = st.st_mode & 07777});
      if (!content) continue;
      auto bytes = ReadFile(from);
      if (!bytes) return Fail(bytes.error());
      out.back().content = std::move(*bytes);
    } else {
      return Fail("staged run made " + to + ", which is not a regular file");
    }
  }
  return {};
}


// Makes the area's folder and locks it. A folder whose lock another run's
// cleanup took first (it saw the folder before it was locked) is gone by
// the time the lock is ours: then a new one is made.
Result<std::pair<std::string, int>> MakeLockedFolder() {
  for (int tries = 0; tries < 8; ++tries) {
    char root[sizeof kRootTemplate];
    std::copy(std::begin(kRootTemplate), std::end(kRootTemplate), root);
    if (::mkdtemp(root) == nullptr) return Fail(Error::System("mkdtemp", kRootTemplate, errno));
    int fd = ::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::System("open", root, errno));
    struct stat held, named;
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &held) == 0 && ::stat(root, &named) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
      return std::pair<std::string, int>(root, fd);
    }
    ::close(fd);
  }
  return Fail("mkdtemp " + std::string(kRootTemplate) + ": removed by another run");
}

}  // namespace

void RemoveStaleAreas() {
  glob_t found;
  if (::glob(kRootPattern, GLOB_NOSORT, nullptr, &found) != 0) return;
  for (size_t i = 0; i < found.gl_pathc; ++i) {
    int fd = ::open(found.gl_pathv[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // A living run holds its folder's lock; a killed one's went with it.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::rmdir(found.gl_pathv[i]);
    ::close(fd);
  }
  ::globfree(&found);
}

Result<std::vector<std::string>> CoveredFolders(const std::vector<std::string>& targets,
                                                const std::vector<std::string>& mount_points) {
  std::vector<std::string> folders;
  for (const std::string& target : targets) {
    auto named = LinkTarget(target);
    if (!named) return Fail(named.error());
    // The replacement writes the file a link names, but an in-place sed edit
    // replaces the link itself: both folders are covered.
    for (const std::string& path : {target, *named}) {
      std::string folder = DirName(path);
      while (folder != "/" && !IsDir(folder)) folder = DirName(folder);
      folders.push_back(folder);
    }
  }
  std::sort(folders.begin(), folders.end());
  std::vector<std::string> covered;
  for (const std::string& folder : folders) {
    // An overlay shows only its own file system: a folder on another mount
    // needs an overlay of its own.
    bool inside = std::any_of(covered.begin(), covered.end(), [&](const std::string& outer) {
      return Within(folder, outer) && !MountBetween(mount_points, outer, folder);
    });
    if (!inside) covered.push_back(folder);
  }
  return covered;
}

std::expected<Area, EnterError> Area::Enter(const std::vector<std::string>& targets) {
  auto failed = [](Error e) { return std::unexpected(EnterError{.error = std::move(e)}); };
  RemoveStaleAreas();
  auto points = MountPoints();
  if (!points) return failed(points.error());
  auto folders = CoveredFolders(targets, *points);
  if (!folders) return failed(folders.error());
  int home = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (home < 0) return failed(Error::System("open", "/proc/self/ns/mnt", errno));
  int cwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (::unshare(CLONE_NEWNS) != 0) {
    int err = errno;
    ::close(home);
    if (cwd >= 0) ::close(cwd);
    return std::unexpected(EnterError{.may_not_mount = err == EPERM,
                                      .error = Error::System("unshare", "mount namespace", err)});
  }
  Area area(home, cwd, -1, "");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failed(Error::System("mount", "/ private", errno));
  }
  auto root = MakeLockedFolder();
  if (!root) return failed(root.error());
  area.root_ = root->first;
  area.lock_ = root->second;
  if (Status st = area.Prepare(*folders); !st) return failed(st.error());
  return area;
}

Status Area::Prepare(const std::vector<std::string>& folders) {
  auto scratch = Scratch::Mount(root_);
  if (!scratch) return Fail(scratch.error());
  scratch_.emplace(std::move(*scratch));
  for (const std::string& folder : folders) {
    std::string upper = "upper" + std::to_string(layers_.size());
    if (Status st = scratch_->Cover(folder, upper); !st) return st;
    layers_.push_back({.folder = folder, .upper = upper});
  }
  return {};
}

Area::Area(Area&& other) noexcept
    : home_ns_(std::exchange(other.home_ns_, -1)),
      home_cwd_(std::exchange(other.home_cwd_, -1)),
      lock_(std::exchange(other.lock_, -1)),
      root_(std::exchange(other.root_, {})),
      scratch_(std::move(other.scratch_)),
      layers_(std::move(other.layers_)) {
  other.scratch_.reset();
}

Area::~Area() {
  (void)Leave();
  scratch_.reset();
  // Only the private namespace held the tmpfs; here it is an empty folder.
  // One left behind is the next run's to remove, never this run's failure.
  if (!root_.empty()) ::rmdir(root_.c_str());
  if (lock_ >= 0) ::close(lock_);
}

Result<std::vector<Candidate>> Area::Collect(bool content) const {
  std::vector<Candidate> out;
  for (const Layer& layer : layers_) {
    Status st = Walk(scratch_->Path(layer.upper), layer.folder, content, out);
    if (!st) return Fail(st.error());
  }
  return out;
}

Status Area::Leave() {
  if (home_ns_ < 0) return {};
  int home = std::exchange(home_ns_, -1);
  int failed = ::setns(home, CLONE_NEWNS) != 0 ? errno : 0;
  ::close(home);
  // Entering a namespace moves to its root; the run goes on where it was.
  if (int cwd = std::exchange(home_cwd_, -1); cwd >= 0) {
    int moved = ::fchdir(cwd);
    (void)moved;  // the run uses absolute paths; this only keeps things as they were
    ::close(cwd);
  }
  if (failed != 0) return Fail(Error::System("setns", "mount namespace", failed));
  return {};
}

}  // namespace zeq::staging
