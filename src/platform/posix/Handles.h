// Move-only owners of the POSIX handles the implementation uses, so that no
// path closes, frees or reaps by hand. Destructors never throw and never
// report: a caller that must know whether closing worked calls Close().
#pragma once

#include <dirent.h>
#include <spawn.h>

#include <memory>
#include <utility>

namespace platform::posix {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : FFd(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  [[nodiscard]] bool IsOpen() const { return FFd >= 0; }
  [[nodiscard]] int Get() const { return FFd; }
  // Gives up ownership without closing.
  [[nodiscard]] int Release() { return std::exchange(FFd, -1); }
  // Closes now; false (errno set) when the close reported an error, which
  // for a written file may be the first sign of lost data. The descriptor
  // is gone either way.
  [[nodiscard]] bool Close();

 private:
  int FFd = -1;
};

class DirStream {
 public:
  DirStream() = default;
  explicit DirStream(DIR* dir) : FDir(dir) {}
  ~DirStream();
  DirStream(DirStream&& other) noexcept : FDir(std::exchange(other.FDir, nullptr)) {}
  DirStream& operator=(DirStream&& other) noexcept;
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;

  [[nodiscard]] bool IsOpen() const { return FDir != nullptr; }
  [[nodiscard]] DIR* Get() const { return FDir; }

 private:
  DIR* FDir = nullptr;
};

namespace detail {
struct SpawnAttrDelete {
  void operator()(posix_spawnattr_t* a) const noexcept;
};
struct SpawnActionsDelete {
  void operator()(posix_spawn_file_actions_t* a) const noexcept;
};
}  // namespace detail

// Spawn attributes and file actions, initialised on creation and destroyed
// with their owner.
using SpawnAttributes = std::unique_ptr<posix_spawnattr_t, detail::SpawnAttrDelete>;
using SpawnFileActions = std::unique_ptr<posix_spawn_file_actions_t, detail::SpawnActionsDelete>;
// nullptr (errno set) when it cannot be initialised.
[[nodiscard]] SpawnAttributes NewSpawnAttributes();
[[nodiscard]] SpawnFileActions NewSpawnFileActions();

}  // namespace platform::posix
