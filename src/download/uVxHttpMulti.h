// Transfers side by side on one libcurl multi handle. Internal to the
// download layer.
#pragma once

#include <functional>
#include <vector>

#include "download/uVxHttpClient.h"

// Transfers side by side on one libcurl multi handle, all on the thread that
// adds and waits for them. They share the multi handle's connection cache:
// a connection is reused by the next transfer to its server, and where the
// server offers HTTP/2 (over https) the transfers share one connection.
// Closing the object closes every connection.
class TVxHttpMulti {
 public:
  explicit TVxHttpMulti(TVxHttpClient& client);
  ~TVxHttpMulti();
  TVxHttpMulti(const TVxHttpMulti&) = delete;
  TVxHttpMulti& operator=(const TVxHttpMulti&) = delete;

  // Begins `t` beside the transfers already running; `t` stays where it is
  // until Remove.
  void Add(TVxHttpClient::TTransfer& t);

  // Runs every transfer until `t` (added, not removed) has ended, removes
  // it, then throws as TVxHttpClient::Get does unless it fetched the whole
  // body (or was refused as a continuation, see TVxHttpClient::Perform).
  // `ended` is called whenever transfers have ended meanwhile (it may add
  // more).
  void Complete(TVxHttpClient::TTransfer& t, const std::function<void()>& ended);

  // Moves every transfer on as far as it can without waiting; true when
  // any of them ended (marked Ended, with its Result).
  bool Perform();

  // Waits up to `ms` milliseconds for something to do; bounded, so the
  // progress callbacks (a stop, the time limits) are served even while no
  // data moves.
  void Poll(int ms);

  // Ends `t` where it is; its handle serves a later transfer (`t` lets go of
  // it, so that nothing done with `t` later reaches that transfer), and its
  // connection stays in the cache when the transfer had ended.
  void Remove(TVxHttpClient::TTransfer& t);

 private:
  // A handle for the next transfer: an idle one, else a new one.
  CURL* TakeHandle();

  TVxHttpClient& FClient;
  CURLM* FMulti = nullptr;
  std::vector<CURL*> FRunning, FIdle;
};
