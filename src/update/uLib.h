// Free utilities of the update engine: versions, processes, the staging
// directory, starting programs; and the thin wrappers over the support services.
#pragma once

#include <cstdint>
#include <string>

#include "support/uMultipleLanguages.h"  // GetLngText
#include "support/uVxDbg.h"              // DebugLog

[[nodiscard]] uint32_t FindProcessByName(const std::string& name);
[[nodiscard]] bool TerminateProcessById(uint32_t id);
bool KillProcessByName(const std::string& name);
[[nodiscard]] bool ProcessExists(const std::string& name);
// Deletes a directory tree; true when the directory existed. Never follows a
// symbolic link out of the tree.
bool DeleteDirectory(const std::string& path);
// 1: the second version is newer; -1: the first is; 0: equal or either blank.
// Throws EConvertError / EListError as described with the implementation.
[[nodiscard]] int32_t CompareVersion(const std::string& first, const std::string& second);
// Opens the file through the shell with Trim(params) + " -debug".
void RunApp(const std::string& fileName, const std::string& params);
