// Per-user secret protection: libsodium secretbox under a random key kept in
// a file that only the user can read.
#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/Platform.h"
#include "platform/posix/PosixUtil.h"

namespace platform {

namespace {

std::mutex gKeyMutex;
std::string gKeyFileOverride;

constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;
constexpr std::size_t kNonceSize = crypto_secretbox_NONCEBYTES;

std::string KeyFilePath() {
  {
    std::lock_guard lock(gKeyMutex);
    if (!gKeyFileOverride.empty()) return gKeyFileOverride;
  }
  std::string base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      const passwd* pw = getpwuid(getuid());
      home = pw ? pw->pw_dir : "/";
    }
    base = std::string(home) + "/.config";
  }
  return base + "/kivra/secret.key";
}

// The key, when the key file holds one of the right size.
bool LoadKey(const std::string& path, unsigned char (&key)[kKeySize]) {
  const auto bytes = ReadFileBytes(path, kKeySize + 1);
  if (!bytes || bytes->size() != kKeySize) return false;
  std::copy(bytes->begin(), bytes->end(), key);
  return true;
}

// Creates the key file with a fresh random key unless one exists. The key is
// written to a private temporary file and linked into place, so a reader
// never sees a half-written key and two processes agree on one key.
bool CreateKey(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  if (!DirectoryExists(dir)) {
    const auto parentSlash = dir.rfind('/');
    if (parentSlash != std::string::npos && parentSlash > 0) ForceDirectories(dir.substr(0, parentSlash));
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  unsigned char key[kKeySize];
  randombytes_buf(key, sizeof key);
  std::string tmp = path + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return false;
  const bool written = fchmod(fd, 0600) == 0 && posix::WriteAll(fd, key, sizeof key) && fsync(fd) == 0;
  sodium_memzero(key, sizeof key);
  close(fd);
  const bool linked = written && (link(tmp.c_str(), path.c_str()) == 0 || errno == EEXIST);
  unlink(tmp.c_str());
  return linked;
}

bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

void SetSecretKeyFileOverride(const std::string& path) {
  std::lock_guard lock(gKeyMutex);
  gKeyFileOverride = path;
}

std::string ProtectSecret(const std::string& clear) {
  if (!SodiumReady()) return {};
  const std::string path = KeyFilePath();
  unsigned char key[kKeySize];
  if (!LoadKey(path, key) && !(CreateKey(path) && LoadKey(path, key))) return {};
  std::string sealed(kNonceSize + crypto_secretbox_MACBYTES + clear.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  randombytes_buf(out, kNonceSize);
  crypto_secretbox_easy(out + kNonceSize, reinterpret_cast<const unsigned char*>(clear.data()), clear.size(), out,
                        key);
  sodium_memzero(key, sizeof key);
  return sealed;
}

std::optional<std::string> UnprotectSecret(const std::string& sealed) {
  if (!SodiumReady() || sealed.size() < kNonceSize + crypto_secretbox_MACBYTES) return std::nullopt;
  unsigned char key[kKeySize];
  if (!LoadKey(KeyFilePath(), key)) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string clear(sealed.size() - kNonceSize - crypto_secretbox_MACBYTES, '\0');
  const int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(clear.data()), in + kNonceSize,
                                            sealed.size() - kNonceSize, in, key);
  sodium_memzero(key, sizeof key);
  if (rc != 0) return std::nullopt;
  return clear;
}

}  // namespace platform
