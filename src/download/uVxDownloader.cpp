#include "download/uVxDownloader.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/SysUtils.h"
#include "kivra_config.h"
#include "platform/Platform.h"
#include "support/uVxDbg.h"

namespace {

// A failed GET or file operation; the message is what "错误：%s" shows.
class EVxDownloadError : public Exception {
 public:
  using Exception::Exception;
};

using Clock = std::chrono::steady_clock;

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsSuccess(long code) { return code >= 200 && code <= 299; }

// What libcurl reports for a transfer that the progress callback ended.
constexpr const char* AbortedTransferText = "Callback aborted";

// The request form of a file name. Nothing is encoded but what cannot stand
// in a request target as written: a blank or control character (the URL
// parser refuses it, so the file could never be fetched) and '#' (it would end
// the path, fetching another file). Non-ASCII bytes are encoded by libcurl.
std::string RequestPath(const std::string& fileName) {
  std::string out;
  out.reserve(fileName.size());
  for (const char c : fileName) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || c == '#')
      out += Format("%%%02X", b);
    else
      out += c;
  }
  return out;
}

}  // namespace

// ---- TVxHttpClient -------------------------------------------------------------

// One libcurl easy handle (so consecutive GETs reuse the connection) and the
// proxy parameters it is used with. Used by one thread at a time.
class TVxHttpClient {
 public:
  enum class TProxyKind { None, Http, Socks4, Socks4A, Socks5 };
  struct TProxy {
    TProxyKind Kind = TProxyKind::None;
    std::string Host, UserName, Password;
    uint16_t Port = 0;
    // HTTP: send Basic credentials with every request. SOCKS 5: offer
    // user name/password authentication.
    bool Auth = false;
  };

  explicit TVxHttpClient(TVxHttpDownloader* owner) : FOwner(owner) {
    GlobalInitOnce();
    FHandle = curl_easy_init();
    if (!FHandle) throw EVxDownloadError("Out of memory while creating the HTTP client");
  }
  ~TVxHttpClient() { curl_easy_cleanup(FHandle); }
  TVxHttpClient(const TVxHttpClient&) = delete;
  TVxHttpClient& operator=(const TVxHttpClient&) = delete;

  TProxy Proxy;

  // Limits of one GET (see the properties of TVxHttpDownloader).
  struct TLimits {
    long ConnectTimeout = 0;       // seconds; 0: libcurl's default
    long LowSpeedLimit = 0;        // bytes per second; 0: no floor, no overall limit
    long LowSpeedTime = 0;         // seconds the floor is averaged over; 0: no floor
    long TimeAllowance = 0;        // seconds on top of size / LowSpeedLimit; 0: no overall limit
    std::int64_t MaxSize = 0;      // bytes of the body; 0: only the announced size
  };

  // Receives each piece of a body as it arrives; returns "" or the text of
  // its own failure.
  using TSink = std::function<std::string(const char*, size_t)>;

  class TTransfer;

  // GETs `url`, handing each piece of the body to `sink` as it arrives. Only
  // http and https URLs are fetched. Throws EVxDownloadError on a connection
  // failure, a time-out, a transfer below the limits, an abort by the
  // progress callback, a connection closed early, a failing sink, a body past
  // its size limit (nothing beyond it reaches the sink), and on every answer
  // but 2xx (redirects are not followed). `name` is what the messages of the
  // limits call the transfer.
  void Get(const std::string& url, const std::string& name, const TLimits& limits, const TSink& sink);
  // The same for a transfer set up beforehand.
  void Perform(TTransfer& t);

  // Sets every option of `t`'s GET on the easy handle `h`, proxy included,
  // and makes `h` the handle of `t`. Each transfer goes through here, one
  // at a time on the client's own handle or side by side on handles of a
  // TVxHttpMulti.
  void Setup(CURL* h, TTransfer& t) const;
  // Throws as Get does unless the transfer, which libcurl ended with `rc`,
  // fetched the whole body.
  static void Check(const TTransfer& t, CURLcode rc);

  // Closes the connection kept for reuse. The handle is replaced by a copy
  // that keeps its options but no connections.
  void Disconnect() {
    CURL* fresh = curl_easy_duphandle(FHandle);
    if (!fresh) return;
    curl_easy_cleanup(FHandle);
    FHandle = fresh;
  }

