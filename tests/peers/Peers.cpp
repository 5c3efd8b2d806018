#include "peers/Peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace peers {

namespace {

using Clock = std::chrono::steady_clock;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::vector<char*> CArgv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  close(fd);
  return ntohs(a.sin_port);
}

bool WaitForPort(uint16_t port, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    SleepMs(20);
  } while (Clock::now() < deadline);
  return false;
}

std::string RequireProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (access(name.c_str(), X_OK) == 0) return name;
    throw std::runtime_error("peer program not found: " + name);
  }
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/local/sbin";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::string full = dir + "/" + name;
    struct stat st {};
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0)
      return full;
  }
  throw std::runtime_error("peer program not found: " + name + " (install it; tests need it)");
}

int RunProgram(const std::vector<std::string>& argv, const std::string& stdinText) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto args = CArgv(argv);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[0]);
  if (rc != 0) {
    close(pipefd[1]);
    return -1;
  }
  const char* p = stdinText.data();
  std::size_t left = stdinText.size();
  while (left > 0) {
    ssize_t n = write(pipefd[1], p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  close(pipefd[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream f(path, std::ios::binary);
  std::string line;
  while (std::getline(f, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// ---- ChildProcess -----------------------------------------------------------

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& outputLog) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outputLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a terminal's signals reach only the test.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  auto args = CArgv(argv);
  int rc = posix_spawn(&FPid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    FPid = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  FReaped = false;
}

ChildProcess::~ChildProcess() { Stop(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : FPid(other.FPid), FReaped(other.FReaped) {
  other.FPid = -1;
  other.FReaped = true;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Stop();
    FPid = other.FPid;
    FReaped = other.FReaped;
    other.FPid = -1;
    other.FReaped = true;
  }
  return *this;
}

bool ChildProcess::Running() {
  if (FPid <= 0 || FReaped) return false;
  int status = 0;
  pid_t r = waitpid(FPid, &status, WNOHANG);
  if (r == FPid || (r < 0 && errno == ECHILD)) {
    FReaped = true;
    return false;
  }
  return true;
}

void ChildProcess::Stop(int sig, int graceMs) {
  if (!Running()) return;
  kill(FPid, sig);
  auto deadline = Clock::now() + std::chrono::milliseconds(graceMs);
  while (Clock::now() < deadline) {
    if (!Running()) return;
    SleepMs(10);
  }
  kill(FPid, SIGKILL);
  int status = 0;
  while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
  }
  FReaped = true;
}

// ---- NginxServer -----------------------------------------------------------

NginxServer::NginxServer(const std::string& wwwDir, const std::string& extraServerConf)
    : FWww(wwwDir) {
  const std::string nginx = RequireProgram("nginx");
  const std::string& w = FWork.Path();
  for (const char* d : {"body", "proxy", "fcgi", "uwsgi", "scgi"})
    std::filesystem::create_directories(w + d);
  std::string root = FWww;
  while (root.size() > 1 && root.back() == '/') root.pop_back();

  // A port picked by FreePort may be taken before nginx binds it: retry.
  for (int attempt = 0; attempt < 5; ++attempt) {
    FPort = FreePort();
    std::ostringstream conf;
    conf << "worker_processes 1;\n"
         << "pid " << w << "nginx.pid;\n"
         << "error_log " << w << "error.log;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << "  log_format kivra '$remote_addr $connection $connection_requests \"$request\" "
            "$status $body_bytes_sent';\n"
         << "  access_log " << w << "access.log kivra;\n"
         << "  client_body_temp_path " << w << "body; proxy_temp_path " << w << "proxy;\n"
         << "  fastcgi_temp_path " << w << "fcgi; uwsgi_temp_path " << w << "uwsgi;\n"
         << "  scgi_temp_path " << w << "scgi;\n"
         << "  default_type application/octet-stream;\n"
         << "  keepalive_requests 100000;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << FPort << ";\n"
         << "    root " << root << ";\n"
         << "    location = /moved { return 302 /hello.txt; }\n"
         << "    location /slow/ { limit_rate " << SlowRate << "; }\n"
         << extraServerConf << "\n"
         << "  }\n"
         << "}\n";
    testutil::WriteFile(w + "nginx.conf", conf.str());
    FProcess = ChildProcess({nginx, "-p", w, "-e", w + "error.log", "-c", w + "nginx.conf", "-g",
                             "daemon off;"},
                            w + "output.log");
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && FProcess.Running()) {
      if (WaitForPort(FPort, 50)) return;
    }
    FProcess.Stop();
  }
  throw std::runtime_error("nginx did not start; error log:\n" + ErrorLog());
}

NginxServer::~NginxServer() { Stop(); }

void NginxServer::Stop() { FProcess.Stop(SIGTERM); }

std::string NginxServer::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(FPort) + "/";
}

std::vector<std::string> NginxServer::AccessLogLines() const {
  return ReadLines(FWork.Path() + "access.log");
}

std::vector<std::string> NginxServer::WaitAccessLogLines(std::size_t count, int timeoutMs) const {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  auto lines = AccessLogLines();
  while (lines.size() < count && Clock::now() < deadline) {
    SleepMs(10);
    lines = AccessLogLines();
  }
  return lines;
}

std::vector<std::string> NginxServer::RequestedPaths() const {
  std::vector<std::string> paths;
  for (const auto& line : AccessLogLines()) {
    auto q = line.find('"');
    if (q == std::string::npos) continue;
    auto sp = line.find(' ', q);
    if (sp == std::string::npos) continue;
    auto sp2 = line.find(' ', sp + 1);
    paths.push_back(line.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1));
  }
  return paths;
}

std::string NginxServer::ErrorLog() const {
  return testutil::ReadFile(FWork.Path() + "error.log") +
         testutil::ReadFile(FWork.Path() + "output.log");
}

}  // namespace peers
