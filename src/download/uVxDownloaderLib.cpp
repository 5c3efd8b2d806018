/*
 * Judges the names, sizes and digests that a manifest gives for files, and runs a program staged
 * under "~Update/". The functions share no state. RunStagedProgram has IsValidRelativePath accept
 * the name before ToURLPath turns it into a path, and CheckFileDigest answers with the text of the
 * first problem, empty when the file passes.
 */
#include "download/uVxDownloaderLib.h"

#include <charconv>

#include "base/Sha256.h"
#include "base/SysUtils.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Processes.h"
#include "support/uVxDbg.h"

std::string ProxyTypeName(TVxProxyType type) {
  switch (type) {
    case ptDirect:
      return "ptDirect";
    case ptHttp:
      return "ptHttp";
    case ptSocket4:
      return "ptSocket4";
    case ptSocket5:
      return "ptSocket5";
  }
  return std::to_string(static_cast<int>(type));
}

bool IsValidRelativePath(const std::string& path) {
  if (path.empty() || path[0] == '\\' || path[0] == '/') return false;
  // Refuses drive prefixes such as "C:x", which the test for a leading separator lets through.
  if (path.find(':') != std::string::npos) return false;
  // A control character never names a file the publisher meant: a NUL ends
  // the name at the OS (listed "a<NUL>b.txt" would write "a"), others hide
  // in logs and terminals.
  for (const char c : path)
    if (static_cast<unsigned char>(c) < 32 || c == '\x7F') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find_first_of("\\/", start);
    // Compares whole parts only: "a\..\b" is refused at its second part (start 2, end 4), while
    // "a..b" is one part and passes.
    if (path.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

std::string ToURLPath(const std::string& path) { return StringReplaceAll(path, "\\", "/"); }

void RunStagedProgram(const std::string& fileName) {
  if (!IsValidRelativePath(fileName)) return;
  const std::string program = platform::ApplicationDir() + "~Update/" + ToURLPath(fileName);
  // A downloaded file arrives without the executable bit; running it is the
  // point of having staged it.
  if (platform::FileExists(program)) (void)platform::SetExecutable(program);
  auto child = platform::SpawnProcess(program, {});
  if (!child) return;
  const auto pid = child->Pid();
  // Blocks the caller until the program ends; the log line is written only after a successful
  // wait.
  if (!child->Wait()) return;
  DebugLog(Format("进程 %d 已关闭", static_cast<int>(pid)));
}

std::string CheckFileDigest(const TVxFileCheck& check, const std::string& name, const std::string& sha256Hex,
                            std::int64_t size) {
  // An empty field checks nothing, so an empty check accepts any content.
  if (!check.Size.empty()) {
    std::int64_t expected = -1;
    const std::string text = Trim(check.Size);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), expected);
    // The number must fill the whole trimmed text: "12x" stops at the x and is refused, as are
    // "-1", a value too large for 64 bits and a field of blanks.
    if (ec != std::errc() || end != text.data() + text.size() || expected < 0)
      return Format("Invalid size \"%s\" for \"%s\" in the manifest", check.Size.c_str(), name.c_str());
    if (expected != size)
      return Format("Size mismatch: \"%s\" has %lld bytes, the manifest says %lld", name.c_str(),
                    static_cast<long long>(size), static_cast<long long>(expected));
  }
  if (!check.Sha256.empty()) {
    const std::string expected = Trim(check.Sha256);
    // Tested before the comparison, so that a malformed digest is reported as a bad manifest entry
    // and not as a damaged file.
    if (!IsSha256Hex(expected))
      return Format("Invalid SHA-256 \"%s\" for \"%s\" in the manifest", check.Sha256.c_str(), name.c_str());
    if (!SameText(expected, sha256Hex))
      return Format("Checksum mismatch: \"%s\" has SHA-256 %s, the manifest says %s", name.c_str(), sha256Hex.c_str(),
                    expected.c_str());
  }
  return {};
}
