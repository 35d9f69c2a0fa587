// Tests: staging/staging_test.cc
//
// A staging area: this process moves into a private mount namespace in
// which each folder a run may write is covered by an overlay whose upper
// layer lives on a private tmpfs. Everything the run then does to files
// there (the verified replacement, sed -i, a new folder) lands in the upper
// layer; the live folders, and every other process, never see it. Collect
// reads back what changed; Leave returns the process to its own namespace,
// and the candidates vanish with the private one.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zeq::staging {

// One file (or folder) the staged run wrote, under its live path.
struct Candidate {
  std::string path;     // where it goes: the folder the run wrote, then the name
  bool is_dir = false;
  std::string content = {};  // a file's bytes
  mode_t mode = 0;      // permission bits, & 07777
};

class Area {
 public:
  // Moves into a private namespace covering the folders of targets (see
  // CoveredFolders). Needs the right to mount.
  static Result<Area> Enter(const std::vector<std::string>& targets);

  Area(Area&& other) noexcept;
  Area& operator=(Area&&) = delete;
  Area(const Area&) = delete;
  ~Area();

  // What the run wrote so far: new and changed files, new folders (parents
  // first), with the files' content unless content is false. A removed file
  // is an error: no run removes one.
  Result<std::vector<Candidate>> Collect(bool content = true) const;

  // Back to the process's own namespace; the staged files are gone after.
  Status Leave();

  // The private tmpfs's mount point, an existing folder until Leave.
  const std::string& Folder() const { return root_; }

 private:
  struct Layer {
    std::string folder;  // the live folder it covers
    std::string upper;   // its upper directory, inside the private tmpfs
  };
  Area(int home_ns, int home_cwd, std::string root)
      : home_ns_(home_ns), home_cwd_(home_cwd), root_(std::move(root)) {}
  Status Cover(const std::string& folder);

  int home_ns_ = -1;   // the namespace to go back to
  int home_cwd_ = -1;  // and the working folder there
  std::string root_;   // the private tmpfs's mount point
  std::vector<Layer> layers_;
};

// The folders an area for targets covers: each target's own folder and the
// folder of the file its links name, or the nearest existing parents; none
// inside another.
Result<std::vector<std::string>> CoveredFolders(const std::vector<std::string>& targets);

}  // namespace zeq::staging
