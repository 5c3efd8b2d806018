// Helpers shared by the tests of every layer: temporary directories and
// files, the environment, processes, waiting. They stand on the platform
// layer alone; the temporary application directory of the layers from
// support up is in testlib/TempAppDir.h.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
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

// Gives the calling thread, and every program it starts from then on, a
// shared-memory directory of its own (a private mount of /dev/shm; the
// directories of the machine's one stay visible in it). The built program
// guards its single instance by a machine-wide name: without this, tests
// that run it in parallel, or on the same machine from another tree, would
// find each other's instances. Once per process; "" on success, else why not.
// On Windows the names are the session's: nothing to isolate, "" at once.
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
std::string ReadFile(const std::string& path);                     // "" when missing
#ifndef _WIN32
// The processes that run an executable file lying under `dir`, and how many.
std::vector<uint32_t> ProcessIdsRunningFrom(const std::string& dir);
int ProcessesRunningFrom(const std::string& dir);
#endif

// Polls `done` every 10 ms until it holds, for at most `timeoutMs`; returns
// whether it held. For conditions that other processes or threads make
// true; a test whose events come through the main thread's queue serves it
// while waiting instead (PumpUntil, testlib/Pump.h).
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 20000);

// The permission bits of `path` (07777), 0 when it cannot be examined.
inline unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace testutil
