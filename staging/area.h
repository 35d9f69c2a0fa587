// Tests: staging/staging_test.cc, zeq_cfg/mount_layout_test.cc, zeq_cfg/fail_closed_test.cc
//
// A staging area: this process moves into a private mount namespace in
// which each folder a run may write is covered by an overlay whose upper
// layer lives on a private tmpfs (mounts.h). Everything the run then does to
// files there (the verified replacement, sed -i, a new folder) lands in the
// upper layer; the live folders, and every other process, never see it.
// Mounts below a covered folder stay in their place, and a folder on a
// mount of its own gets an overlay of its own, so the run sees exactly what
// a live run would. Collect reads back what changed; Leave returns the
// process to its own namespace, and the candidates vanish with the private
// one.
//
// The tmpfs needs a folder to be mounted on: /run/zeq-cfg.XXXXXX, made for
// the run and removed at its end. The run holds a lock on it, so that the
// next area can tell the folder of a killed run from a living one's and
// remove it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "staging/mounts.h"

namespace zeq::staging {

// One file (or folder) the staged run wrote, under its live path.
struct Candidate {
  std::string path;     // where it goes: the folder the run wrote, then the name
  bool is_dir = false;
  std::string content = {};  // a file's bytes
  mode_t mode = 0;      // permission bits, & 07777
};

// Why an area could not be entered.
struct EnterError {
  bool may_not_mount = false;  // this process lacks the right to mount
  Error error;
};

class Area {
 public:
  // Moves into a private namespace covering the folders of targets (see
  // CoveredFolders). Needs the right to mount.
  static std::expected<Area, EnterError> Enter(const std::vector<std::string>& targets);

  Area(Area&& other) noexcept;
  Area& operator=(Area&&) = delete;
  Area(const Area&) = delete;
  ~Area();  // leaves, and removes the area's folder

  // What the run wrote so far: new and changed files, new folders (parents
  // first), with the files' content unless content is false. A removed file
  // is an error: no run removes one.
  Result<std::vector<Candidate>> Collect(bool content = true) const;

  // Back to the process's own namespace; the staged files are gone after.
  // The area's folder stays until the area ends.
  Status Leave();

  // The area's folder: it exists until the area ends, in every namespace.
  const std::string& Folder() const { return root_; }

 private:
  struct Layer {
    std::string folder;  // the live folder it covers
    std::string upper;   // its upper layer's name on the scratch tmpfs
  };
  Area(int home_ns, int home_cwd, int lock, std::string root)
      : home_ns_(home_ns), home_cwd_(home_cwd), lock_(lock), root_(std::move(root)) {}
  Status Prepare(const std::vector<std::string>& folders);

  int home_ns_ = -1;   // the namespace to go back to
  int home_cwd_ = -1;  // and the working folder there
  int lock_ = -1;      // the area's folder, locked while the run lives
  std::string root_;   // the area's folder, where the tmpfs is mounted
  std::optional<Scratch> scratch_;
  std::vector<Layer> layers_;
};

// The folders an area for targets covers: each target's own folder and the
// folder of the file its links name, or the nearest existing parents; none
// inside another unless a mount lies between them. Outer ones first.
Result<std::vector<std::string>> CoveredFolders(const std::vector<std::string>& targets,
                                                const std::vector<std::string>& mount_points);

// Removes the folders of areas whose runs have ended (killed ones).
void RemoveStaleAreas();

}  // namespace zeq::staging
