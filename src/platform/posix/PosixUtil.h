// Small EINTR-safe helpers shared by the POSIX implementation files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace platform::posix {

// Target of a symbolic link; "" when it cannot be read.
std::string ReadLink(const std::string& path);
// read() repeated on EINTR: bytes read, 0 at the end, -1 on error.
ssize_t ReadSome(int fd, void* buf, std::size_t size);
// Writes every byte (repeating on EINTR and short writes).
bool WriteAll(int fd, const void* data, std::size_t size);

}  // namespace platform::posix
