// Starting a child process, shared by Processes.cpp and Launch.cpp.
#pragma once

#include <string>
#include <vector>

#include "platform/Processes.h"
#include "platform/win32/WinUtil.h"

namespace platform::win32 {

// The command line that the C runtime splits back into exactly `program`
// and `args` (SplitParameters' rules).
[[nodiscard]] std::wstring BuildCommandLine(const std::string& program, const std::vector<std::string>& args);

// Starts `program` (a path, not looked up on the search path) with `args`,
// inheriting the environment, the current directory, the console and the
// standard handles, no other handle. With `job` valid the child is placed in
// that job before it runs a single instruction of its own. Errors read
// `Cannot start "<program>": <reason>`.
[[nodiscard]] Result<ChildProcess> SpawnChild(const std::string& program, const std::vector<std::string>& args,
                                              HANDLE job);

}  // namespace platform::win32
