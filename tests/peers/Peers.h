// Real servers for the tests, started on 127.0.0.1 on free ports and stopped
// by process id. A peer program that is missing or does not come up throws
// std::runtime_error, which fails the test (it is never a skip).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testlib/TestUtil.h"

namespace peers {

// A TCP port on 127.0.0.1 that was free a moment ago, reserved for this
// process (no other test process is handed it while this one runs).
uint16_t FreePort();
// True once 127.0.0.1:port accepts a connection (polls until timeoutMs).
bool WaitForPort(uint16_t port, int timeoutMs);
// Full path of a program on PATH (or /usr/sbin, /sbin); throws when missing.
std::string RequireProgram(const std::string& name);
// Runs a program to its end; its exit status (-1 when it could not start).
int RunProgram(const std::vector<std::string>& argv, const std::string& stdinText = "");
// Runs a program to its end and returns its standard output ("" on failure).
std::string ProgramOutput(const std::vector<std::string>& argv);
// Lines of a text file (CR LF or LF), without line ends; empty when missing.
std::vector<std::string> ReadLines(const std::string& path);

// A child process whose standard output and error go to a log file.
// Stopped (SIGTERM, then SIGKILL after a grace period) by its process id on
// destruction. Move-only.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const std::vector<std::string>& argv, const std::string& outputLog);
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] pid_t Pid() const { return FPid; }
  // True while the process has not ended (reaps it when it has).
  bool Running();
  // Sends `sig`, waits up to graceMs, then SIGKILL. Idempotent.
  void Stop(int sig = 15, int graceMs = 5000);

 private:
  pid_t FPid = -1;
  bool FReaped = true;
};

// A certificate and its private key, PEM files.
struct TlsFiles {
  std::string CertFile, KeyFile;
  [[nodiscard]] bool Empty() const { return CertFile.empty(); }
};

// A certificate authority of the tests' own (an EC P-256 key and a
// self-signed certificate, made with OpenSSL), written to <dir><stem>.crt
// and .key, and the server certificates it issues. Throws
// std::runtime_error when OpenSSL fails.
class TestCA {
 public:
  // What the servers of the tests answer as.
  static constexpr const char* LoopbackNames = "IP:127.0.0.1,DNS:localhost";

  TestCA(const std::string& dir, const std::string& stem);
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  [[nodiscard]] const std::string& CertFile() const { return FFiles.CertFile; }
  // A server certificate for the subjectAltName entries `names` (OpenSSL's
  // form), valid from `fromDays` to `toDays` days from now, written to
  // <dir><stem>.crt and .key.
  [[nodiscard]] TlsFiles Issue(const std::string& stem, const std::string& names = LoopbackNames, int fromDays = -1,
                               int toDays = 30) const;
  // A server certificate signed by its own key, not by a CA.
  [[nodiscard]] static TlsFiles SelfSigned(const std::string& dir, const std::string& stem,
                                           const std::string& names = LoopbackNames);

 private:
  struct Key;
  std::string FDir;
  TlsFiles FFiles;
  std::unique_ptr<Key> FKey;
};

// nginx serving `wwwDir` (which must be readable by user nobody; TempDir is)
// on http://127.0.0.1:<Port()>/, with:
//   location = /moved   -> 302 to /hello.txt
//   location /slow/     -> the files under wwwDir/slow/ at SlowRate bytes/s
//   anything missing    -> 404
// `extraServerConf` is pasted into the server block (more locations). With
// `tls` it speaks https only, with that certificate (the URLs are then
// https://127.0.0.1:<Port()>/ and, for a certificate naming it,
// https://localhost:<Port()>/).
// The access log has one line per request:
//   <remote_addr> <connection> <connection_requests> "<request line>" <status> <body_bytes_sent> "<Range>"
// so tests can tell connection reuse (same <connection>) apart; the Range
// header reads "-" when none was sent.
class NginxServer {
 public:
  static constexpr int SlowRate = 64 * 1024;

  explicit NginxServer(const std::string& wwwDir, const std::string& extraServerConf = "", const TlsFiles& tls = {});
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  [[nodiscard]] uint16_t Port() const { return FPort; }
  // "http://127.0.0.1:<port>/", https with a certificate
  [[nodiscard]] std::string BaseURL() const;
  [[nodiscard]] pid_t Pid() const { return FProcess.Pid(); }
  [[nodiscard]] const std::string& WorkDir() const { return FWork.Path(); }