 private:
  void ApplyProxy(CURL* h) const;
  static size_t WriteCallback(char* data, size_t size, size_t n, void* userp);
  static size_t HeaderCallback(char* data, size_t size, size_t n, void* userp);
  static int ProgressCallback(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t);
  // The value of a "Content-Length" header line; -1 for any other line and
  // for a value that is no plain decimal number.
  static std::int64_t ContentLength(std::string_view line);

  TVxHttpDownloader* FOwner;
  CURL* FHandle = nullptr;
};

// One GET: what libcurl's callbacks work on, and how it ended. Stays where it
// is while libcurl holds it.
class TVxHttpClient::TTransfer {
 public:
  TTransfer(std::string url, std::string name, const TLimits& limits, TSink sink)
      : Url(std::move(url)), Name(std::move(name)), Limits(limits), Sink(std::move(sink)) {}
  TTransfer(const TTransfer&) = delete;
  TTransfer& operator=(const TTransfer&) = delete;

  const std::string Url, Name;
  const TLimits Limits;
  const TSink Sink;
  // Set by Setup.
  CURL* Handle = nullptr;
  TVxHttpDownloader* Owner = nullptr;
  // Set by TVxHttpMulti.
  bool Ended = false;
  CURLcode Result = CURLE_OK;
  Clock::time_point Started{};
  char ErrorBuffer[CURL_ERROR_SIZE] = {};

  std::string StatusLine{}, SinkError{}, LimitError{};
  bool BadStatus = false;
  bool StatusChecked = false;
  // Content-Length of the current response; -1 when none was announced.
  std::int64_t Announced = -1;
  std::int64_t Received = 0;

  struct TSample {
    Clock::time_point At;
    curl_off_t Bytes;
  };
  // Body bytes seen at moments at least a second apart, reaching back just
  // over LowSpeedTime: the base of the average speed.
  std::deque<TSample> Window{};

  std::string StatusText(long code) const {
    if (!StatusLine.empty()) return StatusLine;
    return "HTTP status " + std::to_string(code);
  }

  // The size limit of the body: the announced size and MaxSize, whichever
  // is smaller; -1 when there is neither.
  std::int64_t SizeCap() const {
    const std::int64_t max = Limits.MaxSize > 0 ? Limits.MaxSize : -1;
    if (Announced < 0) return max;
    return max < 0 ? Announced : std::min(Announced, max);
  }

  // Records what fails the transfer for being too large.
  void RefuseSize() {
    const std::int64_t cap = SizeCap();
    LimitError = cap == Announced
                     ? Format("File too large: \"%s\" is longer than the %lld bytes announced", Name.c_str(),
                              static_cast<long long>(cap))
                     : Format("File too large: \"%s\" is longer than the limit of %lld bytes", Name.c_str(),
                              static_cast<long long>(cap));
  }

  // Checks the speed floor and the overall limit; false (with LimitError
  // set) when the transfer must end.
  bool CheckTime(curl_off_t dlnow) {
    const TLimits& l = Limits;
    if (l.LowSpeedLimit <= 0) return true;
    const Clock::time_point now = Clock::now();
    if (l.LowSpeedTime > 0) {
      if (now - Window.back().At >= std::chrono::seconds(1)) Window.push_back({now, dlnow});
      const auto span = std::chrono::seconds(l.LowSpeedTime);
      while (Window.size() >= 2 && now - Window[1].At >= span) Window.pop_front();
      const TSample& base = Window.front();
      if (now - base.At >= span && dlnow - base.Bytes < static_cast<curl_off_t>(l.LowSpeedLimit) * l.LowSpeedTime) {
        LimitError = Format("Operation too slow: \"%s\" came at less than %ld bytes/s over %ld s", Name.c_str(),
                            l.LowSpeedLimit, l.LowSpeedTime);
        return false;
      }
    }
    if (l.TimeAllowance > 0) {
      const std::int64_t size = Announced >= 0 ? Announced : dlnow;
      const std::int64_t limit = l.TimeAllowance + size / l.LowSpeedLimit;
      if (now - Started > std::chrono::seconds(limit)) {
        LimitError = Format("Operation took too long: \"%s\" did not arrive within %lld s", Name.c_str(),
                            static_cast<long long>(limit));
        return false;
      }
    }
    return true;
  }
};

void TVxHttpClient::Get(const std::string& url, const std::string& name, const TLimits& limits, const TSink& sink) {
  TTransfer t(url, name, limits, sink);
  Perform(t);
}

void TVxHttpClient::Perform(TTransfer& t) {
  Setup(FHandle, t);
  const CURLcode rc = curl_easy_perform(FHandle);
  Check(t, rc);
}

void TVxHttpClient::Setup(CURL* h, TTransfer& t) const {
  t.Handle = h;
  t.Owner = FOwner;
  t.Started = Clock::now();
  t.Window.assign(1, {t.Started, 0});
  curl_easy_setopt(h, CURLOPT_URL, t.Url.c_str());
  // Any other scheme would let a manifest reach local services (gopher,
  // dict, ...) or files; refused before a connection is made.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.ErrorBuffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, t.Limits.ConnectTimeout);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &TVxHttpClient::WriteCallback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &TVxHttpClient::HeaderCallback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &TVxHttpClient::ProgressCallback);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  ApplyProxy(h);
}

void TVxHttpClient::Check(const TTransfer& t, CURLcode rc) {
  // The buffer goes with `t`; the handle may outlive it.
  curl_easy_setopt(t.Handle, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  if (!t.SinkError.empty()) throw EVxDownloadError(t.SinkError);
  if (!t.LimitError.empty()) throw EVxDownloadError(t.LimitError);
  if (rc == CURLE_UNSUPPORTED_PROTOCOL)
    throw EVxDownloadError(Format("Unsupported URL scheme in \"%s\": only http and https are allowed", t.Url.c_str()));
  long code = 0;
  curl_easy_getinfo(t.Handle, CURLINFO_RESPONSE_CODE, &code);
  if (t.BadStatus || (rc == CURLE_OK && !IsSuccess(code))) throw EVxDownloadError(t.StatusText(code));
  if (rc != CURLE_OK) throw EVxDownloadError(t.ErrorBuffer[0] ? std::string(t.ErrorBuffer) : curl_easy_strerror(rc));
}

// ---- TVxHttpMulti ---------------------------------------------------------------

// Transfers side by side on one libcurl multi handle, all on the thread that
// adds and waits for them. They share the multi handle's connection cache:
// a connection is reused by the next transfer to its server, and where the
// server offers HTTP/2 (over https) the transfers share one connection.
// Closing the object closes every connection.
class TVxHttpMulti {
 public:
  explicit TVxHttpMulti(const TVxHttpClient& client) : FClient(client) {
    GlobalInitOnce();
    FMulti = curl_multi_init();
    if (!FMulti) throw EVxDownloadError("Out of memory while creating the HTTP client");
    curl_multi_setopt(FMulti, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  }
  ~TVxHttpMulti() {
    for (CURL* h : FRunning) {
      curl_multi_remove_handle(FMulti, h);
      curl_easy_cleanup(h);
    }
    for (CURL* h : FIdle) curl_easy_cleanup(h);
    curl_multi_cleanup(FMulti);
  }
  TVxHttpMulti(const TVxHttpMulti&) = delete;
  TVxHttpMulti& operator=(const TVxHttpMulti&) = delete;

  // Begins `t` beside the transfers already running; `t` stays where it is
  // until Remove.
  void Add(TVxHttpClient::TTransfer& t) {
    CURL* h = nullptr;
    if (!FIdle.empty()) {
      h = FIdle.back();
      FIdle.pop_back();
    } else if (!(h = curl_easy_init())) {
      throw EVxDownloadError("Out of memory while creating the HTTP client");
    }
    FClient.Setup(h, t);
    // HTTP/2 where the server offers it over https (ALPN), HTTP/1.1
    // otherwise. A transfer waits for a connection being opened to the same
    // server rather than opening another, so that HTTP/2 carries all
    // transfers on one.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(h, CURLOPT_PRIVATE, static_cast<void*>(&t));
    t.Ended = false;
    if (const CURLMcode mc = curl_multi_add_handle(FMulti, h); mc != CURLM_OK) {
      FIdle.push_back(h);
      throw EVxDownloadError(curl_multi_strerror(mc));
    }
    FRunning.push_back(h);
  }

  // Runs every transfer until `t` (added, not removed) has ended, then
  // throws as TVxHttpClient::Get does unless it fetched the whole body.
  // `ended` is called whenever transfers have ended meanwhile (it may add
  // more).
  void Complete(TVxHttpClient::TTransfer& t, const std::function<void()>& ended) {
    while (!t.Ended) {
      int running = 0;
      if (const CURLMcode mc = curl_multi_perform(FMulti, &running); mc != CURLM_OK)
        throw EVxDownloadError(curl_multi_strerror(mc));
      int left = 0;
      bool any = false;
      while (CURLMsg* m = curl_multi_info_read(FMulti, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        void* ended = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &ended);
        static_cast<TVxHttpClient::TTransfer*>(ended)->Ended = true;
        static_cast<TVxHttpClient::TTransfer*>(ended)->Result = m->data.result;
        any = true;
      }
      if (t.Ended) break;
      if (any) {
        ended();
        any = false;
        continue;
      }
      // Bounded, so the progress callbacks (a stop, the time limits) are
      // served even while no data moves.
      if (const CURLMcode mc = curl_multi_poll(FMulti, nullptr, 0, 100, nullptr); mc != CURLM_OK)
        throw EVxDownloadError(curl_multi_strerror(mc));
    }
    TVxHttpClient::Check(t, t.Result);
  }

  // Ends `t` where it is; its handle serves a later transfer, and its
  // connection stays in the cache when the transfer had ended.
  void Remove(TVxHttpClient::TTransfer& t) {
    const auto it = std::find(FRunning.begin(), FRunning.end(), t.Handle);
    if (it == FRunning.end()) return;
    FRunning.erase(it);
    curl_multi_remove_handle(FMulti, t.Handle);
    curl_easy_setopt(t.Handle, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    FIdle.push_back(t.Handle);
  }

 private:
  const TVxHttpClient& FClient;
  CURLM* FMulti = nullptr;
  std::vector<CURL*> FRunning, FIdle;
};

void TVxHttpClient::ApplyProxy(CURL* h) const {
  // Always explicit: otherwise proxy environment variables would reroute
  // the transfer.
  curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
  if (Proxy.Kind == TProxyKind::None) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, static_cast<char*>(nullptr));
    return;
  }
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_PROXY, Proxy.Host.c_str());
  curl_easy_setopt(h, CURLOPT_PROXYPORT, static_cast<long>(Proxy.Port));
  switch (Proxy.Kind) {
    case TProxyKind::Http:
      curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
      curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 0L);
      if (Proxy.Auth) {
        curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, Proxy.UserName.c_str());
        curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, Proxy.Password.c_str());
      }
      break;
    case TProxyKind::Socks4:
    case TProxyKind::Socks4A:
      curl_easy_setopt(h, CURLOPT_PROXYTYPE,
                       static_cast<long>(Proxy.Kind == TProxyKind::Socks4 ? CURLPROXY_SOCKS4
                                                                          : CURLPROXY_SOCKS4A));
      // The user name travels as the request's user id.
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, Proxy.UserName.c_str());
      break;
    case TProxyKind::Socks5:
      curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS5));
      if (Proxy.Auth) {
        curl_easy_setopt(h, CURLOPT_SOCKS5_AUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, Proxy.UserName.c_str());
        curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, Proxy.Password.c_str());
      } else {
        curl_easy_setopt(h, CURLOPT_SOCKS5_AUTH, static_cast<long>(CURLAUTH_NONE));
      }
      break;
    case TProxyKind::None:
      break;
  }
}

