/*
 * Closes or frees the owned POSIX handles and creates the spawn objects in an initialised state.
 * An empty owner holds -1 or nullptr, which the destructors skip, and a move leaves its source
 * that way, so each handle is released once.
 */
#include "platform/posix/Handles.h"

#include <unistd.h>

#include <cerrno>
#include <new>

namespace platform::posix {

FileDescriptor::~FileDescriptor() {
  if (FFd >= 0) ::close(FFd);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (FFd >= 0) ::close(FFd);
    FFd = std::exchange(other.FFd, -1);
  }
  return *this;
}

bool FileDescriptor::Close() {
  // Never retried on EINTR: on Linux the descriptor is released anyway, and
  // a retry could close one that another thread has just been given.
  return FFd < 0 || ::close(std::exchange(FFd, -1)) == 0;
}

DirStream::~DirStream() {
  if (FDir) ::closedir(FDir);
}

DirStream& DirStream::operator=(DirStream&& other) noexcept {
  if (this != &other) {
    if (FDir) ::closedir(FDir);
    FDir = std::exchange(other.FDir, nullptr);
  }
  return *this;
}

namespace detail {

void SpawnAttrDelete::operator()(posix_spawnattr_t* a) const noexcept {
  posix_spawnattr_destroy(a);
  delete a;
}

void SpawnActionsDelete::operator()(posix_spawn_file_actions_t* a) const noexcept {
  posix_spawn_file_actions_destroy(a);
  delete a;
}

}  // namespace detail

SpawnAttributes NewSpawnAttributes() {
  auto* a = new (std::nothrow) posix_spawnattr_t;
  if (!a) {
    errno = ENOMEM;
    return nullptr;
  }
  // The init call returns its error code, so it is copied to errno for the caller. Plain delete is
  // used because the owner's deleter would destroy an uninitialised object.
  if (const int rc = posix_spawnattr_init(a); rc != 0) {
    delete a;
    errno = rc;
    return nullptr;
  }
  return SpawnAttributes(a);
}

SpawnFileActions NewSpawnFileActions() {
  auto* a = new (std::nothrow) posix_spawn_file_actions_t;
  if (!a) {
    errno = ENOMEM;
    return nullptr;
  }
  if (const int rc = posix_spawn_file_actions_init(a); rc != 0) {
    delete a;
    errno = rc;
    return nullptr;
  }
  return SpawnFileActions(a);
}

}  // namespace platform::posix
