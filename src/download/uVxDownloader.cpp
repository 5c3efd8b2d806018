#include "download/uVxDownloader.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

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

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsSuccess(long code) { return code >= 200 && code <= 299; }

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

  // GETs `url`, handing each piece of the body to `sink` as it arrives (the
  // sink returns "" or the text of its own failure). Throws EVxDownloadError
  // on a connection failure, a time-out, an abort by the progress callback,
  // a connection closed early, a failing sink, and on every answer but 2xx
  // (redirects are not followed).
  void Get(const std::string& url, const std::function<std::string(const char*, size_t)>& sink,
           long connectTimeout, long lowSpeedTime) {
    TTransfer t{this, &sink, {}, {}};
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* h = FHandle;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connectTimeout);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, lowSpeedTime > 0 ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, lowSpeedTime);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &TVxHttpClient::WriteCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &TVxHttpClient::HeaderCallback);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &TVxHttpClient::ProgressCallback);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    ApplyProxy();

    CURLcode rc = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    if (!t.SinkError.empty()) throw EVxDownloadError(t.SinkError);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (t.BadStatus || (rc == CURLE_OK && !IsSuccess(code))) throw EVxDownloadError(t.StatusText(code));
    if (rc != CURLE_OK) throw EVxDownloadError(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
  }

  // Closes the connection kept for reuse. The handle is replaced by a copy
  // that keeps its options but no connections.
  void Disconnect() {
    CURL* fresh = curl_easy_duphandle(FHandle);
    if (!fresh) return;
    curl_easy_cleanup(FHandle);
    FHandle = fresh;
  }

 private:
  struct TTransfer {
    TVxHttpClient* Client;
    const std::function<std::string(const char*, size_t)>* Sink;
    std::string StatusLine, SinkError;
    bool BadStatus = false;
    bool StatusChecked = false;

    std::string StatusText(long code) const {
      if (!StatusLine.empty()) return StatusLine;
      return "HTTP status " + std::to_string(code);
    }
  };

  void ApplyProxy() {
    CURL* h = FHandle;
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

  static size_t WriteCallback(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<TTransfer*>(userp);
    const size_t len = size * n;
    if (!t->StatusChecked) {
      // An error page is never written into the target file.
      long code = 0;
      curl_easy_getinfo(t->Client->FHandle, CURLINFO_RESPONSE_CODE, &code);
      t->StatusChecked = true;
      if (!IsSuccess(code)) {
        t->BadStatus = true;
        return 0;
      }
    }
    if (len == 0) return 0;
    t->SinkError = (*t->Sink)(data, len);
    return t->SinkError.empty() ? len : 0;
  }

  static size_t HeaderCallback(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<TTransfer*>(userp);
    const size_t len = size * n;
    if (len > 5 && std::memcmp(data, "HTTP/", 5) == 0) {
      t->StatusLine = Trim(std::string_view(data, len));
      t->StatusChecked = false;  // a later response (after 1xx) is checked anew
    }
    return len;
  }

  // Called by libcurl about once a second even when no data moves, so a stop
  // also ends a transfer from a stalled server.
  static int ProgressCallback(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<TTransfer*>(userp);
    return t->Client->FOwner->HttpWork() ? 1 : 0;
  }

  TVxHttpDownloader* FOwner;
  CURL* FHandle = nullptr;
};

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

void TVxHttpDownloader::FailFile(const std::string& message) {
  DebugLog(Format("错误：%s", message.c_str()));
  DoDownloadFailure();
}

void TVxHttpDownloader::Start() {
  // Sub-directories of the name are separated by '\' in manifests.
  FURL = ToURLPath(FRemoteURLPath + FFileName);
  const std::string relPath = ToURLPath(FFileName);
  SetTaskName(platform::ExtractFileName(relPath));
  FLocalFileName = FLocalDir + "/" + relPath;

  std::string error;
  try {
    // A name from the server must not reach outside the target directory.
    if (!IsValidRelativePath(FFileName))
      throw EVxDownloadError(Format("Invalid file name \"%s\"", FFileName.c_str()));
    const std::string dir = platform::ExtractFilePath(FLocalFileName);
    if (!dir.empty())
      if (const platform::Status made = platform::ForceDirectories(dir); !made) throw EVxDownloadError(made.Message());
    auto file = platform::WritableFile::Create(FLocalFileName);
    if (!file) throw EVxDownloadError(file.Error().Message());
    FAbortTransfer = false;
    DoDownloadStart();
    FIndyHttp->Get(
        ToURLPath(FRemoteURLPath) + ToURLPath(RequestPath(FFileName)),
        [&](const char* data, size_t len) -> std::string { return file->Write(data, len).Message(); },
        FConnectTimeout, FLowSpeedTime);
    // Closed before Done, so a handler finds the whole file on disk.
    if (const platform::Status closed = file->Close(); !closed) throw EVxDownloadError(closed.Message());
    if (!FAbortTransfer) DoDownloadDone();
  } catch (const std::exception& e) {
    error = e.what();
    if (error.empty()) error = "Unknown error";
  } catch (...) {
    error = "Unknown error";
  }
  if (!error.empty()) FailFile(error);
}

void TVxHttpDownloader::Stop() {
  FAbortTransfer = true;
  DoDownloadCancel();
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
  // Cleared before anything of the run is raised or logged: a stop that
  // comes while the start of the run is handled (both are synchronized onto
  // the stopping thread) must still end the run.
  FOneFileDownloadFailure = false;
  SetupProxy();
  DoDownloadStartFiles();
  const TStringList files = FFileList;
  for (const auto& name : files) {
    SetFileName(name);
    TVxHttpDownloader::Start();
    if (FOneFileDownloadFailure) break;
  }
  if (!FOneFileDownloadFailure) DoAllFilesDownloadDone();
}

void TVxProxyDownloader::Stop() {
  // Set before the transfer sees FAbortTransfer, so a file that ends just now
  // cannot be followed by the next one or by the all-done event.
  FOneFileDownloadFailure = true;
  TVxHttpDownloader::Stop();
  FOneFileDownloadFailure = true;
}

void TVxProxyDownloader::TestProxy() {
  if (FProxy.ProxyType == ptDirect) return;
  SetupProxy();
  FAbortTransfer = false;
  TProxyState state = psFailure;
  // Without a proxy host the client would fetch the page directly and report
  // a proxy that does not exist as working.
  if (FProxy.ProxyType > ptSocket5 || !Trim(FProxy.Host).empty()) {
    try {
      // The user waits for the answer: connecting may take as long as reading.
      FIndyHttp->Get(
          FProxyTestURL, [](const char*, size_t) { return std::string(); },
          std::min(ConnectTimeout(), ProxyTestReadTimeout), ProxyTestReadTimeout);
      state = psSuccess;
    } catch (...) {
      state = psFailure;
    }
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
