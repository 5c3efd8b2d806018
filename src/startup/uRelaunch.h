// The program entry's self-relaunch: under its installed name the updater
// copies itself to "KivraUpdate_.exe" beside itself, starts the copy with the
// same parameters, waits for it and ends with its exit code, so that the
// installed file can be replaced by an update while the copy works and yet
// whoever started the installed file learns how the run ended.
#pragma once

#include <optional>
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
// an older copy is started then), makes the copy executable, starts it with
// GetAllParams(argc, argv) split into arguments as the shell splits them, and
// waits for it. SIGTERM and SIGINT that reach this process meanwhile are
// passed on to the copy. Returns the copy's exit code, Unexpected (1) when a
// signal ended it, or nothing when no copy could be started at all (none
// could be written and none was there): the caller then does the work
// itself, from the installed file.
[[nodiscard]] std::optional<int> Relaunch(const std::string& exePath, int argc, const char* const* argv);
