/*
 * Moves the calling thread into a private mount namespace where overlays cover chosen folders, so
 * that writes there land in a tmpfs and the real files stay as they were. Enter derives the
 * folders from the target paths, mounts the overlays and returns an Area that holds the way back.
 * Collect reads the upper directories as the list of staged changes. It has to run before Leave,
 * because those directories can be reached only inside the private namespace. Leave, or else the
 * destructor, returns to the first namespace and removes the mount point.
 */
#include "staging/area.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/file.h"
#include "utils/config/config.h"

namespace zeq::staging {
namespace {

constexpr char kRootTemplate[] = "/run/zeq-cfg.XXXXXX";

// "/etc/base/a" gives "/etc/base"; "/a" and a name without a slash both give "/".
std::string Parent(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True when inner is outer or lies inside it.
bool Within(std::string_view inner, std::string_view outer) {
  if (outer == "/") return true;
  // The slash test keeps "/etc/base2" out of "/etc/base". The index is in range because an equal
  // inner has already been accepted.
  return inner == outer || (inner.starts_with(outer) && inner[outer.size()] == '/');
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

}  // namespace

Result<std::vector<std::string>> CoveredFolders(const std::vector<std::string>& targets) {
  std::vector<std::string> folders;
  for (const std::string& target : targets) {
    auto named = LinkTarget(target);
    if (!named) return Fail(named.error());
    // The replacement writes the file a link names, but an in-place sed edit
    // replaces the link itself: both folders are covered.
    for (const std::string& path : {target, *named}) {
      std::string folder = Parent(path);
      while (folder != "/" && !IsDir(folder)) folder = Parent(folder);
      folders.push_back(folder);
    }
  }
  std::sort(folders.begin(), folders.end());
  std::vector<std::string> outermost;
  for (const std::string& folder : folders) {
    if (outermost.empty() || !Within(folder, outermost.back())) outermost.push_back(folder);
  }
  return outermost;
}

Result<Area> Area::Enter(const std::vector<std::string>& targets) {
  auto folders = CoveredFolders(targets);
  if (!folders) return Fail(folders.error());
  for (const std::string& folder : *folders) {
    // The overlay's option syntax gives these characters a meaning.
    if (folder.find_first_of(",:\\") != std::string::npos) {
      return Fail("staging: cannot cover " + folder);
    }
  }
  char root[sizeof kRootTemplate];
  std::copy(std::begin(kRootTemplate), std::end(kRootTemplate), root);
  if (::mkdtemp(root) == nullptr) return Fail(Error::System("mkdtemp", kRootTemplate, errno));
  // Opened before unshare: afterwards the same path names the new namespace, and the way back
  // would be lost.
  int home = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (home < 0) {
    int err = errno;
    ::rmdir(root);
    return Fail(Error::System("open", "/proc/self/ns/mnt", err));
  }
  // From here on the destructor undoes a failed step. If the working directory cannot be opened,
  // the descriptor is -1 and Leave skips that part.
  Area area(home, ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), root);
  if (::unshare(CLONE_NEWNS) != 0) {
    // Saved first, since Leave makes system calls that can change errno.
    int err = errno;
    (void)area.Leave();
    return Fail(Error::System("unshare", "mount namespace", err));
  }
  // Without this, mounts made under shared propagation would also appear in the namespace the run
  // came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Fail(Error::System("mount", "/ private", errno));
  }
  // Holds both the upper and the work directories, which an overlay needs on one file system.
  if (::mount("tmpfs", root, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0) {
    return Fail(Error::System("mount tmpfs", root, errno));
  }
  for (const std::string& folder : *folders) {
    if (Status st = area.Cover(folder); !st) return Fail(st.error());
  }
  return area;
}

Status Area::Cover(const std::string& folder) {
  // The count of layers so far numbers the directories: the first folder gets upper0 and work0,
  // the second upper1 and work1.
  std::string n = std::to_string(layers_.size());
  std::string upper = root_ + "/upper" + n;
  std::string work = root_ + "/work" + n;
  for (const std::string& dir : {upper, work}) {
    if (::mkdir(dir.c_str(), 0700) != 0) return Fail(Error::System("mkdir", dir, errno));
  }
  std::string options = "lowerdir=" + folder + ",upperdir=" + upper + ",workdir=" + work;
  // Mounted over its own lower folder, so the run keeps using the usual paths.
  if (::mount("overlay", folder.c_str(), "overlay", 0, options.c_str()) != 0) {
    return Fail(Error::System("mount overlay", folder, errno));
  }
  layers_.push_back({.folder = folder, .upper = upper});
  return {};
}

// Leaves -1 in the source, so its destructor finds nothing to undo and the namespace is left just
// once.
Area::Area(Area&& other) noexcept
    : home_ns_(std::exchange(other.home_ns_, -1)),
      home_cwd_(std::exchange(other.home_cwd_, -1)),
      root_(std::move(other.root_)),
      layers_(std::move(other.layers_)) {}

Area::~Area() { (void)Leave(); }

Result<std::vector<Candidate>> Area::Collect(bool content) const {
  std::vector<Candidate> out;
  for (const Layer& layer : layers_) {
    if (Status st = Walk(layer.upper, layer.folder, content, out); !st) return Fail(st.error());
  }
  return out;
}

Status Area::Leave() {
  // A second call ends here, which makes an explicit Leave followed by the destructor harmless.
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
  // Checked only after both descriptors are closed. The folder is not removed in this case, since
  // the thread is still where the tmpfs may be mounted on it.
  if (failed != 0) return Fail(Error::System("setns", "mount namespace", failed));
  // Only the private namespace held the tmpfs; here it is an empty folder.
  if (::rmdir(root_.c_str()) != 0) return Fail(Error::System("rmdir", root_, errno));
  return {};
}

}  // namespace zeq::staging
