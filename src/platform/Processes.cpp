// The parts of the process unit that are the same on every system.
#include "platform/Processes.h"

#include <utility>

namespace platform {

ChildProcess::~ChildProcess() { Release(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : FPid(std::exchange(other.FPid, 0)),
      FHandle(std::exchange(other.FHandle, -1)),
      FProgram(std::move(other.FProgram)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Release();
    FPid = std::exchange(other.FPid, 0);
    FHandle = std::exchange(other.FHandle, -1);
    FProgram = std::move(other.FProgram);
  }
  return *this;
}

std::vector<std::string> SplitParameters(const std::string& params) {
  // The C runtime's rules: blanks and tabs outside quotes separate; a quote
  // toggles quoting; inside quotes "" is one literal quote; 2n backslashes
  // before a quote give n backslashes and the quote acts, 2n+1 give n
  // backslashes and a literal quote; other backslashes are literal.
  std::vector<std::string> out;
  std::size_t i = 0;
  const std::size_t n = params.size();
  for (;;) {
    while (i < n && (params[i] == ' ' || params[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      const char c = params[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t count = 0;
        while (i < n && params[i] == '\\') {
          ++count;
          ++i;
        }
        if (i < n && params[i] == '"') {
          arg.append(count / 2, '\\');
          if (count % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(count, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && params[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace platform