  [[nodiscard]] std::vector<std::string> AccessLogLines() const;
  // Waits (up to timeoutMs) until the access log holds at least `count` lines
  // (nginx writes a line just after the response), then returns them all.
  std::vector<std::string> WaitAccessLogLines(std::size_t count, int timeoutMs = 3000) const;
  // The request targets ("/a/b.txt") of the logged requests, in order.
  [[nodiscard]] std::vector<std::string> RequestedPaths() const;
  [[nodiscard]] std::string ErrorLog() const;

  void Stop();

 private:
  testutil::TempDir FWork;
  std::string FWww;
  bool FTls = false;
  uint16_t FPort = 0;
  ChildProcess FProcess;
};

// Waits (up to timeoutMs) until some line of the file holds `needle`.
bool WaitForLogText(const std::string& path, const std::string& needle, int timeoutMs = 3000);

// squid as an HTTP proxy on two ports: AuthPort() demands Basic
// authentication of user/password (answering 407 otherwise), OpenPort() lets
// every local client through. Its access log names the URL, the status and
// the authenticated user of each request.
class SquidProxy {
 public:
  SquidProxy(const std::string& user, const std::string& password);
  ~SquidProxy();
  SquidProxy(const SquidProxy&) = delete;
  SquidProxy& operator=(const SquidProxy&) = delete;

  [[nodiscard]] uint16_t AuthPort() const { return FAuthPort; }
  [[nodiscard]] uint16_t OpenPort() const { return FOpenPort; }
  [[nodiscard]] pid_t Pid() const { return FProcess.Pid(); }
  [[nodiscard]] std::string AccessLogPath() const { return FWork.Path() + "access.log"; }
  [[nodiscard]] std::vector<std::string> AccessLogLines() const { return ReadLines(AccessLogPath()); }
  [[nodiscard]] std::string Logs() const;
  void Stop();

 private:
  testutil::TempDir FWork;
  uint16_t FAuthPort = 0, FOpenPort = 0;
  ChildProcess FProcess;
};

// The system account dante checks user name authentication against; created
// (no home, no login shell) when missing, its password set each time.
void EnsureSystemUser(const std::string& user, const std::string& password);
// The one account every test that authenticates at dante uses. Tests run in
// parallel processes: an account whose password one test sets while
// another logs in with a different one would fail that login.
inline constexpr const char* SocksAccountUser = "kivrasock";
inline constexpr const char* SocksAccountPassword = "Sock-pw-77";

// dante as a SOCKS 4 and SOCKS 5 server. With `requireUserName`, SOCKS 5
// clients must authenticate with a system account's user name and password
// (see EnsureSystemUser); SOCKS 4 clients are then refused. Its log shows
// every relayed connection.
class DanteProxy {
 public:
  explicit DanteProxy(bool requireUserName);
  ~DanteProxy();
  DanteProxy(const DanteProxy&) = delete;
  DanteProxy& operator=(const DanteProxy&) = delete;

  [[nodiscard]] uint16_t Port() const { return FPort; }
  [[nodiscard]] pid_t Pid() const { return FProcess.Pid(); }
  [[nodiscard]] std::string LogPath() const { return FWork.Path() + "dante.log"; }
  [[nodiscard]] std::string Log() const;
  void Stop();

 private:
  testutil::TempDir FWork;
  uint16_t FPort = 0;
  ChildProcess FProcess;
};

// A loopback sshd and `ssh -D` in front of it: a SOCKS 4, 4A and 5 server
// (no authentication) that may connect only to 127.0.0.1:webPort and
// localhost:webPort. The sshd log (debug level) names each forwarded
// target as the client sent it ("target localhost port N" for SOCKS 4A).
class SshSocksProxy {
 public:
  explicit SshSocksProxy(uint16_t webPort);
  ~SshSocksProxy();
  SshSocksProxy(const SshSocksProxy&) = delete;
  SshSocksProxy& operator=(const SshSocksProxy&) = delete;

  [[nodiscard]] uint16_t Port() const { return FSocksPort; }
  [[nodiscard]] std::string SshdLogPath() const { return FWork.Path() + "sshd.log"; }
  [[nodiscard]] std::string Log() const;
  void Stop();

 private:
  testutil::TempDir FWork;
  uint16_t FSshPort = 0, FSocksPort = 0;
  ChildProcess FSshd, FSsh;
};

