/*
 * Runs real servers and proxies on loopback for tests, plus in-process servers and relays that
 * record, pace or delay bytes. The program-backed classes find the executable, take ports from
 * FreePort, start a ChildProcess and poll until the port accepts, with up to five attempts. The
 * in-process classes listen through ListenLoopback and serve from threads that wait in short
 * steps, so they notice FStopping; Stop joins these threads before it closes their listening
 * socket. Program logs are files written by other processes, so tests wait for the text they need.
 */
#include "peers/Peers.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pwd.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <algorithm>

// Passed to every spawn below, so the started programs inherit the test's environment, including
// variables a test has set.
extern char** environ;

namespace peers {

namespace {

using Clock = std::chrono::steady_clock;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The result points into the strings of argv, so argv must stay alive and unchanged until the
// spawn is done. The closing null pointer marks the end of the list for posix_spawn.
std::vector<char*> CArgv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

namespace {

// A port the kernel reports free at this moment; 0 when none can be had.
uint16_t UnboundPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which port it was.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  // Closing gives the port up again, so the number is just a candidate until FreePort has reserved
  // it.
  close(fd);
  return ok ? ntohs(a.sin_port) : 0;
}

}  // namespace

uint16_t FreePort() {
  // Tests run as parallel processes, and a port stays free until a server
  // binds it: two fixtures could be handed the same one, and one test would
  // then talk to the other's server. So each port is also reserved through a
  // lock file that this process holds until it ends.
  const std::string dir = (std::filesystem::temp_directory_path() / "kivra-test-ports").string();
  // The result is not looked at because the directory normally exists already, made by an earlier
  // call or another test process. If it is really missing, the opens below fail and the attempts
  // run out.
  mkdir(dir.c_str(), 0777);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const uint16_t port = UnboundPort();
    if (port == 0) continue;
    const std::string lock = dir + "/" + std::to_string(port);
    // Close-on-exec matters here: a lock lives as long as any copy of its descriptor, so a spawned
    // server that inherited it would keep the port reserved after the test has ended.
    const int fd = open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    // Without waiting: a port that is locked is skipped. Locks from separate opens exclude each
    // other even within one process, so the same port is not handed out twice during a run.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return port;  // fd stays open: the reservation
    close(fd);
  }
  throw std::runtime_error("cannot find a free port");
}

// The port is tried at least once, even with a timeout of 0. With 50 ms and immediate refusals the
// tries come at about 0, 20 and 40 ms. Each success is a real connection that the server sees
// opened and closed again.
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
  // A name with a slash is taken as a path and is not searched for.
  if (name.find('/') != std::string::npos) {
    if (access(name.c_str(), X_OK) == 0) return name;
    throw std::runtime_error("peer program not found: " + name);
  }
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  // Servers and account tools often live in directories an ordinary user's PATH leaves out. They
  // are added at the end, so PATH itself comes first.
  path += ":/usr/sbin:/sbin:/usr/local/sbin";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::string full = dir + "/" + name;
    // A directory also passes the execute check, hence the test for a regular file.
    struct stat st {};
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0) return full;
  }
  throw std::runtime_error("peer program not found: " + name + " (install it; tests need it)");
}

