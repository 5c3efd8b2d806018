#include "platform/Rights.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace platform {

Status CheckDirectoryWritable(const std::string& dir) {
  std::string probe = dir;
  if (!probe.empty() && probe.back() != '/') probe += '/';
  probe += ".kivra-write-test-" + std::to_string(getpid());
  const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return OsError::FromCode(errno, "write into", dir);
  close(fd);
  if (unlink(probe.c_str()) != 0) return OsError::FromCode(errno, "remove a file in", dir);
  return {};
}

bool ElevationAvailable() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string candidate = std::string(rest.substr(0, colon)) + "/pkexec";
    if (access(candidate.c_str(), X_OK) == 0) return true;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return false;
}

}  // namespace platform
