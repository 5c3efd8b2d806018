// The rights of this process to change the installation.
#pragma once

#include <string>

#include "platform/Status.h"

namespace platform {

// Whether this process may create and remove files in `dir`, found by
// creating a temporary file there and removing it (permission bits alone do
// not tell: root, read-only mounts, access lists). The error carries the
// OS's error number.
[[nodiscard]] Status CheckDirectoryWritable(const std::string& dir);

// Whether the system offers a standard way to run a program with
// administrator rights after asking the user.
[[nodiscard]] bool ElevationAvailable();

}  // namespace platform
