// Whether this process may write a directory, and the system's standard way
// to run a program with administrator rights. Windows would elevate through
// ShellExecuteExW "runas" and keep no variables (ElevationCommand is POSIX's).
#pragma once

#include <string>
#include <vector>

#include "platform/Launch.h"
#include "platform/Status.h"

namespace platform {

// Tries what a writer will do: creates a temporary file in `dir` and removes
// it again. Asking the system for the rights alone is not enough: it says yes
// to an administrator on a read-only file system, and it knows nothing of
// some network file systems' rules. The error carries the OS's code of the
// step that failed (of class NoPermission for no right or a read-only file
// system, NoSpace, NotFound, ...) and reads `Cannot write "<dir>": <reason>`.
[[nodiscard]] Status CheckDirectoryWritable(const std::string& dir);

// The variables of the desktop session that a program run with administrator
// rights needs to reach the user's display; the elevation resets the
// environment, so they are handed on explicitly (only those that are set).
inline constexpr const char* ElevationKeptVariables[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"};

// True when the system's elevation (pkexec of polkit) is on the PATH and this
// process is no administrator already (for whom it would change nothing).
// Elevation does not help on a read-only file system.
[[nodiscard]] bool ElevationAvailable();

// The command line that runs `program` with `args` with administrator
// rights: pkexec (its full path as found on the PATH), then env (its full
// path) with NAME=value for each of ElevationKeptVariables that is set, then
// `program` and `args`; no shell, so nothing in them is interpreted. Errors:
// of class NotFound when pkexec or env is not on the PATH; an invalid
// argument when `program` is no absolute path or holds '=' (env would take
// it for a variable).
// Errors read `Cannot elevate "<program>": <reason>`.
[[nodiscard]] Result<std::vector<std::string>> ElevationCommand(const std::string& program,
                                                                const std::vector<std::string>& args);

// Runs ElevationCommand(program, args) and waits for it (relaying
// termination requests as RunRelayingTermination does). The exit code is the
// program's, or pkexec's own: 126 when the user dismissed the request for a
// password, 127 when not authorised or no authentication agent could ask.
[[nodiscard]] Result<ProcessEnd> RunElevated(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform
