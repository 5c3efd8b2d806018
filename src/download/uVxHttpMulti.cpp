/*
 * Runs several GETs on one thread through a single libcurl multi handle. Add prepares an easy
 * handle and ties it to its transfer, Perform moves all of them on and marks those that ended, and
 * Complete alternates Perform and Poll until one given transfer is done, then judges and detaches
 * it. Easy handles move between FRunning, while the multi handle holds them, and FIdle, where the
 * next Add finds them.
 */
#include "download/uVxHttpMulti.h"

#include <algorithm>

TVxHttpMulti::TVxHttpMulti(TVxHttpClient& client) : FClient(client) {
  GlobalInitOnce();
  FMulti = curl_multi_init();
  if (!FMulti) ThrowInternal("Out of memory while creating the HTTP client");
  curl_multi_setopt(FMulti, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
}

TVxHttpMulti::~TVxHttpMulti() {
  // libcurl wants every easy handle detached before it is cleaned up, and the multi handle cleaned
  // up last.
  for (CURL* h : FRunning) {
    curl_multi_remove_handle(FMulti, h);
    curl_easy_cleanup(h);
  }
  for (CURL* h : FIdle) curl_easy_cleanup(h);
  curl_multi_cleanup(FMulti);
}

CURL* TVxHttpMulti::TakeHandle() {
  if (FIdle.empty()) {
    CURL* h = curl_easy_init();
    if (!h) ThrowInternal("Out of memory while creating the HTTP client");
    return h;
  }
  CURL* h = FIdle.back();
  FIdle.pop_back();
  return h;
}

void TVxHttpMulti::Add(TVxHttpClient::TTransfer& t) {
  CURL* h = TakeHandle();
  try {
    FClient.Setup(h, t);
  } catch (...) {
    // Here the handle is in neither list, so without this it would leak.
    FIdle.push_back(h);
    throw;
  }
  // HTTP/2 where the server offers it over https (ALPN), HTTP/1.1
  // otherwise. A transfer waits for a connection being opened to the same
  // server rather than opening another, so that HTTP/2 carries all
  // transfers on one.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
  // Perform gets back from a finished handle to its transfer through this pointer, which is why
  // `t` must not move.
  curl_easy_setopt(h, CURLOPT_PRIVATE, static_cast<void*>(&t));
  t.Ended = false;
  if (const CURLMcode mc = curl_multi_add_handle(FMulti, h); mc != CURLM_OK) {
    FIdle.push_back(h);
    ThrowInternal(curl_multi_strerror(mc));
  }
  FRunning.push_back(h);
}

void TVxHttpMulti::Complete(TVxHttpClient::TTransfer& t, const std::function<void()>& ended) {
  while (!t.Ended) {
    const bool any = Perform();
    if (t.Ended) break;
    if (any) {
      ended();
      continue;
    }
    Poll(100);
  }
  try {
    TVxHttpClient::Check(t, t.Result);
  } catch (...) {
    // Removed on failure too, so the handle returns to FIdle before the exception leaves.
    Remove(t);
    throw;
  }
  Remove(t);
}

bool TVxHttpMulti::Perform() {
  int running = 0;
  if (const CURLMcode mc = curl_multi_perform(FMulti, &running); mc != CURLM_OK) ThrowInternal(curl_multi_strerror(mc));
  int left = 0;
  bool any = false;
  while (CURLMsg* m = curl_multi_info_read(FMulti, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    void* ended = nullptr;
    curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &ended);
    auto* t = static_cast<TVxHttpClient::TTransfer*>(ended);
    t->Ended = true;
    // Copied now, because libcurl's message does not outlive the removal of its handle.
    t->Result = m->data.result;
    any = true;
  }
  return any;
}

void TVxHttpMulti::Poll(int ms) {
  if (const CURLMcode mc = curl_multi_poll(FMulti, nullptr, 0, ms, nullptr); mc != CURLM_OK)
    ThrowInternal(curl_multi_strerror(mc));
}

void TVxHttpMulti::Remove(TVxHttpClient::TTransfer& t) {
  const auto it = std::find(FRunning.begin(), FRunning.end(), t.Handle);
  // A transfer removed before has a null Handle and ends here, so a second Remove is harmless.
  if (it == FRunning.end()) return;
  FRunning.erase(it);
  curl_multi_remove_handle(FMulti, t.Handle);
  // The error buffer and the header list are memory of `t`, which may be gone when the idle handle
  // is used again.
  curl_easy_setopt(t.Handle, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  curl_easy_setopt(t.Handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  FIdle.push_back(std::exchange(t.Handle, nullptr));
}
