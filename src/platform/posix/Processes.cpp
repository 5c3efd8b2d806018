// Process snapshot, termination, spawning and the shell's "open" on POSIX.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>
#include <utility>

#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Processes.h"
#include "platform/posix/Handles.h"
#include "platform/posix/PosixUtil.h"

extern char** environ;

namespace platform {

namespace {

bool ParsePid(const char* name, uint32_t& pid) {
  if (!*name) return false;
  uint64_t v = 0;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > INT_MAX) return false;
  }
  pid = static_cast<uint32_t>(v);
  return pid != 0;
}

// waitpid repeated on EINTR: the status word, or -1 with errno set.
int WaitForPid(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
}

// `st` is the file's stat; a zeroed one (a URL) is no executable.
bool IsExecutableFile(const std::string& path, const struct stat& st) {
  return S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

// Makes the owner of a child that has just been started.
struct ChildProcessMaker {
  static ChildProcess Make(pid_t pid, std::string program) {
    return ChildProcess(static_cast<uint32_t>(pid), -1, std::move(program));
  }
};

namespace {

Result<ChildProcess> SpawnChild(const std::string& program, const std::vector<std::string>& args, bool searchPath) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The child starts with no blocked and no ignored signals, whatever the
  // spawning thread had set for itself.
  const posix::SpawnAttributes attr = posix::NewSpawnAttributes();
  if (!attr) return posix::LastError("start", program);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // Only the standard streams are inherited. Any other descriptor (a lock
  // held by this instance, a socket) must not outlive us in the child.
  const posix::SpawnFileActions actions = posix::NewSpawnFileActions();
  if (!actions) return posix::LastError("start", program);
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  pid_t pid = -1;
  const int rc = searchPath ? posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ)
                            : posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return OsError::FromCode(rc, "start", program);
  return ChildProcessMaker::Make(pid, program);
}

}  // namespace

Result<int> ChildProcess::Wait() {
  if (FPid == 0) return OsError::FromCode(ECHILD, "wait for", FProgram);
  const int status = WaitForPid(static_cast<pid_t>(std::exchange(FPid, 0)));
  if (status < 0) return posix::LastError("wait for", FProgram);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// A child nobody waits for must not stay a zombie (it would still occupy its
// pid and show up in /proc). A detached thread per child waits for exactly
// that pid; unlike a SIGCHLD handler this takes no process-wide signal
// disposition away from the rest of the program, and unlike a double fork it
// needs no fork() in a multi-threaded process.
void ChildProcess::Release() noexcept {
  const pid_t pid = static_cast<pid_t>(std::exchange(FPid, 0));
  if (pid == 0) return;
  try {
    std::thread([pid] { (void)WaitForPid(pid); }).detach();
  } catch (...) {
    // No thread to spare: the zombie stays until this process ends.
  }
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

std::vector<std::string> CommandLineArguments() {
  // NUL-separated, each argument ending in a NUL.
  auto text = ReadFileBytes("/proc/self/cmdline");
  if (!text.Ok()) return {};
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text->size(); ++i) {
    if ((*text)[i] != '\0') continue;
    out.emplace_back(*text, start, i - start);
    start = i + 1;
  }
  return out;
}

Result<std::vector<ProcessEntry>> ProcessSnapshot() {
  std::vector<uint32_t> pids;
  {
    const posix::DirStream d(opendir("/proc"));
    if (!d.IsOpen()) return posix::LastError("list directory", "/proc");
    while (const dirent* e = readdir(d.Get())) {
      uint32_t pid = 0;
      if (ParsePid(e->d_name, pid)) pids.push_back(pid);
    }
  }
  std::sort(pids.begin(), pids.end());

  std::vector<ProcessEntry> out;
  out.reserve(pids.size());
  for (const uint32_t pid : pids) {
    const std::string dir = "/proc/" + std::to_string(pid);
    // "pid (comm) state ...": comm may hold blanks and parentheses, so it
    // runs to the last ')'.
    const auto stat = ReadFileBytes(dir + "/stat", 4096);
    if (!stat) continue;  // ended meanwhile
    const auto open = stat->find('(');
    const auto close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    // A zombie has ended already; only its exit status waits to be collected.
    if (close + 2 < stat->size() && (*stat)[close + 2] == 'Z') continue;

    std::string name = ExtractFileName(posix::ReadLink(dir + "/exe"));
    static constexpr std::string_view kDeleted = " (deleted)";
    if (name.size() > kDeleted.size() && name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    // Kernel threads and processes of other users without access show no
    // executable; their command name (cut at 15 characters) stands in.
    if (name.empty()) name = stat->substr(open + 1, close - open - 1);
    out.push_back({pid, std::move(name)});
  }
  return out;
}

Status TerminateProcess(uint32_t pid) {
  // 0 and values beyond INT_MAX would address process groups or every process.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX))
    return OsError::FromCode(ESRCH, "terminate process", std::to_string(pid));
  if (kill(static_cast<pid_t>(pid), SIGKILL) != 0) return posix::LastError("terminate process", std::to_string(pid));
  return {};
}

Result<ChildProcess> SpawnProcess(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty()) return OsError::FromCode(ENOENT, "start", program);
  return SpawnChild(program, args, false);
}

Status ShellOpen(const std::string& file, const std::string& params) {
  if (file.empty()) return OsError::FromCode(ENOENT, "open", file);
  // Like the shell, fail on a missing file rather than let the opener report
  // it; a URL has no file to look for.
  struct stat st {};
  if (file.find("://") == std::string::npos && stat(file.c_str(), &st) != 0) return posix::LastError("open", file);
  auto child = IsExecutableFile(file, st) ? SpawnChild(file, SplitParameters(params), false)
                                          : SpawnChild("xdg-open", {file}, true);
  // Not waited for: the child is collected in the background when `child` goes.
  return child.AsStatus();
}

std::optional<std::string> EnvironmentValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Status SetEnvironmentValue(const std::string& name, const std::string& value) {
  if (setenv(name.c_str(), value.c_str(), 1) != 0)
    return OsError::FromCode(errno, "set the environment variable", name);
  return {};
}

}  // namespace platform
