/*
 * Converts text between UTF-8 and UTF-16, takes paths apart, owns handles and wraps the file calls
 * that the Windows sources share. Paths arrive as UTF-8 and are widened just before a system call.
 * A file is replaced in steps: a temporary is created in the target's directory, filled with
 * WriteAll, closed, and renamed over the target by MoveReplace. RemoveStaleTemporaries later
 * clears what a killed writer left, telling it from live files by their sharing mode. Reads,
 * writes and renames that return false leave the reason in GetLastError, so it must be fetched
 * before another system call.
 */
#include "platform/win32/WinUtil.h"

#include <bcrypt.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

namespace platform::win32 {

// The first call measures and the second fills. The explicit length keeps a terminator out of the
// count, and empty input returns early because the system rejects a length of zero. Malformed
// bytes do not fail: they become U+FFFD.
std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// Works as Widen does, in two calls. An unpaired surrogate becomes U+FFFD, so a name that holds
// one does not come back unchanged.
std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

OsError LastError(std::string_view verb, std::string_view object) {
  // Read first, before building the error can disturb it.
  const DWORD code = GetLastError();
  return OsError::FromCode(static_cast<int>(code), verb, object);
}

std::size_t LastDelimiter(std::string_view path) {
  const std::size_t at = path.find_last_of("/\\");
  // npos when there is no delimiter; CreateTemporaryBeside relies on npos + 1 being 0.
  return at;
}

// The length of the part that cannot be trimmed or created: 3 for "C:\dir", 2 for "C:dir"
// (relative to the drive's current directory), 1 for "\dir" and 0 for "dir".
std::size_t RootLength(std::string_view path) {
  if (path.size() >= 2 && IsDelimiter(path[0]) && IsDelimiter(path[1])) {
    // \\server\share\ (or \\?\C:\ and \\.\device\: the same shape).
    std::size_t at = 2;
    // One pass for the server and one for the share, each with its delimiter: in "\\srv\share\x"
    // `at` goes from 2 to 6 to 12. A path that ends early is root as a whole.
    for (int part = 0; part < 2 && at < path.size(); ++part) {
      while (at < path.size() && !IsDelimiter(path[at])) ++at;
      if (at < path.size()) ++at;
    }
    return at;
  }
  if (path.size() >= 2 && path[1] == ':' && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    return path.size() >= 3 && IsDelimiter(path[2]) ? 3 : 2;
  return !path.empty() && IsDelimiter(path[0]) ? 1 : 0;
}

std::string WithoutTrailingDelimiters(std::string path) {
  // Trimming stops at the root: "C:\" cut to "C:" would mean the drive's current directory
  // instead.
  const std::size_t root = RootLength(path);
  while (path.size() > std::max<std::size_t>(root, 1) && IsDelimiter(path.back())) path.pop_back();
  return path;
}

UniqueHandle::~UniqueHandle() {
  if (IsOpen()) CloseHandle(FHandle);
}

UniqueHandle& UniqueHandle::operator=(UniqueHandle&& other) noexcept {
  // Moving a handle onto itself would otherwise close it and keep nothing.
  if (this != &other) {
    if (IsOpen()) CloseHandle(FHandle);
    FHandle = std::exchange(other.FHandle, INVALID_HANDLE_VALUE);
  }
  return *this;
}

bool UniqueHandle::Close() {
  if (!IsOpen()) return true;
  // The handle is forgotten before the result is known, so a failed close is not repeated by the
  // destructor, and a second Close returns true.
  return CloseHandle(std::exchange(FHandle, INVALID_HANDLE_VALUE)) != 0;
}

// True with `got` at 0 means the end of the input. `got` may be less than `size`, and on failure
// it is left untouched.
bool ReadSome(HANDLE h, void* buf, std::size_t size, std::size_t& got) {
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(h, buf, want, &n, nullptr)) {
    // A pipe whose writer has gone ends like a file.
    if (GetLastError() == ERROR_BROKEN_PIPE) {
      got = 0;
      return true;
    }
    return false;
  }
  got = n;
  return true;
}

// Appends to `out`, and what it already holds counts towards `maxBytes`. Longer input is cut at
// the limit without an error. From empty with a limit of 100000, the reads ask for at most 65536
// and then, if that was filled, 34464 bytes.
bool ReadUpTo(HANDLE h, std::size_t maxBytes, std::string& out) {
  char buf[1 << 16];
  while (out.size() < maxBytes) {
    std::size_t n = 0;
    if (!ReadSome(h, buf, std::min(sizeof buf, maxBytes - out.size()), n)) return false;
    if (n == 0) break;
    out.append(buf, n);
  }
  return true;
}

bool WriteAll(HANDLE h, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD n = 0;
    // A DWORD cannot hold every size_t, so a piece is at most 1 GiB.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!WriteFile(h, p, want, &n, nullptr)) return false;
    // No progress without an error would loop for ever; the code is set so that callers have a
    // reason to report.
    if (n == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    p += n;
    size -= n;
  }
  return true;
}

// Tells of a link itself, not its target. INVALID_FILE_ATTRIBUTES stands for any failure, not just
// a missing file.
DWORD AttributesOf(const std::string& path) { return GetFileAttributesW(Widen(path).c_str()); }

UniqueHandle OpenForExamining(const std::string& path, bool followLinks) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  return UniqueHandle(CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, flags,
                                  nullptr));
}