// Returns the exit status, or -1 when the program could not be started or was ended by a signal.
// argv[0] must be a path, since posix_spawn does not search PATH; callers get it from
// RequireProgram. Standard output is dropped, while errors still go to the test's own output.
int RunProgram(const std::vector<std::string>& argv, const std::string& stdinText) {
  int pipefd[2];
  // Close-on-exec keeps the child from holding the write end of its own input, in which case it
  // would not see the end of it. The copy made onto descriptor 0 is not affected.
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
    // A pipe may take part of the text, so the loop goes on from where the last write stopped.
    ssize_t n = write(pipefd[1], p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Closing tells the child that its input is complete. It has to come before the wait, or a
  // program that reads to the end and this function would wait for each other.
  close(pipefd[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A missing file gives an empty list. A last line without its newline is returned too, so a line
// that is just being written can show up cut short.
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

// Output goes to a file and not a pipe, so it may be of any length without being drained while the
// program runs. The exit status is not reported; a caller has to judge by the text, which is empty
// when the program could not be started.
std::string ProgramOutput(const std::vector<std::string>& argv) {
  testutil::TempDir tmp;
  const std::string out = tmp.Path() + "out";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto args = CArgv(argv);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return {};
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return testutil::ReadFile(out);
}

// Searches the whole file each time, so text written before the call counts as well. The file is
// read at least once, even with a timeout of 0.
bool WaitForLogText(const std::string& path, const std::string& needle, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (testutil::ReadFile(path).find(needle) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    SleepMs(20);
  }
}

// ---- ChildProcess -----------------------------------------------------------

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& outputLog) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Appending keeps the output of earlier attempts when a server is started again with the same
  // log, so the final error message can show all of them.
  posix_spawn_file_actions_addopen(&fa, 1, outputLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Has to follow the open of descriptor 1: standard error becomes a copy of the log file just
  // opened.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a terminal's signals reach only the test.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // 0 makes the child the leader of a new group that bears its own process id.
  posix_spawnattr_setpgroup(&attr, 0);
  auto args = CArgv(argv);
  int rc = posix_spawn(&FPid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself and does not set errno, which is why rc is what
  // gets turned into text.
  if (rc != 0) {
    FPid = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  FReaped = false;
}

ChildProcess::~ChildProcess() { Stop(); }

// The source is left without a child, so its destructor does not stop the process that has moved
// here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : FPid(other.FPid), FReaped(other.FReaped) {
  other.FPid = -1;
  other.FReaped = true;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // A process already held is stopped before the new one is taken over; otherwise nothing would
    // be left to stop or collect it. By then the new process is already running.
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
  // Does not block: 0 means still running, the process id means it has ended and was collected
  // just now. ECHILD means there is nothing left to collect.
  pid_t r = waitpid(FPid, &status, WNOHANG);
  if (r == FPid || (r < 0 && errno == ECHILD)) {
    // Remembered because the kernel may give the id to another process once it is collected; no
    // signal or wait may use it after that.
    FReaped = true;
    return false;
  }
  return true;
}

// Asks with sig, looks every 10 ms for up to graceMs, then kills. A second call, or one without a
// child, returns at once, so destructors can call it after an explicit Stop.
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
  // SIGKILL cannot be ignored, so a wait without a time limit is acceptable here.
  while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
  }
  FReaped = true;
}

// ---- NginxServer -----------------------------------------------------------

NginxServer::NginxServer(const std::string& wwwDir, const std::string& extraServerConf, const TlsFiles& tls)
    : FWww(wwwDir), FTls(!tls.Empty()) {
  const std::string nginx = RequireProgram("nginx");
  // File names are appended to this path as they stand, so it has to end with a slash.
  const std::string& w = FWork.Path();
  for (const char* d : {"body", "proxy", "fcgi", "uwsgi", "scgi"}) std::filesystem::create_directories(w + d);
  // Trailing slashes are cut but a lone "/" is kept: "/srv/www//" becomes "/srv/www".
  std::string root = FWww;
  while (root.size() > 1 && root.back() == '/') root.pop_back();

  // A port picked by FreePort may be taken before nginx binds it: retry.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Each attempt takes a new port, and as the port is part of the configuration, that is written
    // anew as well.
    FPort = FreePort();
    std::ostringstream conf;
    conf << "worker_processes 1;\n"
         << "pid " << w << "nginx.pid;\n"
         << "error_log " << w << "error.log;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << "  log_format kivra '$remote_addr $connection $connection_requests \"$request\" "
            "$status $body_bytes_sent \"$http_range\"';\n"
         << "  access_log " << w << "access.log kivra;\n"
         << "  client_body_temp_path " << w << "body; proxy_temp_path " << w << "proxy;\n"
         << "  fastcgi_temp_path " << w << "fcgi; uwsgi_temp_path " << w << "uwsgi;\n"
         << "  scgi_temp_path " << w << "scgi;\n"
         << "  default_type application/octet-stream;\n"
         << "  keepalive_requests 100000;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << FPort << (FTls ? " ssl" : "") << ";\n";
    if (FTls)
      conf << "    ssl_certificate " << tls.CertFile << ";\n"
           << "    ssl_certificate_key " << tls.KeyFile << ";\n";
    // "/moved" is answered by nginx itself with a redirect, without a file. Everything below
    // /slow/ is limited to SlowRate bytes per second for each request. The caller's extra text
    // lands inside the server block, so it must be valid there.
    conf << "    root " << root << ";\n"
         << "    location = /moved { return 302 /hello.txt; }\n"
         << "    location /slow/ { limit_rate " << SlowRate << "; }\n"
         << extraServerConf << "\n"
         << "  }\n"
         << "}\n";
    testutil::WriteFile(w + "nginx.conf", conf.str());
    // "daemon off" keeps the started process as the server itself, so Running and Stop act on the
    // right one. The error log is also given on the command line so that errors before the
    // configuration is read land in it.
    FProcess = ChildProcess({nginx, "-p", w, "-e", w + "error.log", "-c", w + "nginx.conf", "-g", "daemon off;"},
                            w + "output.log");
    auto deadline = Clock::now() + std::chrono::seconds(10);
    // Checking Running each time means that an nginx that exits at once, for instance because the
    // port is taken, leads to the next attempt without the full ten seconds of waiting.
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
  return (FTls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(FPort) + "/";
}

std::vector<std::string> NginxServer::AccessLogLines() const { return ReadLines(FWork.Path() + "access.log"); }

// On a timeout the lines found so far are returned, possibly fewer than count, so the caller has
// to check the size.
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

// output.log is added because nginx may report a start failure on standard error.
std::string NginxServer::ErrorLog() const {
  return testutil::ReadFile(FWork.Path() + "error.log") + testutil::ReadFile(FWork.Path() + "output.log");
}

// ---- SquidProxy -------------------------------------------------------------

SquidProxy::SquidProxy(const std::string& user, const std::string& password) {
  const std::string squid = RequireProgram("squid");
  const std::string openssl = RequireProgram("openssl");
  const std::string ncsa = RequireProgram("/usr/lib/squid/basic_ncsa_auth");
  const std::string& w = FWork.Path();
  // The helper program checks logins against lines of the form user:hash, so the line break that
  // openssl prints has to be removed before the line is put together.
  std::string hash = ProgramOutput({openssl, "passwd", "-apr1", password});
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  if (hash.empty()) throw std::runtime_error("openssl passwd failed");
  testutil::WriteFile(w + "passwd", user + ":" + hash + "\n");
  // squid drops to user proxy, which must own its files.
  RunProgram({RequireProgram("chown"), "-R", "proxy:proxy", w});

  for (int attempt = 0; attempt < 5; ++attempt) {
    FAuthPort = FreePort();
    // The two ports must differ, as one asks for a login and the other does not.
    do FOpenPort = FreePort();
    while (FOpenPort == FAuthPort);
    std::ostringstream conf;
    // The first matching http_access line decides: a local client on the port named openport is
    // let in without a login, on the other port it must log in, and anything else is denied.
    // Caching is off, so each permitted fetch really goes to the web server.
    conf << "http_port 127.0.0.1:" << FAuthPort << " name=authport\n"
         << "http_port 127.0.0.1:" << FOpenPort << " name=openport\n"
         << "dns_nameservers 127.0.0.1\n"
         << "visible_hostname localhost\n"
         << "pid_filename " << w << "squid.pid\n"
         << "cache_log " << w << "cache.log\n"
         << "access_log stdio:" << w << "access.log\n"
         << "logformat kivra %>a %rm %ru %>Hs %un %<st\n"
         << "access_log stdio:" << w << "requests.log kivra\n"
         << "cache_store_log none\n"
         << "coredump_dir " << w << "\n"
         << "cache deny all\n"
         << "shutdown_lifetime 1 seconds\n"
         << "auth_param basic program " << ncsa << " " << w << "passwd\n"
         << "auth_param basic children 2\n"
         << "auth_param basic realm test-proxy\n"
         << "acl lo src 127.0.0.1/32\n"
         << "acl openport myportname openport\n"
         << "acl authed proxy_auth REQUIRED\n"
         << "http_access allow lo openport\n"
         << "http_access allow lo authed\n"
         << "http_access deny all\n";
    testutil::WriteFile(w + "squid.conf", conf.str());
    // Repeated because squid.conf has just been written by the test's own user, after the first
    // change of owner.
    RunProgram({RequireProgram("chown"), "-R", "proxy:proxy", w});
    FProcess = ChildProcess({squid, "-N", "-f", w + "squid.conf"}, w + "output.log");
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline && FProcess.Running()) {
      // Both ports have to answer, since a test may use either one as soon as the constructor
      // returns.
      if (WaitForPort(FAuthPort, 50) && WaitForPort(FOpenPort, 50)) return;
    }
    FProcess.Stop();
  }
  throw std::runtime_error("squid did not start:\n" + Logs());
}

SquidProxy::~SquidProxy() { Stop(); }

// On SIGTERM squid first gives open connections the one second of shutdown_lifetime, so it gets 8
// seconds before it is killed.
void SquidProxy::Stop() { FProcess.Stop(SIGTERM, 8000); }

std::string SquidProxy::Logs() const {
  return testutil::ReadFile(FWork.Path() + "cache.log") + testutil::ReadFile(FWork.Path() + "output.log");
}

// ---- DanteProxy -------------------------------------------------------------

void EnsureSystemUser(const std::string& user, const std::string& password) {
  // Tests run in parallel processes, and useradd and chpasswd fail rather
  // than wait when another one holds the account files: one at a time
  // across processes.
  static std::mutex lock;
  // The mutex orders the threads of this process, the file lock below orders the processes.
  std::lock_guard guard(lock);
  const int lockFd = open("/tmp/kivra-test-accounts.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0 || flock(lockFd, LOCK_EX) != 0) throw std::runtime_error("cannot lock the test accounts");
  struct TUnlock {
    int fd;
    // Closing the descriptor releases the lock, and as a destructor it also does so when one of
    // the throws below leaves the function.
    ~TUnlock() { close(fd); }
  } unlock{lockFd};
  if (getpwnam(user.c_str()) == nullptr) {
    RunProgram({RequireProgram("useradd"), "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", user});
    // Whether the account exists now is what counts, not the exit status of useradd.
    if (getpwnam(user.c_str()) == nullptr) throw std::runtime_error("cannot create user " + user);
  }
  // Set on every call, so an account left from an earlier run gets the password this test expects.
  // It goes through standard input and so does not appear in the process list.
  if (RunProgram({RequireProgram("chpasswd")}, user + ":" + password + "\n") != 0)
    throw std::runtime_error("cannot set the password of " + user);
}

DanteProxy::DanteProxy(bool requireUserName) {
  const std::string danted = RequireProgram("danted");
  const std::string& w = FWork.Path();
  for (int attempt = 0; attempt < 5; ++attempt) {
    FPort = FreePort();
    std::ostringstream conf;
    // Any loopback client may connect; whether it must name a user is decided by socksmethod. The
    // "socks pass" rule permits connect requests to loopback addresses. Its log setting produces
    // the "tcp/connect" lines that tests search for.
    conf << "logoutput: " << w << "dante.log\n"
         << "internal: 127.0.0.1 port = " << FPort << "\n"
         << "external: 127.0.0.1\n"
         << "clientmethod: none\n"
         << "socksmethod: " << (requireUserName ? "username" : "none") << "\n"
         << "user.privileged: root\n"
         << "user.unprivileged: nobody\n"
         << "client pass {\n"
         << "  from: 127.0.0.0/8 to: 0.0.0.0/0\n"
         << "  log: error connect disconnect\n"
         << "}\n"
         << "socks pass {\n"
         << "  from: 127.0.0.0/8 to: 127.0.0.0/8\n"
         << "  command: connect\n"
         << "  log: error connect disconnect\n"
         << "}\n";
    testutil::WriteFile(w + "dante.conf", conf.str());
    // Started without the daemon option, danted stays in the foreground, where ChildProcess can
    // watch and stop it.
    FProcess = ChildProcess({danted, "-f", w + "dante.conf", "-p", w + "dante.pid", "-N", "1"}, w + "output.log");
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && FProcess.Running()) {
      if (WaitForPort(FPort, 50)) return;
    }
    FProcess.Stop();
  }
  throw std::runtime_error("danted did not start:\n" + Log());
}

DanteProxy::~DanteProxy() { Stop(); }

void DanteProxy::Stop() { FProcess.Stop(SIGTERM); }

std::string DanteProxy::Log() const {
  return testutil::ReadFile(LogPath()) + testutil::ReadFile(FWork.Path() + "output.log");
}

// ---- SshSocksProxy ----------------------------------------------------------

SshSocksProxy::SshSocksProxy(uint16_t webPort) {
  const std::string sshd = RequireProgram("sshd");
  const std::string ssh = RequireProgram("ssh");
  const std::string keygen = RequireProgram("ssh-keygen");
  const std::string& w = FWork.Path();
  // sshd refuses to start without its privilege separation directory.
  std::filesystem::create_directories("/run/sshd");
  for (const char* key : {"hostkey", "clientkey"}) {
    if (RunProgram({keygen, "-q", "-t", "ed25519", "-N", "", "-f", w + key}) != 0)
      throw std::runtime_error("ssh-keygen failed");
  }
  // The client's public key becomes the one key that may log in.
  std::filesystem::copy_file(w + "clientkey.pub", w + "authorized_keys");

  for (int attempt = 0; attempt < 5; ++attempt) {
    FSshPort = FreePort();
    std::ostringstream conf;
    // DEBUG1 is needed because tests look in sshd's log for the requested target. PermitOpen lists
    // the port under both the address and the name, as a SOCKS 4A client passes the name on
    // unresolved.
    conf << "Port " << FSshPort << "\n"
         << "ListenAddress 127.0.0.1\n"
         << "HostKey " << w << "hostkey\n"
         << "PidFile " << w << "sshd.pid\n"
         << "AuthorizedKeysFile " << w << "authorized_keys\n"
         << "PermitRootLogin prohibit-password\n"
         << "PasswordAuthentication no\n"
         << "KbdInteractiveAuthentication no\n"
         << "UsePAM no\n"
         << "StrictModes no\n"
         << "LogLevel DEBUG1\n"
         << "AllowTcpForwarding local\n"
         << "PermitOpen 127.0.0.1:" << webPort << " localhost:" << webPort << "\n";
    testutil::WriteFile(w + "sshd_config", conf.str());
    FSshd = ChildProcess({sshd, "-D", "-e", "-f", w + "sshd_config"}, w + "sshd.log");
    auto deadline = Clock::now() + std::chrono::seconds(10);
    bool up = false;
    while (!up && Clock::now() < deadline && FSshd.Running()) up = WaitForPort(FSshPort, 50);
    // ssh needs a running sshd, so a failed start goes straight to the next attempt with a new
    // port.
    if (!up) {
      FSshd.Stop();
      continue;
    }
    FSocksPort = FreePort();
    // The host key is new each time and nobody can answer a question, hence no host key check and
    // batch mode. ExitOnForwardFailure makes ssh end when it cannot take the SOCKS port, which the
    // loop below notices through Running.
    FSsh =
        ChildProcess({ssh, "-N", "-D", "127.0.0.1:" + std::to_string(FSocksPort), "-p", std::to_string(FSshPort), "-i",
                      w + "clientkey", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                      "UserKnownHostsFile=/dev/null", "-o", "ExitOnForwardFailure=yes", "root@127.0.0.1"},
                     w + "ssh.log");
    deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline && FSsh.Running()) {
      if (WaitForPort(FSocksPort, 50)) return;
    }
    // Both are stopped, because the next attempt starts a new pair on new ports.
    FSsh.Stop();
    FSshd.Stop();
  }
  throw std::runtime_error("ssh -D did not start:\n" + Log());
}

SshSocksProxy::~SshSocksProxy() { Stop(); }

void SshSocksProxy::Stop() {
  // The client goes first, while its server is still there to end the connection.
  FSsh.Stop(SIGTERM);
  FSshd.Stop(SIGTERM);
}

std::string SshSocksProxy::Log() const {
  return testutil::ReadFile(SshdLogPath()) + testutil::ReadFile(FWork.Path() + "ssh.log");
}

// ---- MicroSocksProxy --------------------------------------------------------

MicroSocksProxy::MicroSocksProxy(const std::string& user, const std::string& password) {
  const std::string microsocks = RequireProgram("microsocks");
  for (int attempt = 0; attempt < 5; ++attempt) {
    FPort = FreePort();
    std::vector<std::string> argv = {microsocks, "-i", "127.0.0.1", "-p", std::to_string(FPort)};
    // With an empty user name no login options are passed, and the proxy then accepts clients
    // without a login.
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
    FProcess = ChildProcess(argv, LogPath());
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && FProcess.Running()) {
      if (WaitForPort(FPort, 50)) return;
    }
    FProcess.Stop();
  }
  throw std::runtime_error("microsocks did not start:\n" + Log());
}

