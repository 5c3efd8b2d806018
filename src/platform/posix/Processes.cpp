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
#include <thread>

#include "platform/Platform.h"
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

std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int64_t Spawn(const std::string& program, const std::vector<std::string>& args, bool searchPath) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The child starts with no blocked and no ignored signals, whatever the
  // spawning thread had set for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // Only the standard streams are inherited. Any other descriptor (a lock
  // held by this instance, a socket) must not outlive us in the child.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = -1;
  const int rc = searchPath ? posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ)
                            : posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

// ShellOpen does not wait, yet an ended child must not stay a zombie (it
// would still occupy its pid and show up in /proc). A detached thread per
// child waits for exactly that pid; unlike a SIGCHLD handler this takes no
// process-wide signal disposition away from the rest of the program, and
// unlike a double fork it needs no fork() in a multi-threaded process.
void ReapInBackground(int64_t pid) {
  std::thread([pid] { WaitProcess(pid); }).detach();
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<ProcessEntry> ProcessSnapshot() {
  std::vector<uint32_t> pids;
  if (DIR* d = opendir("/proc")) {
    while (const dirent* e = readdir(d)) {
      uint32_t pid = 0;
      if (ParsePid(e->d_name, pid)) pids.push_back(pid);
    }
    closedir(d);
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

    std::string name = BaseName(posix::ReadLink(dir + "/exe"));
    static constexpr std::string_view kDeleted = " (deleted)";
    if (name.size() > kDeleted.size() && name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    // Kernel threads and processes of other users without access show no
    // executable; their command name (cut at 15 characters) stands in.
    if (name.empty()) name = stat->substr(open + 1, close - open - 1);
    out.push_back({pid, std::move(name)});
  }
  return out;
}

bool TerminateProcess(uint32_t pid) {
  // 0 and values beyond INT_MAX would address process groups or every process.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  return kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

int64_t SpawnProcess(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty()) return -1;
  return Spawn(program, args, false);
}

int WaitProcess(int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return -1;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(static_cast<pid_t>(pid), &status, 0);
    if (r == static_cast<pid_t>(pid)) break;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::vector<std::string> SplitParameters(const std::string& params) {
  // The C runtime's rules: blanks and tabs outside quotes separate; a quote
  // toggles quoting; inside quotes "" is one literal quote; 2n backslashes
  // before a quote give n backslashes and the quote acts, 2n+1 give n
  // backslashes and a literal quote; other backslashes are literal.
  std::vector<std::string> out;
  std::size_t i = 0;
  const std::size_t n = params.size();
  for (;;) {
    while (i < n && (params[i] == ' ' || params[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      const char c = params[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t count = 0;
        while (i < n && params[i] == '\\') {
          ++count;
          ++i;
        }
        if (i < n && params[i] == '"') {
          arg.append(count / 2, '\\');
          if (count % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(count, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && params[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

bool ShellOpen(const std::string& file, const std::string& params) {
  if (file.empty()) return false;
  // Like the shell, fail on a missing file rather than let the opener report
  // it; a URL has no file to look for.
  struct stat st {};
  if (file.find("://") == std::string::npos && stat(file.c_str(), &st) != 0) return false;
  const int64_t pid = IsExecutableFile(file) ? Spawn(file, SplitParameters(params), false)
                                             : Spawn("xdg-open", {file}, true);
  if (pid < 0) return false;
  ReapInBackground(pid);
  return true;
}

}  // namespace platform