size_t TVxHttpClient::WriteCallback(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<TTransfer*>(userp);
  const size_t len = size * n;
  if (!t->StatusChecked) {
    // An error page is never written into the target file.
    long code = 0;
    curl_easy_getinfo(t->Handle, CURLINFO_RESPONSE_CODE, &code);
    t->StatusChecked = true;
    if (!IsSuccess(code)) {
      t->BadStatus = true;
      return 0;
    }
  }
  if (len == 0) return 0;
  // An announced size beyond MaxSize fails before anything is written.
  const std::int64_t cap = t->SizeCap();
  if (cap >= 0 && (t->Received + static_cast<std::int64_t>(len) > cap || t->Announced > cap)) {
    t->RefuseSize();
    return 0;
  }
  t->Received += static_cast<std::int64_t>(len);
  t->SinkError = t->Sink(data, len);
  return t->SinkError.empty() ? len : 0;
}

std::int64_t TVxHttpClient::ContentLength(std::string_view line) {
  constexpr std::string_view key = "content-length:";
  if (line.size() < key.size() || !SameText(line.substr(0, key.size()), key)) return -1;
  const std::string value = Trim(line.substr(key.size()));
  std::int64_t n = -1;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  return ec == std::errc() && end == value.data() + value.size() && n >= 0 ? n : -1;
}

