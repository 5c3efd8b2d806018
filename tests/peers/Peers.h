// Real servers for the tests, started on 127.0.0.1 on free ports and stopped
// by process id. A peer program that is missing or does not come up throws
// std::runtime_error, which fails the test (it is never a skip).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace peers {

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t FreePort();
// True once 127.0.0.1:port accepts a connection (polls until timeoutMs).
bool WaitForPort(uint16_t port, int timeoutMs);
// Full path of a program on PATH (or /usr/sbin, /sbin); throws when missing.
std::string RequireProgram(const std::string& name);
// Runs a program to its end; its exit status (-1 when it could not start).
int RunProgram(const std::vector<std::string>& argv, const std::string& stdinText = "");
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

// nginx serving `wwwDir` (which must be readable by user nobody; TempDir is)
// on http://127.0.0.1:<Port()>/, with:
//   location = /moved   -> 302 to /hello.txt
//   location /slow/     -> the files under wwwDir/slow/ at SlowRate bytes/s
//   anything missing    -> 404
// `extraServerConf` is pasted into the server block (more locations).
// The access log has one line per request:
//   <remote_addr> <connection> <connection_requests> "<request line>" <status> <body_bytes_sent>
// so tests can tell connection reuse (same <connection>) apart.
class NginxServer {
 public:
  static constexpr int SlowRate = 64 * 1024;

  explicit NginxServer(const std::string& wwwDir, const std::string& extraServerConf = "");
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  [[nodiscard]] uint16_t Port() const { return FPort; }
  // "http://127.0.0.1:<port>/"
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
  uint16_t FPort = 0;
  ChildProcess FProcess;
};

}  // namespace peers