// microsocks, a second SOCKS 5 server; with a user name it demands
// user name/password authentication. Its output names each connection.
class MicroSocksProxy {
 public:
  explicit MicroSocksProxy(const std::string& user = "", const std::string& password = "");
  ~MicroSocksProxy();
  MicroSocksProxy(const MicroSocksProxy&) = delete;
  MicroSocksProxy& operator=(const MicroSocksProxy&) = delete;

  [[nodiscard]] uint16_t Port() const { return FPort; }
  [[nodiscard]] pid_t Pid() const { return FProcess.Pid(); }
  [[nodiscard]] std::string LogPath() const { return FWork.Path() + "microsocks.log"; }
  [[nodiscard]] std::string Log() const;
  void Stop();

 private:
  testutil::TempDir FWork;
  uint16_t FPort = 0;
  ChildProcess FProcess;
};

// A transparent TCP relay in front of a real server: every connection to
// Port() is connected to 127.0.0.1:targetPort and relayed both ways, and the
// first bytes each client sent are kept, so a test can read the exact
// protocol bytes (a SOCKS greeting or request, proxy request headers).
class TcpTap {
 public:
  explicit TcpTap(uint16_t targetPort);
  ~TcpTap();
  TcpTap(const TcpTap&) = delete;
  TcpTap& operator=(const TcpTap&) = delete;

  [[nodiscard]] uint16_t Port() const { return FPort; }
  // What the clients sent, one string per connection, in accept order (each
  // capped at 64 KiB).
  [[nodiscard]] std::vector<std::string> ClientBytes() const;
  void Stop();

 private:
  void Serve();
  void Relay(int client, std::size_t index);

  uint16_t FTarget, FPort = 0;
  int FListenFd = -1;
  std::atomic<bool> FStopping{false};
  mutable std::mutex FLock;
  std::vector<std::string> FClientBytes;
  std::vector<std::thread> FRelays;
  std::thread FThread;
};

// A tiny HTTP server of the tests' own for faults no real server makes on
// request. Each connection gets `headers` (a complete header block ending in
// an empty line), then `body`; afterwards it either closes the connection
// (kDrop: the body was shorter than its Content-Length), keeps it open
// without sending anything until the server stops (kStall), or sends `body`
// again and again until the client goes away or the server stops (kRepeat:
// an endless body). With `bytesPerSecond` the body trickles out at about
// that rate. Connections are served one after another.
class RawHttpServer {
 public:
  enum TAfterBody { kDrop, kStall, kRepeat };
  RawHttpServer(std::string headers, std::string body, TAfterBody after, int bytesPerSecond = 0);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  [[nodiscard]] uint16_t Port() const { return FPort; }
  [[nodiscard]] std::string BaseURL() const;
  // First lines of the requests received ("GET /x HTTP/1.1").
  [[nodiscard]] std::vector<std::string> RequestLines() const;
  void Stop();

 private:
  void Serve();
  // Sends all of `data` (paced when FRate is set); false when the client is
  // gone or the server stops.
  bool Send(int fd, const std::string& data, bool paced);

  std::string FHeaders, FBody;
  TAfterBody FAfter;
  int FRate;
  int FListenFd = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStopping{false};
  mutable std::mutex FLock;
  std::vector<std::string> FRequestLines;
  std::thread FThread;
};

// A TCP relay that adds latency, as a distant server would have: every
// connection to Port() is connected to 127.0.0.1:targetPort, and each piece
// of data is held `delayMs` in either direction before it is passed on
// (pieces stream on behind it, so the link has latency but full bandwidth).
// A round trip through it takes at least twice the delay.
class LatencyRelay {
 public:
  LatencyRelay(uint16_t targetPort, int delayMs);
  ~LatencyRelay();
  LatencyRelay(const LatencyRelay&) = delete;
  LatencyRelay& operator=(const LatencyRelay&) = delete;

  [[nodiscard]] uint16_t Port() const { return FPort; }
  // Connections accepted so far.
  [[nodiscard]] int Connections() const { return FConnections.load(); }
  void Stop();

 private:
  void Serve();
  // Passes `from`'s data to `to`, each piece `FDelay` later; ends when `from`
  // ends (then `to` gets a shutdown at the end's delayed time) or on Stop.
  void Pass(int from, int to);

  uint16_t FTarget, FPort = 0;
  int FDelayMs;
  int FListenFd = -1;
  std::atomic<bool> FStopping{false};
  std::atomic<int> FConnections{0};
  std::mutex FLock;
  std::vector<std::thread> FThreads;
  std::vector<int> FSockets;
  std::thread FThread;
};

}  // namespace peers
