// Process snapshot, termination, spawning and the shell's "open" on Windows:
// a tool-help snapshot, TerminateProcess, CreateProcessW and ShellExecuteExW.
#include "platform/Processes.h"

#include "platform/win32/Spawn.h"
#include "platform/win32/WinUtil.h"

#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace platform {

// Makes the owner of a child that has just been started.
struct ChildProcessMaker {
  static ChildProcess Make(DWORD pid, HANDLE process, std::string program) {
    return ChildProcess(static_cast<uint32_t>(pid), reinterpret_cast<intptr_t>(process), std::move(program));
  }
};

namespace win32 {

namespace {

// Frees an attribute list made by InitializeProcThreadAttributeList.
struct AttributeListDelete {
  void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const noexcept {
    DeleteProcThreadAttributeList(list);
    ::operator delete(list);
  }
};
using AttributeList = std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, AttributeListDelete>;

// An attribute list that limits inheritance to `handles`; null when the
// system cannot make one (the child then inherits no handle at all).
AttributeList InheritOnly(std::vector<HANDLE>& handles) {
  if (handles.empty()) return nullptr;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  if (size == 0) return nullptr;
  auto* raw = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(::operator new(size));
  if (!InitializeProcThreadAttributeList(raw, 1, 0, &size)) {
    ::operator delete(raw);
    return nullptr;
  }
  AttributeList list(raw);
  if (!UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                 handles.size() * sizeof(HANDLE), nullptr, nullptr))
    return nullptr;
  return list;
}

}  // namespace

std::wstring BuildCommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::wstring line;
  line += QuoteArgument(Widen(program));
  for (const auto& a : args) {
    line += L' ';
    line += QuoteArgument(Widen(a));
  }
  return line;
}

Result<ChildProcess> SpawnChild(const std::string& program, const std::vector<std::string>& args, HANDLE job) {
  const std::wstring application = Widen(program);
  std::wstring commandLine = BuildCommandLine(program, args);

  // Only the standard handles are inherited. Any other inheritable handle (a
  // mutex held by this instance, a pipe) must not outlive us in the child.
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  info.StartupInfo.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  info.StartupInfo.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::vector<HANDLE> inherited;
  for (HANDLE h : {info.StartupInfo.hStdInput, info.StartupInfo.hStdOutput, info.StartupInfo.hStdError}) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
    if (std::find(inherited.begin(), inherited.end(), h) != inherited.end()) continue;
    // The handle list takes inheritable handles only.
    if (SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) inherited.push_back(h);
  }
  const AttributeList attributes = InheritOnly(inherited);
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (attributes) {
    flags |= EXTENDED_STARTUPINFO_PRESENT;
    info.lpAttributeList = attributes.get();
  }
  if (job) flags |= CREATE_SUSPENDED;

  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, attributes ? TRUE : FALSE, flags,
                      nullptr, nullptr, &info.StartupInfo, &pi))
    return LastError("start", program);
  const UniqueHandle thread(pi.hThread);
  UniqueHandle process(pi.hProcess);
  if (job) {
    // Without the job the child still runs; only what the job adds is lost.
    (void)AssignProcessToJobObject(job, process.Get());
    if (ResumeThread(thread.Get()) == static_cast<DWORD>(-1)) {
      const OsError error = LastError("start", program);
      ::TerminateProcess(process.Get(), 1);
      return error;
    }
  }
  return ChildProcessMaker::Make(pi.dwProcessId, process.Release(), program);
}

}  // namespace win32

Result<int> ChildProcess::Wait() {
  if (FPid == 0) return OsError::FromCode(ERROR_INVALID_HANDLE, "wait for", FProgram);
  FPid = 0;
  const win32::UniqueHandle process(reinterpret_cast<HANDLE>(std::exchange(FHandle, -1)));
  if (WaitForSingleObject(process.Get(), INFINITE) == WAIT_FAILED) return win32::LastError("wait for", FProgram);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.Get(), &code)) return win32::LastError("wait for", FProgram);
  // An NTSTATUS of a crash (0xC0000005) reads as the negative number it is
  // as a signed code.
  return static_cast<int>(code);
}

// Windows keeps no zombies: an ended child goes once its last handle is
// closed, so an unwaited child only needs its handle closed.
void ChildProcess::Release() noexcept {
  FPid = 0;
  const win32::UniqueHandle process(reinterpret_cast<HANDLE>(std::exchange(FHandle, -1)));
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

std::vector<std::string> CommandLineArguments() {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return {};
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(win32::Narrow(wide[i]));
  LocalFree(wide);
  return out;
}

Result<std::vector<ProcessEntry>> ProcessSnapshot() {
  const win32::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.IsOpen()) return win32::LastError("list", "processes");
  std::vector<ProcessEntry> out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.Get(), &entry); more; more = Process32NextW(snapshot.Get(), &entry)) {
    // Id 0 is the idle pseudo-process, no program.
    if (entry.th32ProcessID == 0) continue;
    // The tool help gives the file name of the executable, without directory.
    out.push_back({static_cast<uint32_t>(entry.th32ProcessID), win32::Narrow(entry.szExeFile)});
  }
  if (const DWORD code = GetLastError(); code != ERROR_NO_MORE_FILES && code != ERROR_SUCCESS && out.empty())
    return OsError::FromCode(static_cast<int>(code), "list", "processes");
  std::sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

Status TerminateProcess(uint32_t pid) {
  const std::string object = std::to_string(pid);
  if (pid == 0) return OsError::FromCode(ERROR_INVALID_PARAMETER, "terminate process", object);
  const win32::UniqueHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  if (!process.IsOpen()) return win32::LastError("terminate process", object);
  // 128 + 9: a waiter reads the same status as for a process killed on POSIX.
  if (!::TerminateProcess(process.Get(), 137)) return win32::LastError("terminate process", object);
  return {};
}

Result<ChildProcess> SpawnProcess(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty()) return OsError::FromCode(ERROR_FILE_NOT_FOUND, "start", program);
  return win32::SpawnChild(program, args, nullptr);
}

Status ShellOpen(const std::string& file, const std::string& params) {
  if (file.empty()) return OsError::FromCode(ERROR_FILE_NOT_FOUND, "open", file);
  const std::wstring wideFile = win32::Widen(file);
  // Fail on a missing file here rather than let the shell show a message box
  // about it; a URL has no file to look for.
  if (file.find("://") == std::string::npos && GetFileAttributesW(wideFile.c_str()) == INVALID_FILE_ATTRIBUTES)
    return win32::LastError("open", file);
  const std::wstring wideParams = win32::Widen(params);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC: this thread may end soon after and has no message loop to finish
  // the request on; NO_UI: failures come back here, never as a dialog.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = wideFile.c_str();
  info.lpParameters = wideParams.empty() ? nullptr : wideParams.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return win32::LastError("open", file);
  // Not waited for: a document's opener may run for as long as the user likes.
  const win32::UniqueHandle process(info.hProcess);
  return {};
}

// The process's own block (GetEnvironmentVariableW), which CreateProcessW
// hands to children; the C runtime's copy is not used.
std::optional<std::string> EnvironmentValue(const std::string& name) {
  const std::wstring wideName = win32::Widen(name);
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return win32::Narrow(value);
    }
    value.resize(n);
  }
}

Status SetEnvironmentValue(const std::string& name, const std::string& value) {
  if (!SetEnvironmentVariableW(win32::Widen(name).c_str(), win32::Widen(value).c_str()))
    return win32::LastError("set the environment variable", name);
  return {};
}

}  // namespace platform