size_t TVxHttpClient::HeaderCallback(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<TTransfer*>(userp);
  const size_t len = size * n;
  if (len > 5 && std::memcmp(data, "HTTP/", 5) == 0) {
    t->StatusLine = Trim(std::string_view(data, len));
    t->StatusChecked = false;  // a later response (after 1xx) is checked anew
    t->Announced = -1;
  } else if (const std::int64_t length = ContentLength(std::string_view(data, len)); length >= 0) {
    // Kept even where the body comes chunked and libcurl goes by the
    // chunks: a body never gets longer than its server said. Of several
    // values the smallest holds.
    t->Announced = t->Announced < 0 ? length : std::min(t->Announced, length);
  }
  return len;
}

// Called by libcurl about once a second even when no data moves, so a stop
// (or a time limit) also ends a transfer from a stalled server.
int TVxHttpClient::ProgressCallback(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<TTransfer*>(userp);
  if (t->Owner->HttpWork()) return 1;
  return t->CheckTime(dlnow) ? 0 : 1;
}

// ---- TVxHttpDownloader -----------------------------------------------------------

TVxHttpDownloader::TVxHttpDownloader() : FIndyHttp(std::make_unique<TVxHttpClient>(this)) {}

TVxHttpDownloader::~TVxHttpDownloader() = default;

std::string TVxHttpDownloader::TaskName() const {
  std::lock_guard lock(FTaskNameLock);
  return FTaskName;
}

void TVxHttpDownloader::SetTaskName(const std::string& v) {
  std::lock_guard lock(FTaskNameLock);
  FTaskName = v;
}

void TVxHttpDownloader::DoDownloadStart() {
  if (OnDownloadStart) OnDownloadStart(this);
}

void TVxHttpDownloader::DoDownloadFailure() {
  if (OnDownloadFailure) OnDownloadFailure(this);
}

void TVxHttpDownloader::DoDownloadDone() {
  if (OnDownloadDone) OnDownloadDone(this);
}

void TVxHttpDownloader::DoDownloadCancel() {
  if (OnDownloadCancel) OnDownloadCancel(this);
}

bool TVxHttpDownloader::HttpWork() { return FAbortTransfer.load(); }

std::string TVxHttpDownloader::LastError() const {
  std::lock_guard lock(FTaskNameLock);
  return FLastError;
}

void TVxHttpDownloader::FailFile(const std::string& message) {
  {
    std::lock_guard lock(FTaskNameLock);
    FLastError = message;
  }
  DebugLog(Format("错误：%s", message.c_str()));
  DoDownloadFailure();
}

// ---- TVxHttpDownloader::TFileTransfer ----------------------------------------------

// One file of a download, from its listed name to its place on disk: the
// names derived from it, its staged copy, and the GET that fills the copy.
// Every way of fetching files goes through here.
class TVxHttpDownloader::TFileTransfer {
 public:
  TFileTransfer(const TVxHttpDownloader& owner, const std::string& fileName, TVxFileCheck check)
      : FileName(fileName),
        // Sub-directories of the name are separated by '\\' in manifests.
        RelPath(ToURLPath(fileName)),
        URL(ToURLPath(owner.FRemoteURLPath + fileName)),
        LocalFileName(owner.FLocalDir + "/" + RelPath),
        Check(std::move(check)),
        FOwner(owner) {}