// Works from the top level down and accepts directories that exist. Levels made before a failure
// stay.
Status MakeDirectories(const std::string& path) {
  // Errors name the directory that was asked for; the reason tells what
  // stood in the way.
  constexpr std::string_view verb = "create directory";
  if (path.empty()) return OsError::FromCode(ERROR_PATH_NOT_FOUND, verb, path);
  const std::size_t root = RootLength(path);
  // Each prefix that ends before a delimiter, then the whole path, is one level.
  for (std::size_t end = root;; ++end) {
    // "C:\a\b" starts at 3, gives "C:\a" at 4, then finds no delimiter and takes the whole path.
    end = path.find_first_of("/\\", end);
    const std::string level = path.substr(0, end);
    // Skips the root and the empty levels that doubled or trailing delimiters produce.
    if (level.size() > root && !IsDelimiter(level.back())) {
      if (!CreateDirectoryW(Widen(level).c_str(), nullptr)) {
        // Saved before AttributesOf can overwrite it.
        const DWORD code = GetLastError();
        const DWORD attributes = AttributesOf(level);
        if (code != ERROR_ALREADY_EXISTS && code != ERROR_ACCESS_DENIED)
          return OsError::FromCode(static_cast<int>(code), verb, path);
        // A drive's root and some shares answer "access denied" for a
        // directory that is there.
        if (attributes == INVALID_FILE_ATTRIBUTES) return OsError::FromCode(static_cast<int>(code), verb, path);
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
          return OsError::FromCode(level.size() < path.size() ? ERROR_DIRECTORY : ERROR_ALREADY_EXISTS, verb, path);
      }
    }
    // Must leave before the increment, which would wrap npos to 0 and start over.
    if (end == std::string::npos) break;
  }
  return {};
}

