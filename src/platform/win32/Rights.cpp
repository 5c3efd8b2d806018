// Directory write check and elevation through ShellExecuteExW "runas" on
// Windows, where the system's consent prompt (UAC) asks the user.
#include "platform/Rights.h"

#include "platform/win32/WinUtil.h"

#include <shellapi.h>

namespace platform {

namespace {

// The process runs with an elevated (administrator) token already.
bool IsElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  const win32::UniqueHandle owner(token);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) && elevation.TokenIsElevated;
}

}  // namespace

Status CheckDirectoryWritable(const std::string& dir) {
  constexpr std::string_view verb = "write";
  std::string prefix = dir;
  if (prefix.empty() || !win32::IsDelimiter(prefix.back())) prefix += '\\';
  // The file goes with its handle, whatever happens after the creation.
  auto tmp = win32::CreateTemporaryIn(prefix, "KivraWriteCheck", verb, dir);
  if (!tmp) return tmp.Error();
  FILE_DISPOSITION_INFO dispose{TRUE};
  if (!SetFileInformationByHandle(tmp->handle.Get(), FileDispositionInfo, &dispose, sizeof dispose)) {
    const OsError error = win32::LastError(verb, dir);
    (void)tmp->handle.Close();
    DeleteFileW(win32::Widen(tmp->path).c_str());
    return error;
  }
  return {};
}

// UAC can raise a process that is not elevated already. Under Wine every
// process counts as elevated, so this answers false there.
bool ElevationAvailable() { return !IsElevated(); }

// There is no command that elevates on Windows: RunElevated asks the shell.
Result<std::vector<std::string>> ElevationCommand(const std::string& program, const std::vector<std::string>&) {
  return OsError(ERROR_NOT_SUPPORTED, "elevate", program,
                 "Windows elevates a program through the shell, not a command");
}

// The program's own exit code, or 126 (as pkexec's) when the user dismissed
// the consent prompt.
Result<ProcessEnd> RunElevated(const std::string& program, const std::vector<std::string>& args) {
  constexpr std::string_view verb = "elevate";
  const std::wstring file = win32::Widen(program);
  std::wstring parameters;
  for (const std::string& arg : args) {
    if (!parameters.empty()) parameters += L' ';
    parameters += win32::QuoteArgument(win32::Widen(arg));
  }
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) {
    if (GetLastError() == ERROR_CANCELLED) return ProcessEnd{126, 0};
    return win32::LastError(verb, program);
  }
  if (!info.hProcess) return OsError(ERROR_INVALID_HANDLE, verb, program, "The shell started no process");
  const win32::UniqueHandle process(info.hProcess);
  if (WaitForSingleObject(process.Get(), INFINITE) != WAIT_OBJECT_0) return win32::LastError("wait for", program);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.Get(), &code)) return win32::LastError("wait for", program);
  return ProcessEnd{static_cast<int>(code), 0};
}

}  // namespace platform
