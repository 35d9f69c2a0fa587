// Tests: zeq_cfg/concurrent_run_test.cc
//
// What stands at each target when a staged run begins. The run works on a
// copy of the live files for a while (its own steps, the daemon's check);
// another writer may change one of them meanwhile. Before the install
// replaces anything, each target is compared with its snapshot, so such a
// change is never overwritten unseen.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

namespace zeq::staging {

class Snapshot {
 public:
  static Snapshot Take(const std::vector<std::string>& targets);

  // The first target that another writer changed since, or nothing.
  std::optional<std::string> Changed() const;

 private:
  // A file's identity: any write, rename, chmod or removal changes it.
  struct Seen {
    std::string path;
    bool link_exists = false;
    struct stat link = {};   // the name itself
    bool file_exists = false;
    struct stat file = {};   // the file it names
  };
  static Seen Look(const std::string& path);
  static bool Same(const Seen& a, const Seen& b);

  std::vector<Seen> seen_;
};

}  // namespace zeq::staging
