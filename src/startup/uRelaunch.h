// The program entry's self-relaunch: under its installed name the updater
// copies itself to "KivraUpdate_.exe" beside itself, starts the copy with the
// same parameters and ends, so that the installed file can be replaced by an
// update while the copy works.
#pragma once

#include <string>

inline constexpr const char* InstalledExeName = "KivraUpdate.exe";
inline constexpr const char* CopyExeFileName = "KivraUpdate_.exe";

// Full path of the copy; set by Relaunch only.
extern std::string CopyExeName;

// True when "KivraUpdate.exe" occurs in the path (case-sensitive, anywhere)
// and the path is not the copy's own path: a copy that lies in a directory
// whose name holds "KivraUpdate.exe" must not relaunch itself again and again.
[[nodiscard]] bool NeedsRelaunch(const std::string& exePath);

// Copies exePath over <its directory>KivraUpdate_.exe (a failure is ignored:
// an older copy is started then), makes the copy executable and starts it
// through the shell with GetAllParams(argc, argv). Does not wait.
void Relaunch(const std::string& exePath, int argc, const char* const* argv);