MicroSocksProxy::~MicroSocksProxy() { Stop(); }

void MicroSocksProxy::Stop() { FProcess.Stop(SIGTERM); }

std::string MicroSocksProxy::Log() const { return testutil::ReadFile(LogPath()); }

// ---- TcpTap -----------------------------------------------------------------

namespace {

// Listens on a port reserved as FreePort's are: a port the kernel picked
// would not be, and could be one that another test holds as a port where
// nothing listens.
int ListenLoopback(uint16_t& port) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const uint16_t wanted = FreePort();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    int one = 1;
    // Lets the port be bound even if old connections on it are still in their closing wait.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(wanted);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 64) == 0) {
      // Set just on success, together with the descriptor that the caller has to close.
      // Connections arriving before the serving thread runs wait in the queue of 64.
      port = wanted;
      return fd;
    }
    close(fd);
  }
  throw std::runtime_error("cannot listen on 127.0.0.1");
}

}  // namespace

TcpTap::TcpTap(uint16_t targetPort) : FTarget(targetPort) {
  // Listening comes before the thread starts, so the port is known and connectable when the
  // constructor returns.
  FListenFd = ListenLoopback(FPort);
  FThread = std::thread([this] { Serve(); });
}

TcpTap::~TcpTap() { Stop(); }

