// A named block of shared memory owned by at most one live process (the
// single-instance record). POSIX holds an flock on a shm object; Windows would
// hold a named mutex beside a named file mapping, both in its State.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/Status.h"

namespace platform {

// A named block of shared memory of the current user, owned by at most one
// live process. Ownership is a lock that the system releases when the owning
// process ends, also by a crash, so a block left by a dead owner never keeps
// a later process from owning it. Other users' blocks of the same name are
// separate ones.
class SharedMemory {
 public:
  // Opens the block `name` (no '/') and maps `size` bytes of it for reading
  // and writing. The caller becomes the owner when no live process owns the
  // block: it is created when missing, and an owner's block starts zeroed.
  // Otherwise the caller maps the live owner's block as a visitor. With
  // `createIfMissing` false, a block without a live owner counts as missing:
  // the error then has the class ErrorClass::NotFound and nothing is created.
  // Errors read `Cannot open shared memory "<name>": <reason>`.
  [[nodiscard]] static Result<SharedMemory> Open(const std::string& name, std::size_t size, bool createIfMissing);

  SharedMemory();
  // Unmaps the block; an owner also gives up its name, so that the block
  // goes with its last user.
  ~SharedMemory();
  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  [[nodiscard]] bool IsOwner() const;
  // The mapped bytes; nullptr when nothing is open.
  [[nodiscard]] void* Data() const;

 private:
  struct State;  // the OS's handles, the mapping and the ownership; each OS defines it
  std::unique_ptr<State> FState;
};

}  // namespace platform
