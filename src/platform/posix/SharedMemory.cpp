// Shared memory with a live owner on POSIX: a shm object named after the user,
// owned by whoever holds an flock on it.
#include "platform/SharedMemory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/posix/Handles.h"
#include "platform/posix/PosixUtil.h"

namespace platform {

struct SharedMemory::State {
  posix::FileDescriptor fd;  // holds the owner's lock
  void* data = nullptr;
  std::size_t size = 0;
  bool owner = false;
  std::string osName;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (data) munmap(data, size);
    // Removed while the lock is still held, so no one can take over a block
    // that is about to lose its name without noticing.
    if (owner) shm_unlink(osName.c_str());
  }
};

namespace {

// Shared-memory names are machine-wide here: the user's id keeps users apart,
// as per-session names do elsewhere.
std::string SharedMemoryName(const std::string& name) { return "/" + name + "." + std::to_string(geteuid()); }

// Whether the name still refers to the object open as `fd`: an owner that
// ends removes the name, so a lock won on an object that lost its name owns
// nothing.
bool NameStillRefersTo(const std::string& osName, int fd) {
  posix::FileDescriptor again(shm_open(osName.c_str(), O_RDONLY | O_CLOEXEC, 0));
  struct stat mine {
  }, named{};
  return again.IsOpen() && fstat(fd, &mine) == 0 && fstat(again.Get(), &named) == 0 && posix::SameFile(mine, named);
}

}  // namespace

Result<SharedMemory> SharedMemory::Open(const std::string& name, std::size_t size, bool createIfMissing) {
  constexpr std::string_view verb = "open shared memory";
  if (name.empty() || name.find('/') != std::string::npos)
    return OsError(EINVAL, verb, name, "A name holds no '/' and is not empty");
  const std::string osName = SharedMemoryName(name);
  // A few rounds at most: one is lost each time an owner removes the name
  // between our opening and our locking.
  for (int round = 0; round < 16; ++round) {
    posix::FileDescriptor fd(
        shm_open(osName.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (createIfMissing ? O_CREAT : 0), 0600));
    if (!fd.IsOpen()) return posix::LastError(verb, name);
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0) return posix::LastError(verb, name);
    // Anyone may create names in the shared directory: a block that another
    // user made under ours is not ours to trust.
    if (st.st_uid != geteuid()) return OsError(EPERM, verb, name, "It belongs to another user");

    bool owner = false;
    if (flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) {
      if (!NameStillRefersTo(osName, fd.Get())) continue;
      if (!createIfMissing) return OsError(ENOENT, verb, name, "No live process owns it");
      owner = true;
    } else if (errno != EWOULDBLOCK) {
      return posix::LastError(verb, name);
    }
    // Never shrunk: a visitor may have mapped the earlier size. A visitor that
    // comes before the owner has sized the block sizes it the same way.
    if (static_cast<std::size_t>(st.st_size) < size && ftruncate(fd.Get(), static_cast<off_t>(size)) != 0)
      return posix::LastError(verb, name);
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
    if (data == MAP_FAILED) return posix::LastError(verb, name);
    if (owner) std::memset(data, 0, size);  // a dead owner's content is not ours
    SharedMemory block;
    block.FState = std::make_unique<State>();
    block.FState->fd = std::move(fd);
    block.FState->data = data;
    block.FState->size = size;
    block.FState->owner = owner;
    block.FState->osName = osName;
    return block;
  }
  return OsError(EAGAIN, verb, name, "Its owners kept changing");
}

SharedMemory::SharedMemory() = default;
SharedMemory::~SharedMemory() = default;
SharedMemory::SharedMemory(SharedMemory&& other) noexcept = default;
SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept = default;

bool SharedMemory::IsOwner() const { return FState && FState->owner; }
void* SharedMemory::Data() const { return FState ? FState->data : nullptr; }

}  // namespace platform