void TcpTap::Stop() {
  FStopping = true;
  // The accepting thread must be joined first: it adds to FRelays, which is walked through without
  // a lock afterwards.
  if (FThread.joinable()) FThread.join();
  for (auto& t : FRelays)
    if (t.joinable()) t.join();
  FRelays.clear();
  if (FListenFd >= 0) close(FListenFd);
  FListenFd = -1;
}

// Returns a copy made under the lock, one entry per accepted connection in the order of
// acceptance, as relays may still be adding bytes.
std::vector<std::string> TcpTap::ClientBytes() const {
  std::lock_guard lock(FLock);
  return FClientBytes;
}

void TcpTap::Serve() {
  while (!FStopping) {
    pollfd p{FListenFd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::size_t index;
    {
      std::lock_guard lock(FLock);
      index = FClientBytes.size();
      // The entry is made here and not in the relay thread, so the order is that of the
      // connections. The relay gets an index because a growing vector may move its strings and
      // would leave a reference dangling.
      FClientBytes.emplace_back();
    }
    FRelays.emplace_back([this, fd, index] { Relay(fd, index); });
  }
}

void TcpTap::Relay(int client, std::size_t index) {
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(FTarget);
  // When the target does not answer, the client is simply disconnected; its empty entry stays in
  // the record.
  if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(server);
    close(client);
    return;
  }
  char buf[65536];
  bool open[2] = {true, true};  // client->server, server->client
  while (!FStopping && (open[0] || open[1])) {
    pollfd p[2] = {{client, static_cast<short>(open[0] ? POLLIN : 0), 0},
                   {server, static_cast<short>(open[1] ? POLLIN : 0), 0}};
    if (poll(p, 2, 50) <= 0) continue;
    for (int dir = 0; dir < 2; ++dir) {
      // Hang-up and error are also passed to recv, which then reports the end or the failure of
      // that direction.
      if (!open[dir] || !(p[dir].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = dir == 0 ? client : server, to = dir == 0 ? server : client;
      ssize_t n = recv(from, buf, sizeof buf, 0);
      if (n <= 0) {
        open[dir] = false;
        // Passes on just the end of this direction. The other one stays open, so an answer can
        // still arrive after the client has finished sending.
        shutdown(to, SHUT_WR);
        continue;
      }
      // Recorded before it is sent on, so a client that already has its answer can count on its
      // request being in ClientBytes.
      if (dir == 0) {
        std::lock_guard lock(FLock);
        std::string& rec = FClientBytes[index];
        // Just the record is capped, forwarding is not: with 65000 bytes recorded and 1000
        // arriving, 536 are kept and all 1000 are sent on.
        if (rec.size() < 65536) rec.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), 65536 - rec.size()));
      }
      for (ssize_t sent = 0; sent < n;) {
        // MSG_NOSIGNAL turns a closed peer into an error result; otherwise SIGPIPE would end the
        // test process.
        ssize_t m = send(to, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (m <= 0) {
          open[0] = open[1] = false;
          break;
        }
        sent += m;
      }
    }
  }
  close(server);
  close(client);
}