namespace {

constexpr std::size_t kTempSuffixLength = 6;
constexpr char kTempSuffixChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The name of a temporary of `name`: ".<name>." and six letters or digits.
// Names compare case-insensitively on Windows.
bool IsTemporaryOf(std::wstring_view entry, std::wstring_view name) {
  // The length test comes first and makes the indexes below valid. For "a.txt" an entry has 5 + 2
  // + 6 = 13 characters, with the second dot at index 6.
  if (entry.size() != name.size() + 2 + kTempSuffixLength || entry[0] != L'.' || entry[name.size() + 1] != L'.')
    return false;
  if (CompareStringOrdinal(entry.data() + 1, static_cast<int>(name.size()), name.data(), static_cast<int>(name.size()),
                           TRUE) != CSTR_EQUAL)
    return false;
  for (const wchar_t c : entry.substr(name.size() + 2))
    if (!((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9'))) return false;
  return true;
}

// Six letters or digits, different for each call. CREATE_NEW keeps a planted
// name from being used, so they need only be unlikely to collide: the
// system's randomness seeds a per-thread generator once.
std::string RandomSuffix() {
  thread_local std::mt19937_64 generator = [] {
    uint64_t seed = 0;
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&seed), sizeof seed, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
      seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^ GetCurrentProcessId();
    return std::mt19937_64(seed);
  }();
  // One 64-bit draw is enough, as six characters out of 62 need less than 36 bits. They are taken
  // as base-62 digits, lowest first: 63 would give "bbaaaa".
  uint64_t bits = generator();
  std::string out(kTempSuffixLength, '\0');
  for (char& c : out) {
    c = kTempSuffixChars[bits % (sizeof kTempSuffixChars - 1)];
    bits /= sizeof kTempSuffixChars - 1;
  }
  return out;
}

}  // namespace

// `dir` is joined as it stands, so it must be empty or end with a delimiter. The file comes back
// open and must be closed before it is renamed.
Result<TemporaryFile> CreateTemporaryIn(const std::string& dir, const std::string& name, std::string_view verb,
                                        const std::string& shownAs, SECURITY_ATTRIBUTES* security) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string tmp = "." + name + "." + RandomSuffix();
    // No FILE_SHARE_DELETE: nobody deletes or renames it while it is open.
    // CREATE_NEW never opens what is there, a planted link included.
    UniqueHandle h(CreateFileW(Widen(dir + tmp).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                               security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.IsOpen()) {
      // Only a name already taken is worth another try; any other error would recur.
      const DWORD code = GetLastError();
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
      return OsError::FromCode(static_cast<int>(code), verb, shownAs);
    }
    // Braces evaluate from left to right, so the full path is built before `tmp` is moved from.
    return TemporaryFile{dir + tmp, std::move(tmp), std::move(h)};
  }
  return OsError::FromCode(ERROR_FILE_EXISTS, verb, shownAs);
}

Result<TemporaryFile> CreateTemporaryBeside(const std::string& target, std::string_view verb,
                                            SECURITY_ATTRIBUTES* security) {
  // "C:/d/a.txt" is cut at 5 into "C:/d/" and "a.txt". The same directory means the same volume,
  // which the rename needs.
  const std::size_t cut = LastDelimiter(target) + 1;  // 0 without a delimiter
  return CreateTemporaryIn(target.substr(0, cut), target.substr(cut), verb, target, security);
}

void RemoveStaleTemporaries(const std::string& dir, const std::string& name) {
  if (name.empty()) return;
  const std::wstring wdir = Widen(dir);
  const std::wstring wname = Widen(name);
  WIN32_FIND_DATAW found{};
  // The wildcard also finds longer or shorter endings; IsTemporaryOf decides on each entry.
  const std::wstring pattern = wdir + L"." + wname + L".*";
  HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    if (!IsTemporaryOf(found.cFileName, wname)) continue;
    // A live writer holds it open without FILE_SHARE_DELETE: the delete then
    // fails with a sharing violation and the file stays.
    DeleteFileW((wdir + found.cFileName).c_str());
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

// Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy.
bool MoveReplace(const std::string& from, const std::string& to) {
  const std::wstring wfrom = Widen(from), wto = Widen(to);
  constexpr DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (MoveFileExW(wfrom.c_str(), wto.c_str(), flags)) return true;
  // A read-only file is replaced as a rename on POSIX replaces it: only the
  // directory's rights count. Its attribute is put back should the rename
  // still fail.
  const DWORD code = GetLastError();
  const DWORD attributes = GetFileAttributesW(wto.c_str());
  // Only an existing read-only target earns a second try. Otherwise the first rename's code is
  // restored, since the attribute calls may have changed it.
  if (code != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY) ||
      !SetFileAttributesW(wto.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
    SetLastError(code);
    return false;
  }
  if (MoveFileExW(wfrom.c_str(), wto.c_str(), flags)) return true;
  const DWORD again = GetLastError();
  SetFileAttributesW(wto.c_str(), attributes);
  SetLastError(again);
  return false;
}

// The handle must have been opened with FILE_FLAG_OPEN_REPARSE_POINT, or it shows the link's
// target. False also covers a failed query.
bool IsReparsePoint(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::wstring QuoteArgument(const std::wstring& arg) {
  // An empty argument needs quotes or it would vanish. Backslashes alone do not: they are special
  // only before a quote.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      // Doubled: the closing quote must not be escaped.
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      // Two for each backslash and one to escape the quote: \" becomes \\\" and is read back as
      // one backslash and a plain quote.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back(L'"');
  return out;
}

std::wstring CurrentUserSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  const UniqueHandle token(raw);
  DWORD size = 0;
  // Expected to fail: it only reports the size needed.
  GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token.Get(), TokenUser, buffer.data(), size, &size)) return {};
  LPWSTR text = nullptr;
  // The SID lies inside `buffer`, which must outlive this call.
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

// One second after the epoch, 116444736010000000, leaves 10000000 ticks, or 1000000000 ns. Times
// before 1970 come out negative.
int64_t FileTimeToUnixNs(int64_t fileTime) {
  constexpr int64_t EpochDifference = 116444736000000000;  // 1601-01-01 to 1970-01-01 in 100 ns
  return (fileTime - EpochDifference) * 100;
}

}  // namespace platform::win32
