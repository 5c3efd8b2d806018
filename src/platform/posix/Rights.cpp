// Directory write check and elevation through pkexec on POSIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/Rights.h"
#include "platform/posix/Handles.h"
#include "platform/posix/PosixUtil.h"

namespace platform {

namespace {

// The full path of an executable `name` in a directory of $PATH; "" when none.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  const std::string dirs = path;
  // Splits at each colon and takes the first match, so with "/usr/bin::/opt/x/" the entries tried
  // are "/usr/bin" and "/opt/x/"; the empty one in the middle and relative ones are skipped.
  for (std::size_t begin = 0;;) {
    const std::size_t end = dirs.find(':', begin);
    const std::string dir = dirs.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    // An empty entry means the current directory: never for this purpose.
    if (!dir.empty() && dir.front() == '/') {
      const std::string candidate = dir + (dir.back() == '/' ? "" : "/") + name;
      struct stat st {};
      // Directories can pass X_OK too, hence the regular-file test; stat follows symbolic links,
      // so a link to an executable counts.
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (end == std::string::npos) return {};
    begin = end + 1;
  }
}

}  // namespace

Status CheckDirectoryWritable(const std::string& dir) {
  constexpr std::string_view verb = "write";
  std::string pattern = dir;
  if (pattern.empty() || pattern.back() != '/') pattern += '/';
  // mkostemp overwrites the six X's in place, so afterwards `pattern` is the real file name that
  // unlink needs. Creating a file also catches what mode bits don't show, such as a read-only
  // mount.
  pattern += ".KivraWriteCheck.XXXXXX";
  const posix::FileDescriptor fd(mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd.IsOpen()) return posix::LastError(verb, dir);
  if (unlink(pattern.c_str()) != 0) return posix::LastError(verb, dir);
  return {};
}

bool ElevationAvailable() { return geteuid() != 0 && !FindOnPath("pkexec").empty(); }

// Builds pkexec, env, NAME=value..., program, args. pkexec starts its command with a minimal
// environment, so env sets the kept variables again on the other side.
Result<std::vector<std::string>> ElevationCommand(const std::string& program, const std::vector<std::string>& args) {
  constexpr std::string_view verb = "elevate";
  if (program.empty() || program.front() != '/')
    return OsError(EINVAL, verb, program, "The program is not named by an absolute path");
  // env reads leading operands with '=' as assignments: "/opt/a=b/tool" would set a variable
  // instead of being run. Arguments after the program may hold '='.
  if (program.find('=') != std::string::npos) return OsError(EINVAL, verb, program, "The program's path holds '='");
  const std::string pkexec = FindOnPath("pkexec");
  if (pkexec.empty()) return OsError(ENOENT, verb, program, "pkexec is not on the PATH");
  const std::string env = FindOnPath("env");
  if (env.empty()) return OsError(ENOENT, verb, program, "env is not on the PATH");
  std::vector<std::string> command{pkexec, env};
  // Unset variables are left out; one set to nothing is passed on as "NAME=".
  for (const char* name : ElevationKeptVariables)
    if (const char* value = std::getenv(name)) command.push_back(std::string(name) + "=" + value);
  command.push_back(program);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

Result<ProcessEnd> RunElevated(const std::string& program, const std::vector<std::string>& args) {
  auto command = ElevationCommand(program, args);
  if (!command) return command.Error();
  // A successful command holds at least pkexec, env and the program, so front() and begin() + 1
  // are valid.
  const std::vector<std::string> rest(command->begin() + 1, command->end());
  return RunRelayingTermination(command->front(), rest);
}

}  // namespace platform