// ---- RawHttpServer ----------------------------------------------------------

RawHttpServer::RawHttpServer(std::string headers, std::string body, TAfterBody after, int bytesPerSecond)
    : FHeaders(std::move(headers)), FBody(std::move(body)), FAfter(after), FRate(bytesPerSecond) {
  FListenFd = ListenLoopback(FPort);
  FThread = std::thread([this] { Serve(); });
}

RawHttpServer::~RawHttpServer() { Stop(); }

void RawHttpServer::Stop() {
  FStopping = true;
  if (FThread.joinable()) FThread.join();
  if (FListenFd >= 0) close(FListenFd);
  FListenFd = -1;
}

std::string RawHttpServer::BaseURL() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/"; }

std::vector<std::string> RawHttpServer::RequestLines() const {
  std::lock_guard lock(FLock);
  return FRequestLines;
}

void RawHttpServer::Serve() {
  // Connections that stay open after the body. They belong to this function, which closes them
  // when the server stops.
  std::vector<int> held;
  while (!FStopping) {
    pollfd p{FListenFd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Reads the request head (up to the empty line, or what arrives in 2 s).
    std::string request;
    auto deadline = Clock::now() + std::chrono::seconds(2);
    // Connections are served one after another in this thread, so the time limit keeps a silent
    // client from blocking the next one for good.
    while (request.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline && !FStopping) {
      pollfd q{fd, POLLIN, 0};
      if (poll(&q, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(FLock);
      // Without a line break the whole text is stored, which is an empty string if the client sent
      // nothing. Each accepted connection therefore adds one entry.
      FRequestLines.push_back(request.substr(0, request.find("\r\n")));
    }
    // The headers go out at full speed, just the body is paced. With kRepeat the body is then sent
    // again until the client leaves or the server stops; an empty body is excluded because that
    // loop would spin without sending.
    bool open = Send(fd, FHeaders, false) && Send(fd, FBody, true);
    while (open && FAfter == kRepeat && !FBody.empty()) open = Send(fd, FBody, true);
    // With kStall the client sees neither more data nor an end, until the server stops.
    if (FAfter != kStall)
      close(fd);
    else
      held.push_back(fd);
  }
  for (int fd : held) close(fd);
}

bool RawHttpServer::Send(int fd, const std::string& data, bool paced) {
  // Paced: a piece ten times a second, or a byte at a time below 10 bytes/s.
  const bool pace = paced && FRate > 0;
  // At 1000 bytes/s a piece is 100 bytes every 100 ms. At 25 it is 2 bytes every 80 ms, and at 5 a
  // single byte every 200 ms. The interval is worked out from the rounded piece, so the rate stays
  // right.
  const size_t piece = pace ? std::max<size_t>(1, static_cast<size_t>(FRate) / 10) : data.size();
  const auto interval = std::chrono::microseconds(pace ? 1000000LL * static_cast<long long>(piece) / FRate : 0);
  auto next = Clock::now();
  size_t sent = 0;
  while (sent < data.size()) {
    if (FStopping) return false;
    if (pace) {
      while (Clock::now() < next && !FStopping) SleepMs(10);
      // Counted on from the planned time and not from now, so a late piece does not lower the
      // average rate.
      next += interval;
    }
    const size_t end = std::min(data.size(), sent + piece);
    // A piece may leave in several parts. Waiting for room with a timeout keeps a client that
    // reads nothing from holding up Stop.
    while (sent < end) {
      pollfd p{fd, POLLOUT, 0};
      if (FStopping) return false;
      if (poll(&p, 1, 50) <= 0) continue;
      if (p.revents & (POLLERR | POLLHUP)) return false;
      ssize_t n = send(fd, data.data() + sent, end - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
  }
  return true;
}

// ---- LatencyRelay ----------------------------------------------------------------

LatencyRelay::LatencyRelay(uint16_t targetPort, int delayMs) : FTarget(targetPort), FDelayMs(delayMs) {
  FListenFd = ListenLoopback(FPort);
  FThread = std::thread([this] { Serve(); });
}

LatencyRelay::~LatencyRelay() { Stop(); }

void LatencyRelay::Stop() {
  FStopping = true;
  if (FThread.joinable()) FThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(FLock);
    // Taken out under the lock and joined without it, so the lock is not held during the wait.
    threads.swap(FThreads);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  // Each socket is used by two threads, one per direction, so neither closes it. This is done
  // here, after both have been joined.
  for (int fd : FSockets) close(fd);
  FSockets.clear();
  if (FListenFd >= 0) close(FListenFd);
  FListenFd = -1;
}

void LatencyRelay::Serve() {
  while (!FStopping) {
    pollfd p{FListenFd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const int client = accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(FTarget);
    if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(server);
      close(client);
      continue;
    }
    const int one = 1;
    // Small pieces would otherwise be held back to be merged, adding a delay of TCP's own to the
    // one set here.
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Counts just the connections for which the target could be reached.
    ++FConnections;
    std::lock_guard lock(FLock);
    FSockets.push_back(client);
    FSockets.push_back(server);
    FThreads.emplace_back([this, client, server] { Pass(client, server); });
    FThreads.emplace_back([this, client, server] { Pass(server, client); });
  }
}

// Carries one direction. Each piece read is queued with the time it is due and sent when that time
// comes, so reading goes on while earlier pieces wait: the delay adds latency without limiting
// throughput to one piece per delay.
void LatencyRelay::Pass(int from, int to) {
  using Clock = std::chrono::steady_clock;
  struct Piece {
    Clock::time_point due;
    std::string data;  // empty: the end of the stream
  };
  std::deque<Piece> pending;
  const auto delay = std::chrono::milliseconds(FDelayMs);
  bool reading = true;
  // What is held is capped, so a fast sender is slowed down as by a real
  // link's window instead of filling memory.
  constexpr std::size_t maxHeld = 8u << 20;
  std::size_t held = 0;
  std::vector<char> buf(256 * 1024);
  while (!FStopping && (reading || !pending.empty())) {
    int timeout = 50;
    if (!pending.empty()) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(pending.front().due - Clock::now());
      // Waits until the oldest piece is due, but 50 ms at most so that FStopping is noticed: due
      // in 12 ms gives 12, overdue gives 0.
      timeout = static_cast<int>(std::clamp<long long>(wait.count(), 0, 50));
    }
    // Checked before a read, so the amount held can pass the cap by up to one buffer of 256 KiB.
    const bool read = reading && held < maxHeld;
    pollfd p{from, POLLIN, 0};
    if (read && poll(&p, 1, timeout) > 0) {
      const ssize_t n = recv(from, buf.data(), buf.size(), 0);
      if (n <= 0) {
        reading = false;
        // The end of the stream is delayed like data, so it cannot overtake pieces still waiting.
        pending.push_back({Clock::now() + delay, {}});
      } else {
        held += static_cast<std::size_t>(n);
        pending.push_back({Clock::now() + delay, std::string(buf.data(), static_cast<std::size_t>(n))});
      }
    } else if (!read && timeout > 0) {
      // Nothing is polled in this case, so without the sleep the loop would spin until the next
      // piece is due.
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
    }
    // The delay is the same for every piece, so the queue is in order of due time and looking at
    // the front is enough.
    while (!pending.empty() && pending.front().due <= Clock::now()) {
      const std::string& data = pending.front().data;
      if (data.empty()) {
        shutdown(to, SHUT_WR);
      } else {
        for (std::size_t sent = 0; sent < data.size();) {
          const ssize_t m = send(to, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
          if (m <= 0) {
            // The receiver is gone, so no more is read for it. The sockets themselves are left for
            // Stop to close.
            shutdown(from, SHUT_RD);
            return;
          }
          sent += static_cast<std::size_t>(m);
        }
      }
      // Has to come before the pop, since data refers to the string in the front piece.
      held -= data.size();
      pending.pop_front();
    }
  }
}

}  // namespace peers
