#include "download/uVxDownloaderLib.h"

#include "base/SysUtils.h"
#include "platform/Platform.h"
#include "support/uVxDbg.h"

std::string ProxyTypeName(TVxProxyType type) {
  switch (type) {
    case ptDirect: return "ptDirect";
    case ptHttp: return "ptHttp";
    case ptSocket4: return "ptSocket4";
    case ptSocket5: return "ptSocket5";
  }
  return std::to_string(static_cast<int>(type));
}

bool IsValidRelativePath(const std::string& path) {
  if (path.empty() || path[0] == '\\' || path[0] == '/') return false;
  if (path.find(':') != std::string::npos) return false;
  // A control character never names a file the publisher meant: a NUL ends
  // the name at the OS (listed "a<NUL>b.txt" would write "a"), others hide
  // in logs and terminals.
  for (const char c : path)
    if (static_cast<unsigned char>(c) < 32 || c == '\x7F') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find_first_of("\\/", start);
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
  if (!child->Wait()) return;
  DebugLog(Format("进程 %d 已关闭", static_cast<int>(pid)));
}
