// Tests: zeq_cfg/mount_layout_test.cc, zeq_cfg/checker_process_test.cc
//
// Overlays over live folders that hide nothing. An overlay shows the
// folder it covers as that folder's own file system has it: a mount below
// it (a bind-mounted folder on persistent storage, a bind-mounted
// machine-id, the staging area's own tmpfs under /run) would vanish behind
// it. So each mount below a folder is first bound to a holding place, the
// overlay is laid, and the held mounts are moved back to their places on
// top of it. Every path the overlay is given goes through a descriptor
// (/proc/self/fd/N), so a folder's name never meets the overlay's option
// syntax, and a folder the overlay hides stays reachable.
//
// All of it happens in this process's private mount namespace: nothing
// here is seen by another process.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace zeq::staging {

// Every mount point of this process's namespace, as mountinfo lists them.
Result<std::vector<std::string>> MountPoints();

// True when a mount point lies strictly below outer and at or above inner,
// so that inner is on another file system than outer's view shows.
bool MountBetween(const std::vector<std::string>& points, const std::string& outer,
                  const std::string& inner);

// The folders the overlays live on: one private tmpfs, reached through a
// descriptor, with numbered upper, work and holding places.
class Scratch {
 public:
  // Mounts a private tmpfs on folder (which must exist) and opens it.
  static Result<Scratch> Mount(const std::string& folder);

  Scratch(Scratch&& other) noexcept;
  Scratch& operator=(Scratch&&) = delete;
  Scratch(const Scratch&) = delete;
  ~Scratch();

  // The path of name inside the tmpfs, valid whatever covers its folder.
  std::string Path(const std::string& name) const;

  // Covers folder with an overlay whose upper layer is Path(upper), keeping
  // every mount below folder in its place.
  Status Cover(const std::string& folder, const std::string& upper);

 private:
  explicit Scratch(int fd) : fd_(fd) {}
  int fd_ = -1;
  int holds_ = 0;
};

// True when inner is outer or lies inside it.
bool Within(const std::string& inner, const std::string& outer);

}  // namespace zeq::staging
