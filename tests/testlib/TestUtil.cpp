/*
 * Gives tests throwaway directories, environment changes, a private /dev/shm and polling waits.
 * TempDir and ScopedEnv act in the constructor and undo it in the destructor, so a scope bounds
 * the effect. IsolateSharedMemory has no undo: its mount namespace stays with the calling thread,
 * so it must run before the programs that should inherit it. The process lookups go by executable
 * path in /proc.
 */
#include "testlib/TestUtil.h"

#ifdef _WIN32
#include <stdlib.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/Processes.h"

namespace testutil {

#ifdef _WIN32
std::string IsolateSharedMemory() { return ""; }
#else
std::string IsolateSharedMemory() {
  // The initializer runs on the first call only; later calls return the stored outcome, a failure
  // included, without trying again.
  static std::string outcome = [] {
    const auto failed = [](const std::string& what) { return what + ": " + std::strerror(errno); };
    if (unshare(CLONE_NEWNS) != 0) return failed("unshare the mount namespace");
    // Where / is a shared mount, mounts made in the new namespace still propagate back, so without
    // this the tmpfs below could cover the machine's own /dev/shm.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("make mounts private");
    // Opened in the new namespace: only its mounts can be bound there.
    const int machineShm = open("/dev/shm", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (machineShm < 0) return failed("open /dev/shm");
    // From here on the path names the empty tmpfs; the machine's directory is reached through the
    // descriptor opened before.
    if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) return failed("mount /dev/shm");
    // Directories there are no shared-memory objects but may be temporary
    // directories or port reservations shared with other processes.
    DIR* dir = fdopendir(machineShm);
    if (!dir) return failed("list /dev/shm");
    std::string outcome;
    while (const dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (e->d_type != DT_DIR || name == "." || name == "..") continue;
      const std::string from = "/proc/self/fd/" + std::to_string(machineShm) + "/" + name;
      const std::string to = "/dev/shm/" + name;
      if (mkdir(to.c_str(), 0755) != 0 || mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        outcome = failed("keep " + to);
        break;
      }
    }
    // fdopendir took the descriptor over, so this closes machineShm too and must follow the last
    // bind through /proc/self/fd.
    closedir(dir);
    return outcome;
  }();
  return outcome;
}
#endif

namespace {
void SetEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}
void UnsetEnv(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");  // an empty value removes the variable
#else
  unsetenv(name);
#endif
}
}  // namespace

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : FName(name) {
  // Copied before the change, which may invalidate getenv's pointer. FOld stays nullopt for an
  // unset variable, so the destructor can tell unset from empty. The name is kept as a pointer and
  // must outlive the object.
  if (const char* old = std::getenv(name)) FOld = old;
  if (value)
    SetEnv(name, *value);
  else
    UnsetEnv(name);
}

ScopedEnv::~ScopedEnv() {
  if (FOld)
    SetEnv(FName, *FOld);
  else
    UnsetEnv(FName);
}

TempDir::TempDir() {
#ifdef _WIN32
  // No mkdtemp: a random name, taken only if no other test has it.
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    const auto candidate = std::filesystem::temp_directory_path() / ("kivra-test-" + std::to_string(random()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      FPath = candidate.generic_string() + "/";
      return;
    }
    if (attempt == 100) throw std::runtime_error("cannot make a temporary directory");
  }
#else
  std::string tmpl = (std::filesystem::temp_directory_path() / "kivra-test-XXXXXX").string();
  // mkdtemp fills in the X's inside tmpl and creates the directory with mode 0700, which chmod
  // then widens.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  chmod(tmpl.c_str(), 0755);
  FPath = tmpl + "/";
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(FPath, ec);
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

#ifndef _WIN32
std::vector<uint32_t> ProcessIdsRunningFrom(const std::string& dir) {
  std::vector<uint32_t> pids;
  for (const auto& e : platform::ProcessSnapshot().Value()) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(e.pid) + "/exe", ec).string();
    // A process that has ended since the snapshot, or whose link may not be read, sets ec and is
    // skipped. The match is a plain prefix, so `dir` needs its trailing '/': "/tmp/a" would also
    // match "/tmp/ab/x".
    if (!ec && exe.starts_with(dir)) pids.push_back(e.pid);
  }
  return pids;
}

int ProcessesRunningFrom(const std::string& dir) { return static_cast<int>(ProcessIdsRunningFrom(dir).size()); }
#endif

}  // namespace testutil