  const std::string FileName, RelPath, URL, LocalFileName;
  const TVxFileCheck Check;

  // Validates the name and creates the staged copy and the GET that fills
  // it; throws EVxDownloadError.
  void Prepare() {
    // A name from the server must not reach outside the target directory.
    if (!IsValidRelativePath(FileName)) throw EVxDownloadError(Format("Invalid file name \"%s\"", FileName.c_str()));
    auto file = platform::StagedFile::CreateBeneath(FOwner.FLocalDir, RelPath);
    if (!file) throw EVxDownloadError(file.Error().Message());
    FStaged = std::move(*file);
    const TVxHttpDownloader& d = FOwner;
    FTransfer = std::make_unique<TVxHttpClient::TTransfer>(
        ToURLPath(d.FRemoteURLPath) + ToURLPath(RequestPath(FileName)), FileName,
        TVxHttpClient::TLimits{d.FConnectTimeout, d.FLowSpeedLimit, d.FLowSpeedTime, d.FTransferTimeAllowance,
                               d.FMaxFileSize},
        [this](const char* data, size_t len) -> std::string { return FStaged->Write(data, len).Message(); });
  }

  // The GET of a prepared file.
  TVxHttpClient::TTransfer& Transfer() { return *FTransfer; }

  // Judges the complete copy (AcceptFile) and puts it in place; throws
  // EVxDownloadError.
  void Finish() {
    if (FOwner.FAcceptFile)
      if (const std::string refused = FOwner.FAcceptFile(FileName, FStaged->TemporaryPath()); !refused.empty())
        throw EVxDownloadError(refused);
    if (const platform::Status put = FStaged->Commit(); !put) throw EVxDownloadError(put.Message());
  }

  // Removes the staged copy unless it was put in place.
  void Discard() { FStaged.reset(); }

 private:
  const TVxHttpDownloader& FOwner;
  std::optional<platform::StagedFile> FStaged;
  std::unique_ptr<TVxHttpClient::TTransfer> FTransfer;
};

void TVxHttpDownloader::EnterFile(const TFileTransfer& file) {
  FFileName = file.FileName;
  FFileCheck = file.Check;
  FURL = file.URL;
  FLocalFileName = file.LocalFileName;
  SetTaskName(platform::ExtractFileName(file.RelPath));
}

void TVxHttpDownloader::FinishFile(TFileTransfer& file) {
  // A stopped file is not put in place, even when its body came whole.
  if (FAbortTransfer) return;
  // In place before Done, so a handler finds the whole file under its name.
  file.Finish();
  DoDownloadDone();
}

void TVxHttpDownloader::Start() {
  if (!FKeepStopRequest.exchange(false)) FAbortTransfer = false;
  TFileTransfer file(*this, FFileName, FFileCheck);
  EnterFile(file);
  std::string error;
  try {
    file.Prepare();
    DoDownloadStart();
    FIndyHttp->Perform(file.Transfer());
    FinishFile(file);
  } catch (const std::exception& e) {
    error = e.what();
    if (error.empty()) error = "Unknown error";
  } catch (...) {
    error = "Unknown error";
  }
  if (error.empty()) return;
  // No temporary file that was not put in place is left when a failure is
  // told.
  file.Discard();
  FailFile(error);
}

void TVxHttpDownloader::Stop() {
  FAbortTransfer = true;
  DoDownloadCancel();
}

void TVxHttpDownloader::PrepareStart() {
  FAbortTransfer = false;
  FKeepStopRequest = true;
}

// ---- TVxProxyDownloader -----------------------------------------------------------

TVxProxyDownloader::TVxProxyDownloader() : FProxyTestURL(kivra_config::ProxyTestURL) {}

TVxProxyDownloader::~TVxProxyDownloader() = default;

void TVxProxyDownloader::DoDownloadFailure() {
  TVxHttpDownloader::DoDownloadFailure();
  FOneFileDownloadFailure = true;
}

void TVxProxyDownloader::DoDownloadCancel() {
  TVxHttpDownloader::DoDownloadCancel();
  FOneFileDownloadFailure = true;
}

