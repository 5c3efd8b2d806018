// Running a program in this one's place on Windows. The child shares this
// process's console and process group, so the console's Ctrl+C, Ctrl+Break
// and close events reach it directly; this process only keeps them from
// ending it while the child runs. A forced end of this process (TerminateProcess,
// which no handler sees) ends the child too: it runs in a job that is killed
// when its last handle, ours, is closed.
#include "platform/Launch.h"

#include "platform/Processes.h"
#include "platform/win32/Spawn.h"
#include "platform/win32/WinUtil.h"

namespace platform {

namespace {

BOOL WINAPI RelayConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // The child has the event too; this process stays to report its end.
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends this process once the handler returns. The child has
      // the event too: this process goes on waiting for its end and ends by
      // its own course (which ends this handler's thread too), or when the
      // system's grace time is over.
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

// Installs the relaying handler for its lifetime. Handlers run last-installed
// first, so the termination requests of Termination.cpp are held back meanwhile
// and have their earlier effect again afterwards.
class RelayScope {
 public:
  RelayScope() : FInstalled(SetConsoleCtrlHandler(RelayConsoleEvent, TRUE) != FALSE) {}
  ~RelayScope() {
    if (FInstalled) SetConsoleCtrlHandler(RelayConsoleEvent, FALSE);
  }
  RelayScope(const RelayScope&) = delete;
  RelayScope& operator=(const RelayScope&) = delete;

 private:
  bool FInstalled;
};

// A job that ends its processes when this process lets go of it, also by a
// forced end. Only the child itself belongs to it: what the child starts
// breaks away silently, so a program it launches outlives us both.
win32::UniqueHandle NewKillOnCloseJob() {
  win32::UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.IsOpen()) return {};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  if (!SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) return {};
  return job;
}

}  // namespace

Result<ProcessEnd> RunRelayingTermination(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty()) return OsError::FromCode(ERROR_FILE_NOT_FOUND, "start", program);
  RelayScope relay;
  // Without a job the child still runs: only a forced end of this process
  // then leaves it running.
  win32::UniqueHandle job = NewKillOnCloseJob();
  auto child = win32::SpawnChild(program, args, job.IsOpen() ? job.Get() : nullptr);
  if (!child) return child.Error();
  auto code = child->Wait();
  if (!code) return code.Error();
  return ProcessEnd{*code, 0};
}

}  // namespace platform
