// Paths: splitting a path at its last delimiter and the directory the
// system works in. A Windows implementation treats '\' as a delimiter too.
#pragma once

#include <string>

namespace platform {

// The directory part of a path with its trailing delimiter ("/a/b/c" ->
// "/a/b/"), "" for a bare name. ExtractFilePath(p) + ExtractFileName(p) == p.
[[nodiscard]] std::string ExtractFilePath(const std::string& path);
// The name after the last delimiter ("/a/b/c" -> "c"); "" when the path ends
// with a delimiter.
[[nodiscard]] std::string ExtractFileName(const std::string& path);

// Full path of the running executable file; "" when the system cannot tell.
[[nodiscard]] std::string ExecutablePath();

// Directory of the running executable with a trailing delimiter, unless a
// test has set an override (SetApplicationDirOverride). Every file of the
// system is named relative to it.
[[nodiscard]] std::string ApplicationDir();
// Tests point the whole system at a temporary directory; "" removes it.
// The directory gets a trailing '/' if it lacks one.
void SetApplicationDirOverride(const std::string& dir);

}  // namespace platform