void TVxProxyDownloader::DoDownloadStartFiles() {
  if (OnDownloadStartFiles) OnDownloadStartFiles(this);
}

void TVxProxyDownloader::DoAllFilesDownloadDone() {
  FIndyHttp->Disconnect();
  if (OnAllFilesDownloadDone) OnAllFilesDownloadDone(this);
}

void TVxProxyDownloader::Start() {
  // Cleared before anything of the run is raised or logged (unless
  // PrepareStart cleared them earlier): a stop that comes while the start of
  // the run is handled (both are synchronized onto the stopping thread) must
  // still end the run.
  if (!FKeepStopRequest.exchange(false)) {
    FOneFileDownloadFailure = false;
    FAbortTransfer = false;
  }
  SetupProxy();
  DoDownloadStartFiles();
  const TStringList files = FFileList;
  const std::vector<TVxFileCheck> checks = FFileChecks;
  if (FMaxParallelTransfers > 1) {
    StartSideBySide(files, checks);
  } else {
    for (std::size_t i = 0; i < files.size(); ++i) {
      SetFileName(files[i]);
      SetFileCheck(i < checks.size() ? checks[i] : TVxFileCheck{});
      // A stop of the run also ends a file whose transfer has not begun yet.
      FKeepStopRequest = true;
      TVxHttpDownloader::Start();
      if (FOneFileDownloadFailure) break;
    }
  }
  if (!FOneFileDownloadFailure) DoAllFilesDownloadDone();
}

namespace {

// True when `dir` names a directory above `path` ("a" above "a/b").
bool IsBelow(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path[dir.size()] == '/' && path.compare(0, dir.size(), dir) == 0;
}

}  // namespace

void TVxProxyDownloader::StartSideBySide(const TStringList& files, const std::vector<TVxFileCheck>& checks) {
  // The files of the window, from the one whose turn it is on, each prepared
  // (or holding why it could not be) and its transfer running. Declared
  // before the multi handle, so the handle lets go of the transfers first.
  struct TQueued {
    std::unique_ptr<TFileTransfer> File;
    std::string PrepareError;  // "" when the transfer runs
  };
  std::deque<TQueued> window;
  TVxHttpMulti multi(*FIndyHttp);
  const std::size_t width = static_cast<std::size_t>(FMaxParallelTransfers);
  // Files that arrived before their turn wait staged; this many at most
  // (from the current one on), so a slow file does not leave the rest of a
  // long list staged.
  const std::size_t reach = 8 * width;
  bool launching = true;
  std::size_t next = 0;

  // Prepares and begins files after the current one in list order, as long
  // as fewer than `width` transfer and the window's reach allows.
  const auto launch = [&](std::size_t turn) {
    const auto running = [&] {
      return std::count_if(window.begin(), window.end(), [](const TQueued& q) {
        return q.PrepareError.empty() && !q.File->Transfer().Ended;
      });
    };
    while (launching && next < files.size() && next < turn + reach &&
           (next == turn || static_cast<std::size_t>(running()) < width)) {
      auto file = std::make_unique<TFileTransfer>(*this, files[next], next < checks.size() ? checks[next] : TVxFileCheck{});
      // A file beside a directory of the same name (or inside one) waits for
      // its turn: prepared early it would create the directory before the
      // other file is put in place.
      if (next > turn && std::any_of(window.begin(), window.end(), [&](const TQueued& q) {
            return IsBelow(file->RelPath, q.File->RelPath) || IsBelow(q.File->RelPath, file->RelPath);
          }))
        return;
      std::string error;
      try {
        file->Prepare();
        multi.Add(file->Transfer());
      } catch (const std::exception& e) {
        error = *e.what() ? e.what() : "Unknown error";
      }
      // The run ends at this file at the latest: nothing after it is begun.
      if (!error.empty()) launching = false;
      window.push_back({std::move(file), std::move(error)});
      ++next;
    }
  };

  for (std::size_t turn = 0; turn < files.size(); ++turn) {
    launch(turn);
    TQueued& current = window.front();
    TFileTransfer& file = *current.File;
    EnterFile(file);
    std::string error;
    try {
      if (!current.PrepareError.empty()) throw EVxDownloadError(current.PrepareError);
      const bool endedEarly = file.Transfer().Ended;
      DoDownloadStart();
      // One after the other, the file's transfer would begin only now, and a
      // stop that has come would end it: so it does when the transfer ended
      // in the background already.
      if (endedEarly && FAbortTransfer) throw EVxDownloadError(AbortedTransferText);
      multi.Complete(file.Transfer(), [&] { launch(turn); });
      multi.Remove(file.Transfer());
      FinishFile(file);
    } catch (const std::exception& e) {
      error = e.what();
      if (error.empty()) error = "Unknown error";
    } catch (...) {
      error = "Unknown error";
    }
    if (!error.empty()) {
      // As after a failure one file after the other: no later file is
      // transferring or staged, and this one's copy is gone, when the
      // failure is told.
      for (TQueued& q : window) {
        if (q.PrepareError.empty()) multi.Remove(q.File->Transfer());
        q.File->Discard();
      }
      window.clear();
      FailFile(error);
      return;
    }
    window.pop_front();
    if (FOneFileDownloadFailure) return;
  }
}

