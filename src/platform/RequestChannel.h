// A named point where other processes of the current user ask this one for
// something and wait for its answer ("come forward"). POSIX listens on an
// abstract Unix socket; Windows would serve a named pipe limited to the user.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/Status.h"

namespace platform {

// The name is free again when the process ends. Serve runs on one thread;
// Stop may be called from any other.
class RequestChannel {
 public:
  // Errors read `Cannot listen "<name>": <reason>` (the name is taken while
  // another live process listens under it).
  [[nodiscard]] static Result<std::unique_ptr<RequestChannel>> Listen(const std::string& name);
  ~RequestChannel();
  RequestChannel(const RequestChannel&) = delete;
  RequestChannel& operator=(const RequestChannel&) = delete;

  // Waits for requests until Stop; runs `handle` for each and then answers
  // it. A request from another user, or one that is not sent within a second
  // of connecting, is dropped unanswered.
  void Serve(const std::function<void()>& handle);
  // Makes Serve return (at once, or after the request it is handling).
  void Stop();

 private:
  struct State;  // the OS's handles of the listening point and of the stop signal; each OS defines it
  explicit RequestChannel(std::unique_ptr<State> state);
  std::unique_ptr<State> FState;
};

// Sends a request to the channel `name` and waits at most `timeoutMs` for its
// answer. Errors read `Cannot send a request to "<name>": <reason>`; a
// channel that did not answer in time gives the class ErrorClass::TimedOut.
[[nodiscard]] Status SendRequest(const std::string& name, int timeoutMs);

}  // namespace platform
