#include "update/uLib.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/Classes.h"
#include "base/SysUtils.h"
#include "platform/Files.h"
#include "platform/Processes.h"

uint32_t FindProcessByName(const std::string& name) {
  // Snapshot names carry no directory, so a name with one never matches.
  if (name.find_first_of("/\\") != std::string::npos) return 0;
  const auto snapshot = platform::ProcessSnapshot();
  if (!snapshot) return 0;
  for (const auto& entry : *snapshot)
    if (SameText(entry.exeName, name)) return entry.pid;
  return 0;
}

bool TerminateProcessById(uint32_t id) { return id != 0 && platform::TerminateProcess(id).Ok(); }

bool KillProcessByName(const std::string& name) { return TerminateProcessById(FindProcessByName(name)); }

bool ProcessExists(const std::string& name) { return FindProcessByName(name) != 0; }

bool DeleteDirectory(const std::string& path) {
  std::string dir = StringReplaceAll(path, "\\", "/");
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  // A symbolic link in place of the directory is removed as a link: its
  // target lies outside the tree that was asked for.
  if (!dir.empty() && platform::IsSymlink(dir)) {
    const bool existed = platform::DirectoryExists(dir);
    (void)platform::RemoveFile(dir);
    return existed;
  }
  dir += '/';
  if (!platform::DirectoryExists(dir)) return false;
  // Removal is best effort: what cannot be removed stays, and so do the
  // directories above it.
  if (const auto entries = platform::ListDirectory(dir)) {
    for (const auto& entry : *entries) {
      const std::string full = dir + entry.name;
      if (entry.isDirectory)
        DeleteDirectory(full);
      else
        (void)platform::RemoveFile(full);  // files and symbolic links (never their targets)
    }
  }
  (void)platform::RemoveEmptyDirectory(dir);
  return true;
}

int32_t CompareVersion(const std::string& first, const std::string& second) {
  if (first == second) return 0;
  const auto blank = [](const std::string& s) { return std::all_of(s.begin(), s.end(), IsTrimmedChar); };
  if (blank(first) || blank(second)) return 0;
  // Item by item without copies: a decision compares a version per file.
  TItemReader a(first, '.'), b(second, '.');
  std::string_view x, y;
  std::string bufferA, bufferB;
  for (int i = 0; a.Next(x, bufferA); ++i) {
    const int32_t xv = StrToInt(x);
    if (!b.Next(y, bufferB)) throw EListError(Format("List index out of bounds (%d)", i));
    const int32_t yv = StrToInt(y);
    if (xv < yv) return 1;
    if (xv > yv) return -1;
  }
  return 0;
}

void RunApp(const std::string& fileName, const std::string& params) {
  (void)platform::ShellOpen(fileName, Trim(params) + " -debug");
}

namespace {

TMessageDialogs& Dialogs() {
  static TMessageDialogs dialogs;
  return dialogs;
}

}  // namespace

TMessageDialogs SetMessageDialogs(TMessageDialogs dialogs) {
  std::swap(Dialogs(), dialogs);
  return dialogs;
}

TConfirmAnswer ShowConfirm(const std::string& Text) {
  return Dialogs().Confirm ? Dialogs().Confirm(Text) : TConfirmAnswer::Closed;
}

void ShowInfo(const std::string& Text) {
  if (Dialogs().Info) Dialogs().Info(Text);
}