void TVxProxyDownloader::Stop() {
  // Set before the transfer sees FAbortTransfer, so a file that ends just now
  // cannot be followed by the next one or by the all-done event.
  FOneFileDownloadFailure = true;
  TVxHttpDownloader::Stop();
  FOneFileDownloadFailure = true;
}

void TVxProxyDownloader::PrepareStart() {
  FOneFileDownloadFailure = false;
  TVxHttpDownloader::PrepareStart();
}

void TVxProxyDownloader::TestProxy() {
  if (FProxy.ProxyType == ptDirect) return;
  SetupProxy();
  FAbortTransfer = false;
  TProxyState state = psFailure;
  FLastProxyTestError.clear();
  // Without a proxy host the client would fetch the page directly and report
  // a proxy that does not exist as working.
  if (FProxy.ProxyType > ptSocket5 || !Trim(FProxy.Host).empty()) {
    try {
      // The user waits for the answer: connecting may take as long as
      // reading, and a page that does not move for that long fails.
      TVxHttpClient::TLimits limits;
      limits.ConnectTimeout = std::min(ConnectTimeout(), ProxyTestReadTimeout);
      limits.LowSpeedLimit = 1;
      limits.LowSpeedTime = ProxyTestReadTimeout;
      FIndyHttp->Get(FProxyTestURL, FProxyTestURL, limits, [](const char*, size_t) { return std::string(); });
      state = psSuccess;
    } catch (const std::exception& e) {
      FLastProxyTestError = e.what();
    } catch (...) {
      FLastProxyTestError = "Unknown error";
    }
  } else {
    FLastProxyTestError = "No proxy host is set";
  }
  if (OnTestProxyConnection) OnTestProxyConnection(this, state);
}

void TVxProxyDownloader::SetupProxy() {
  switch (FProxy.ProxyType) {
    case ptDirect:
      FIndyHttp->Proxy = {};
      DebugLog("不通过代理服务器下载升级文件！");
      break;
    case ptHttp:
      SetupHttpProxy();
      DebugLog("使用Http代理!");
      break;
    case ptSocket4:
    case ptSocket5:
      SetupSocksProxy(FProxy.ProxyType);
      break;
    default:
      // Unknown kinds keep the client's current settings.
      break;
  }
}

namespace {

TVxHttpClient::TProxy ClientProxy(TVxHttpClient::TProxyKind kind, const TProxyData& data) {
  return {kind, data.Host, data.UserName, data.PassWord, data.Port, data.Auth};
}

}  // namespace

void TVxProxyDownloader::SetupHttpProxy() {
  FIndyHttp->Proxy = ClientProxy(TVxHttpClient::TProxyKind::Http, FProxy);
}

void TVxProxyDownloader::SetupSocksProxy(TVxProxyType version) {
  using K = TVxHttpClient::TProxyKind;
  const K kind = version == ptSocket4 ? (FProxy.Auth ? K::Socks4A : K::Socks4) : K::Socks5;
  FIndyHttp->Proxy = ClientProxy(kind, FProxy);
  DebugLog(version == ptSocket4 ? "使用Socks4代理" : "使用Socks5代理");
}
