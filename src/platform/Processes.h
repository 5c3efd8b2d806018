// Processes: the running ones, starting and waiting for a child, the shell's
// "open". POSIX uses /proc, posix_spawn and waitpid; Windows would use a
// tool-help snapshot, CreateProcessW and the process handle (FHandle).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Status.h"

namespace platform {

// The id of the running process.
[[nodiscard]] uint32_t CurrentProcessId();
// The arguments this process was started with, the program first, as UTF-8.
// Windows splits its UTF-16 command line (GetCommandLineW) by the C
// runtime's rules, so no ANSI code page garbles a name; POSIX reads
// /proc/self/cmdline. Empty when they cannot be read.
[[nodiscard]] std::vector<std::string> CommandLineArguments();

struct ProcessEntry {
  uint32_t pid = 0;
  std::string exeName;  // executable file name without directory
};
// Snapshot of running processes in ascending process id order.
[[nodiscard]] Result<std::vector<ProcessEntry>> ProcessSnapshot();
// Ends the process at once, without giving it a chance to clean up (SIGKILL
// on POSIX).
[[nodiscard]] Status TerminateProcess(uint32_t pid);

// A started child process. Wait() collects its end; a child that nobody
// waited for is collected in the background once the owner is gone (it is
// never stopped), so it never lingers as a zombie.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] uint32_t Pid() const { return FPid; }
  // Waits without a time limit until the process has ended: its exit status,
  // or 128 + the signal number when a signal ended it. Once only.
  [[nodiscard]] Result<int> Wait();

 private:
  // The implementation's way to make one; each OS defines it.
  friend struct ChildProcessMaker;
  ChildProcess(uint32_t pid, intptr_t handle, std::string program)
      : FPid(pid), FHandle(handle), FProgram(std::move(program)) {}
  void Release() noexcept;  // hands an unwaited child to the background

  uint32_t FPid = 0;      // 0: no child (moved from, or already waited for)
  intptr_t FHandle = -1;  // the OS's handle of the child where its id is not enough (none on POSIX)
  std::string FProgram;
};

// Starts `program` with the given arguments (argv[1..]), inheriting the
// environment, the current directory and the standard streams (no other
// handle). Errors read `Cannot start "<program>": <reason>`.
[[nodiscard]] Result<ChildProcess> SpawnProcess(const std::string& program, const std::vector<std::string>& args);
// Splits a parameter text into arguments at blanks outside double quotes,
// removing the quotes (the way a C runtime splits a command line).
[[nodiscard]] std::vector<std::string> SplitParameters(const std::string& params);
// The shell's "open": an executable file is spawned with `params` split into
// arguments, anything else is handed to the desktop's opener (xdg-open).
// Does not wait (the ended child is collected in the background). Fails when
// nothing could be started or the file does not exist (a URL is handed on as
// it is).
[[nodiscard]] Status ShellOpen(const std::string& file, const std::string& params);

// This process's environment, which the children it starts inherit. A name
// that is not set reads as nothing.
[[nodiscard]] std::optional<std::string> EnvironmentValue(const std::string& name);
[[nodiscard]] Status SetEnvironmentValue(const std::string& name, const std::string& value);

}  // namespace platform
