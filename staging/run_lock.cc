/*
 * Serializes the runs of one program with an exclusive flock on a file, polled until a deadline.
 * The lock lasts as long as the RunLock object that owns the descriptor.
 */
#include "staging/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace zeq::staging {
namespace {

constexpr std::chrono::milliseconds kRetry{20};

}  // namespace

Result<RunLock> RunLock::Take(std::string_view program, std::string_view folder,
                              std::chrono::milliseconds wait) {
  std::string dir(folder);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail(Error::System("mkdir", dir, errno));
  }
  std::string path = dir + "/" + std::string(program) + ".lock";
  // O_CLOEXEC keeps the descriptor out of programs the run executes, which could otherwise hold
  // the lock after the run closes it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::System("open", path, errno));
  RunLock lock(fd);
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return Fail(Error::System("lock", path, errno));
    // Tested after an attempt, so a wait of zero still tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(ErrorClass::kBusy, path + ": another run of " + std::string(program) + " did not end within " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                  " seconds; nothing changed");
    }
    std::this_thread::sleep_for(kRetry);
  }
  return lock;
}

// Leaves -1 behind, so the moved-from object's destructor does not close the descriptor and
// release the lock.
RunLock::RunLock(RunLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RunLock::~RunLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zeq::staging
