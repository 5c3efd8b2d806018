// Helpers shared by the tests: temporary application directories and files.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testutil {

// A fresh temporary directory (mode 0755, so servers running as other users
// can read it), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // With a trailing '/'.
  const std::string& Path() const { return FPath; }
  std::string operator/(const std::string& rel) const { return FPath + rel; }

 private:
  std::string FPath;
};

// A temporary directory that the whole system takes as its application
// directory while the object lives; also resets the process-wide services
// (debug log, localisation, form layout store, proxy settings in force).
class TempAppDir : public TempDir {
 public:
  TempAppDir();
  ~TempAppDir();
};

// Gives the calling thread, and every program it starts from then on, a
// shared-memory directory of its own (a private mount of /dev/shm; the
// directories of the machine's one stay visible in it). The built program
// guards its single instance by a machine-wide name: without this, tests
// that run it in parallel, or on the same machine from another tree, would
// find each other's instances. Once per process; "" on success, else why not.
std::string IsolateSharedMemory();

// Sets an environment variable (nullopt: unsets it) for the programs this
// process starts while the object lives, and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* FName;
  std::optional<std::string> FOld;
};

void WriteFile(const std::string& path, const std::string& data);  // creates parents
std::string ReadFile(const std::string& path);                    // "" when missing
// The processes that run an executable file lying under `dir`, and how many.
std::vector<uint32_t> ProcessIdsRunningFrom(const std::string& dir);
int ProcessesRunningFrom(const std::string& dir);

// How many files of a list the tests' downloads transfer at once: the
// environment variable KIVRA_TEST_TRANSFERS when it holds a number of at
// least 1, else the product's default. ctest runs the download and
// controller suites with 1 and with the default.
int TransfersAtOnce();

// The permission bits of `path` (07777), 0 when it cannot be examined.
inline unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace testutil
