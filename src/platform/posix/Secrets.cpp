// Per-user secret protection: libsodium secretbox under a random key kept in
// a file that only the user can read.
#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/Paths.h"
#include "platform/Secrets.h"
#include "platform/posix/Handles.h"
#include "platform/posix/PosixUtil.h"

namespace platform {

namespace {

std::mutex gKeyMutex;
std::string gKeyFileOverride;

constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;
constexpr std::size_t kNonceSize = crypto_secretbox_NONCEBYTES;

// Wipes the key when it goes out of scope, whichever way that happens.
struct TKey {
  unsigned char bytes[kKeySize];
  ~TKey() { sodium_memzero(bytes, sizeof bytes); }
};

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

// Reads the key. Refuses a key file that group or others may read or write:
// a key that others could read protects nothing, and one that others could
// write could have been planted to seal the password under their key.
Status LoadKey(const std::string& path, TKey& key) {
  const posix::FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.IsOpen()) return posix::LastError("read", path);
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0) return posix::LastError("read", path);
  if (st.st_mode & 066) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return OsError(EACCES, "use key file", path,
                   std::string("it may be read or written by other users (mode ") + mode + ")");
  }
  std::size_t got = 0;
  unsigned char extra;
  for (;;) {
    const ssize_t n = got < kKeySize ? posix::ReadSome(fd.Get(), key.bytes + got, kKeySize - got)
                                     : posix::ReadSome(fd.Get(), &extra, 1);
    if (n < 0) return posix::LastError("read", path);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > kKeySize) break;
  }
  if (got != kKeySize)
    return OsError(0, "use key file", path, "it does not hold a key of " + std::to_string(kKeySize) + " bytes");
  return {};
}

// Creates the key file with a fresh random key unless one exists. The key is
// written to a private temporary file and linked into place, so a reader
// never sees a half-written key and two processes agree on one key. The
// directories made on the way are private whatever the umask.
Status CreateKey(const std::string& path) {
  const std::string dir = ExtractFilePath(path);
  if (!dir.empty()) {
    if (Status made = posix::MakeDirectories(dir, 0700); !made) return made;
  }
  auto tmp = posix::CreateTemporaryBeside(path, "create key file");
  if (!tmp) return tmp.Error();
  std::optional<OsError> error;
  {
    TKey key;
    randombytes_buf(key.bytes, sizeof key.bytes);
    if (fchmod(tmp->fd.Get(), 0600) != 0 || !posix::WriteAll(tmp->fd.Get(), key.bytes, sizeof key.bytes) ||
        fsync(tmp->fd.Get()) != 0)
      error = posix::LastError("create key file", path);
  }
  if (!error && link(tmp->path.c_str(), path.c_str()) != 0 && errno != EEXIST)
    error = posix::LastError("create key file", path);
  unlink(tmp->path.c_str());
  if (error) return *error;
  return {};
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

Result<std::string> ProtectSecret(const std::string& clear) {
  const std::string path = KeyFilePath();
  if (!SodiumReady()) return OsError(0, "use key file", path, "the cryptography library cannot start");
  TKey key;
  Status loaded = LoadKey(path, key);
  if (!loaded && loaded.Error().Code() == ENOENT) {
    posix::RemoveStaleTemporaries(path);
    if (Status created = CreateKey(path); !created) return created.Error();
    loaded = LoadKey(path, key);
  }
  if (!loaded) return loaded.Error();
  std::string sealed(kNonceSize + crypto_secretbox_MACBYTES + clear.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  randombytes_buf(out, kNonceSize);
  crypto_secretbox_easy(out + kNonceSize, reinterpret_cast<const unsigned char*>(clear.data()), clear.size(), out,
                        key.bytes);
  return sealed;
}

Result<std::string> UnprotectSecret(const std::string& sealed) {
  const std::string path = KeyFilePath();
  if (!SodiumReady()) return OsError(0, "use key file", path, "the cryptography library cannot start");
  if (sealed.size() < kNonceSize + crypto_secretbox_MACBYTES)
    return OsError(0, "open secret with key file", path, "the sealed data is too short");
  TKey key;
  if (Status loaded = LoadKey(path, key); !loaded) return loaded.Error();
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string clear(sealed.size() - kNonceSize - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(clear.data()), in + kNonceSize,
                                 sealed.size() - kNonceSize, in, key.bytes) != 0)
    return OsError(0, "open secret with key file", path, "the data is damaged or was sealed with another key");
  return clear;
}

}  // namespace platform
