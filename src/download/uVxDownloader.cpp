#include "download/uVxDownloader.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/Sha256.h"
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
    // Bytes the whole file must have (its check's size); -1: any. A longer
    // body, or an announced length that differs, fails at once.
    std::int64_t ExpectedSize = -1;
  };

  // Asks for the rest of a file from byte From on, only while the file is
  // still what Validator names (Range with If-Range).
  struct TResume {
    std::int64_t From = 0;
    std::string Validator;
  };
  // What Get learnt of the answer.
  struct TReply {
    std::string Validator;   // strong ETag, else Last-Modified; "" when neither came
    bool Appended = false;   // the body is the rest from TResume::From on (206 starting there)
    bool Refused = false;    // the answer cannot continue the file (416, a 206 elsewhere)
    bool Broken = false;     // a 2xx body broke off: connection lost, time limit, stop
  };
  // Called once before the first byte of a 2xx body (and at the end of an
  // empty one) with TReply::Appended: false asks the caller to start the
  // file over. Returns "" or the text of its own failure.
  using TBegin = std::function<std::string(bool appended)>;

  // GETs `url`, handing each piece of the body to `sink` as it arrives (the
  // sink returns "" or the text of its own failure). Only http and https
  // URLs are fetched. Throws EVxDownloadError on a connection failure, a
  // time-out, a transfer below the limits, an abort by the progress
  // callback, a connection closed early, a failing sink, a body past its
  // size limit (nothing beyond it reaches the sink), and on every answer but
  // 2xx (redirects are not followed). `name` is
  // what the messages of the limits call the transfer. With `resume` the
  // request asks for the rest only; an answer that cannot continue the file
  // returns with reply->Refused set instead of throwing.
  void Get(const std::string& url, const std::string& name, const TLimits& limits,
           const std::function<std::string(const char*, size_t)>& sink, const TBegin& begin = {},
           const TResume* resume = nullptr, TReply* reply = nullptr) {
    const bool secure = url.size() >= 6 && SameText(std::string_view(url).substr(0, 6), "https:");
    if (secure) ApplyTrust();
    TReply ownReply;
    if (!reply) reply = &ownReply;
    *reply = {};
    TTransfer t{.Client = this, .Sink = &sink, .Begin = &begin, .Limits = &limits, .Name = &name,
                .Resume = resume, .Reply = reply, .Started = Clock::now()};
    t.Window.push_back({t.Started, 0});
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* h = FHandle;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Any other scheme would let a manifest reach local services (gopher,
    // dict, ...) or files; refused before a connection is made.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limits.ConnectTimeout);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &TVxHttpClient::WriteCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &TVxHttpClient::HeaderCallback);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &TVxHttpClient::ProgressCallback);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    ApplyProxy();
    const std::string range = resume ? std::to_string(resume->From) + "-" : std::string();
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
    if (resume) headers.reset(curl_slist_append(nullptr, ("If-Range: " + resume->Validator).c_str()));
    curl_easy_setopt(h, CURLOPT_RANGE, resume ? range.c_str() : nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    CURLcode rc = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (t.Refused || (resume && code == 416)) {
      reply->Refused = true;
      return;
    }
    reply->Broken = t.Began && t.SinkError.empty() && !t.SizeRefused && (rc != CURLE_OK || !t.LimitError.empty());
    if (!t.SinkError.empty()) throw EVxDownloadError(t.SinkError);
    if (!t.LimitError.empty()) throw EVxDownloadError(t.LimitError);
    if (rc == CURLE_UNSUPPORTED_PROTOCOL)
      throw EVxDownloadError(Format("Unsupported URL scheme in \"%s\": only http and https are allowed", url.c_str()));
    if (t.BadStatus || (rc == CURLE_OK && !IsSuccess(code))) throw EVxDownloadError(t.StatusText(code));
    if (rc == CURLE_OK) {
      // An empty body still tells the caller whether to start over.
      if (!t.Began && begin)
        if (std::string failed = begin(false); !failed.empty()) throw EVxDownloadError(failed);
      return;
    }
    const std::string reason = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    // An HTTP proxy that refused the tunnel of an https URL: its answer, as
    // for a plain http URL through it.
    long connectCode = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    if (connectCode >= 300 && !t.StatusLine.empty()) throw EVxDownloadError(t.StatusLine);
    if (secure) ThrowTlsError(rc, reason, url);
    throw EVxDownloadError(reason);
  }

  // libcurl's built-in bundle of trusted certificates; "" when it has none.
  std::string DefaultCAFile() const {
    char* path = nullptr;
    curl_easy_getinfo(FHandle, CURLINFO_CAINFO, &path);
    return path ? path : "";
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
  struct TSample {
    Clock::time_point At;
    curl_off_t Bytes;
  };

  struct TTransfer {
    TVxHttpClient* Client = nullptr;
    const std::function<std::string(const char*, size_t)>* Sink = nullptr;
    const TBegin* Begin = nullptr;
    const TLimits* Limits = nullptr;
    const std::string* Name = nullptr;
    const TResume* Resume = nullptr;
    TReply* Reply = nullptr;
    std::string StatusLine{}, SinkError{}, LimitError{};
    bool BadStatus = false;
    bool StatusChecked = false;
    bool Began = false;        // a 2xx body has begun
    bool Refused = false;      // see TReply::Refused
    bool SizeRefused = false;  // LimitError is about the size
    // Content-Length of the current response; -1 when none was announced.
    std::int64_t Announced = -1;
    // First byte of the current response's Content-Range; -1 without one.
    std::int64_t RangeStart = -1;
    // Of the current response; the strong ETag wins over Last-Modified.
    std::string ETag{}, LastModified{};
    std::int64_t Received = 0;
    Clock::time_point Started{};
    // Body bytes seen at moments at least a second apart, reaching back just
    // over LowSpeedTime: the base of the average speed.
    std::deque<TSample> Window{};

    std::string StatusText(long code) const {
      if (!StatusLine.empty()) return StatusLine;
      return "HTTP status " + std::to_string(code);
    }

    // Bytes of the file before this body: the kept part when it is appended.
    std::int64_t Offset() const { return Reply->Appended ? Resume->From : 0; }
    // The body's share of a limit on the whole file; -1 for none.
    std::int64_t BodyLimit(std::int64_t fileLimit) const {
      return fileLimit < 0 ? -1 : std::max<std::int64_t>(0, fileLimit - Offset());
    }
    std::int64_t MaxBody() const { return BodyLimit(Limits->MaxSize > 0 ? Limits->MaxSize : -1); }
    std::int64_t ExpectedBody() const { return BodyLimit(Limits->ExpectedSize); }

    // The size limit of the body: the smallest of the announced size,
    // MaxSize and the expected size; -1 when there is none.
    std::int64_t SizeCap() const {
      std::int64_t cap = -1;
      for (const std::int64_t limit : {Announced, MaxBody(), ExpectedBody()})
        if (limit >= 0 && (cap < 0 || limit < cap)) cap = limit;
      return cap;
    }

    // Records what fails the transfer for being too large.
    void RefuseSize() {
      const std::int64_t cap = SizeCap();
      SizeRefused = true;
      if (cap == Announced)
        LimitError = Format("File too large: \"%s\" is longer than the %lld bytes announced", Name->c_str(),
                            static_cast<long long>(cap));
      else if (cap == ExpectedBody())
        LimitError = Format("Size mismatch: \"%s\" is longer than the %lld bytes the manifest says", Name->c_str(),
                            static_cast<long long>(Limits->ExpectedSize));
      else
        LimitError = Format("File too large: \"%s\" is longer than the limit of %lld bytes", Name->c_str(),
                            static_cast<long long>(cap));
    }

    // Decides at the first byte of a 2xx body how it continues the file;
    // false when the transfer must end.
    bool BeginBody(long code) {
      Began = true;
      Reply->Validator = !ETag.empty() ? ETag : LastModified;
      if (Resume && code == 206) {
        if (RangeStart != Resume->From) {
          Began = false;
          Refused = true;
          return false;
        }
        Reply->Appended = true;
      }
      if (const std::int64_t expected = ExpectedBody(); expected >= 0 && Announced >= 0 && Announced != expected) {
        SizeRefused = true;
        LimitError = Format("Size mismatch: \"%s\" is announced with %lld bytes, the manifest says %lld",
                            Name->c_str(), static_cast<long long>(Announced + Offset()),
                            static_cast<long long>(Limits->ExpectedSize));
        return false;
      }
      if (*Begin) SinkError = (*Begin)(Reply->Appended);
      return SinkError.empty();
    }

    // Checks the speed floor and the overall limit; false (with LimitError
    // set) when the transfer must end.
    bool CheckTime(curl_off_t dlnow) {
      const TLimits& l = *Limits;
      if (l.LowSpeedLimit <= 0) return true;
      const Clock::time_point now = Clock::now();
      if (l.LowSpeedTime > 0) {
        if (now - Window.back().At >= std::chrono::seconds(1)) Window.push_back({now, dlnow});
        const auto span = std::chrono::seconds(l.LowSpeedTime);
        while (Window.size() >= 2 && now - Window[1].At >= span) Window.pop_front();
        const TSample& base = Window.front();
        if (now - base.At >= span && dlnow - base.Bytes < static_cast<curl_off_t>(l.LowSpeedLimit) * l.LowSpeedTime) {
          LimitError = Format("Operation too slow: \"%s\" came at less than %ld bytes/s over %ld s", Name->c_str(),
                              l.LowSpeedLimit, l.LowSpeedTime);
          return false;
        }
      }
      if (l.TimeAllowance > 0) {
        const std::int64_t size = Announced >= 0 ? Announced : dlnow;
        const std::int64_t limit = l.TimeAllowance + size / l.LowSpeedLimit;
        if (now - Started > std::chrono::seconds(limit)) {
          LimitError = Format("Operation took too long: \"%s\" did not arrive within %lld s", Name->c_str(),
                              static_cast<long long>(limit));
          return false;
        }
      }
      return true;
    }
  };

  // The certificates that verify an https server. Without an extra CA file
  // libcurl reads the system bundle itself. With one, libcurl's CA file
  // option would replace the system bundle, so both files go to it as one
  // blob, read again only when a path changed.
  void ApplyTrust() {
    CURL* h = FHandle;
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string& system = FOwner->SystemCAFile();
    std::string extra = FOwner->ExtraCAFile();
    if (!extra.empty() && extra[0] != '/') extra = platform::ApplicationDir() + ToURLPath(extra);
    FTrustExtraPath = extra;
    if (extra.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, static_cast<curl_blob*>(nullptr));
      curl_easy_setopt(h, CURLOPT_CAINFO, system.empty() ? nullptr : system.c_str());
      return;
    }
    if (system != FTrustSystem || extra != FTrustExtra || FTrustBlob.empty()) {
      FTrustBlob.clear();
      std::string bundle = system.empty() ? std::string() : ReadCAFile(system);
      if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
      bundle += ReadCAFile(extra);
      FTrustBlob = std::move(bundle);
      FTrustSystem = system;
      FTrustExtra = extra;
    }
    curl_blob blob{FTrustBlob.data(), FTrustBlob.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }

  // The content of a PEM file of certificate authorities; throws when it
  // cannot be read or holds no certificate.
  static std::string ReadCAFile(const std::string& path) {
    // Far beyond any real bundle (the system's is a few hundred KiB).
    constexpr std::size_t MaxCAFileSize = 16 * 1024 * 1024;
    auto data = platform::ReadFileBytes(path, MaxCAFileSize);
    if (!data)
      throw EVxDownloadError(
          Format("CA file \"%s\" cannot be read: %s", path.c_str(), std::string(data.Error().Reason()).c_str()));
    if (data->find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      throw EVxDownloadError(Format("CA file \"%s\" holds no PEM certificate", path.c_str()));
    return std::move(data).Value();
  }

  // Throws the failure of an https transfer, in plain words where it is
  // one of the certificate or its trust; `reason` is libcurl's text.
  [[noreturn]] void ThrowTlsError(CURLcode rc, const std::string& reason, const std::string& url) {
    const std::string host = HostOf(url);
    switch (rc) {
      case CURLE_PEER_FAILED_VERIFICATION:
        // libcurl checks the host name itself once the chain passed, and
        // every text of that check names the "target host name".
        throw EVxDownloadError(Format(reason.find("target host name") != std::string::npos
                                          ? "Certificate is for another host: %s (%s)"
                                          : "Certificate not trusted: %s (%s)",
                                      reason.c_str(), host.c_str()));
      case CURLE_SSL_CACERT_BADFILE:
        throw EVxDownloadError(Format("CA file \"%s\" cannot be used: %s",
                                      (FTrustExtraPath.empty() ? FOwner->SystemCAFile() : FTrustExtraPath).c_str(),
                                      reason.c_str()));
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
        throw EVxDownloadError(Format("Secure connection failed: %s (%s)", reason.c_str(), host.c_str()));
      default:
        throw EVxDownloadError(reason);
    }
  }

  // The host part of a URL; the URL itself when it has none.
  static std::string HostOf(const std::string& url) {
    std::string host = url;
    if (CURLU* u = curl_url()) {
      char* part = nullptr;
      if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
          curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part)
        host = part;
      curl_free(part);
      curl_url_cleanup(u);
    }
    return host;
  }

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
      if (!t->BeginBody(code)) return 0;
    }
    if (len == 0) return 0;
    // An announced size beyond MaxSize fails before anything is written.
    const std::int64_t cap = t->SizeCap();
    if (cap >= 0 && (t->Received + static_cast<std::int64_t>(len) > cap || t->Announced > cap)) {
      t->RefuseSize();
      return 0;
    }
    t->Received += static_cast<std::int64_t>(len);
    t->SinkError = (*t->Sink)(data, len);
    return t->SinkError.empty() ? len : 0;
  }

  // The trimmed value of a header line named `key` (lower case, with its
  // ':'); nullopt for any other line.
  static std::optional<std::string> HeaderValue(std::string_view line, std::string_view key) {
    if (line.size() < key.size() || !SameText(line.substr(0, key.size()), key)) return std::nullopt;
    return Trim(line.substr(key.size()));
  }

  // A plain decimal number at the start of `text`, up to `stop` (or the end);
  // -1 otherwise.
  static std::int64_t Decimal(std::string_view text, char stop = '\0') {
    std::int64_t n = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    const bool ended = end == text.data() + text.size() || (stop && *end == stop);
    return ec == std::errc() && ended && n >= 0 ? n : -1;
  }

  // The value of a "Content-Length" header line; -1 for any other line and
  // for a value that is no plain decimal number.
  static std::int64_t ContentLength(std::string_view line) {
    const auto value = HeaderValue(line, "content-length:");
    return value ? Decimal(*value) : -1;
  }

  static size_t HeaderCallback(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<TTransfer*>(userp);
    const size_t len = size * n;
    if (len > 5 && std::memcmp(data, "HTTP/", 5) == 0) {
      t->StatusLine = Trim(std::string_view(data, len));
      t->StatusChecked = false;  // a later response (after 1xx) is checked anew
      t->Announced = -1;
      t->RangeStart = -1;
      t->ETag.clear();
      t->LastModified.clear();
    } else if (const auto range = HeaderValue(std::string_view(data, len), "content-range:")) {
      // "bytes <first>-<last>/<size>"
      if (range->compare(0, 6, "bytes ") == 0) t->RangeStart = Decimal(std::string_view(*range).substr(6), '-');
    } else if (const auto etag = HeaderValue(std::string_view(data, len), "etag:")) {
      // A weak tag does not promise the same bytes, so no range of it is
      // asked for.
      if (etag->size() >= 2 && etag->front() == '"') t->ETag = *etag;
    } else if (const auto modified = HeaderValue(std::string_view(data, len), "last-modified:")) {
      t->LastModified = *modified;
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
  static int ProgressCallback(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* t = static_cast<TTransfer*>(userp);
    if (t->Client->FOwner->HttpWork()) return 1;
    return t->CheckTime(dlnow) ? 0 : 1;
  }

  TVxHttpDownloader* FOwner;
  CURL* FHandle = nullptr;
  // The blob of trusted certificates and the paths it was read from.
  std::string FTrustBlob, FTrustSystem, FTrustExtra;
  // The extra CA file of the current transfer, resolved; "" for none.
  std::string FTrustExtraPath;
};

// ---- TVxHttpDownloader -----------------------------------------------------------

TVxHttpDownloader::TVxHttpDownloader()
    : FIndyHttp(std::make_unique<TVxHttpClient>(this)), FSystemCAFile(FIndyHttp->DefaultCAFile()) {}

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

void TVxHttpDownloader::Start() {
  if (!FKeepStopRequest.exchange(false)) FAbortTransfer = false;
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
    Fetch(relPath);
  } catch (const std::exception& e) {
    error = e.what();
    if (error.empty()) error = "Unknown error";
  } catch (...) {
    error = "Unknown error";
  }
  if (!error.empty()) FailFile(error);
}

namespace {

// Resume data of one file beneath the resume directory: "<key>.part" holds
// the bytes that arrived, "<key>.info" what they were fetched as. The key
// comes from the file's name, so it never is the name of a release file and
// files in sub-directories need no directories of their own.
struct TResumeNames {
  std::string Part, Info;
};

std::string ResumeKey(const std::string& fileName) { return Sha256Hex(ToURLPath(fileName)).substr(0, 32); }

TResumeNames ResumeNames(const std::string& resumeDir, const std::string& fileName) {
  const std::string stem = resumeDir + "/" + ResumeKey(fileName);
  return {stem + ".part", stem + ".info"};
}

// The info text: what the kept bytes are a prefix of.
std::string ResumeInfo(const std::string& url, const TVxFileCheck& check, const std::string& validator) {
  return "KivraResume 1\n" + url + "\n" + check.Sha256 + "\n" + check.Size + "\n" + validator + "\n";
}

// The validator of an info text written for this URL and check; "" when it
// is for something else.
std::string ResumeValidator(const std::string& info, const std::string& url, const TVxFileCheck& check) {
  const std::string head = ResumeInfo(url, check, "");
  const std::string prefix = head.substr(0, head.size() - 1);  // up to the validator
  if (info.size() < prefix.size() + 2 || info.compare(0, prefix.size(), prefix) != 0 || info.back() != '\n')
    return {};
  std::string validator = info.substr(prefix.size(), info.size() - prefix.size() - 1);
  return validator.find('\n') == std::string::npos ? validator : std::string();
}

// Gathers the pieces libcurl hands over (16 KiB each) into writes of 256 KiB:
// one system call per 256 KiB instead of one per piece. A piece that large by
// itself is written as it is.
class TGatheringWriter {
 public:
  static constexpr std::size_t Capacity = 256 * 1024;

  explicit TGatheringWriter(platform::StagedFile& file) : FFile(file) {}

  [[nodiscard]] platform::Status Write(const char* data, std::size_t size) {
    if (FUsed == 0 && size >= Capacity) return FFile.Write(data, size);
    if (!FBuffer) FBuffer.reset(new char[Capacity]);  // NOLINT: left uninitialised on purpose
    while (size > 0) {
      const std::size_t n = std::min(size, Capacity - FUsed);
      std::memcpy(FBuffer.get() + FUsed, data, n);
      FUsed += n;
      data += n;
      size -= n;
      if (FUsed == Capacity)
        if (platform::Status flushed = Flush(); !flushed) return flushed;
    }
    return {};
  }
  // Writes out what is gathered.
  [[nodiscard]] platform::Status Flush() {
    const std::size_t n = std::exchange(FUsed, 0);
    return n > 0 ? FFile.Write(FBuffer.get(), n) : platform::Status();
  }
  // Forgets what is gathered.
  void Clear() { FUsed = 0; }

 private:
  platform::StagedFile& FFile;
  std::unique_ptr<char[]> FBuffer;
  std::size_t FUsed = 0;
};

// The check's size as a number; -1 when it has none or it is no number (the
// final check then reports it).
std::int64_t CheckedSize(const TVxFileCheck& check) {
  if (check.Size.empty()) return -1;
  const std::string text = Trim(check.Size);
  std::int64_t n = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() && n >= 0 ? n : -1;
}

}  // namespace

void TVxHttpDownloader::Fetch(const std::string& relPath) {
  const std::string url = ToURLPath(FRemoteURLPath) + ToURLPath(RequestPath(FFileName));
  const bool resumable = !FResumeDir.empty();
  const TResumeNames kept = resumable ? ResumeNames(FResumeDir, FFileName) : TResumeNames{};
  // The info goes when the file leaves this call in any way but kept for a
  // later run; its bytes go with the staged file.
  bool keepInfo = false;
  struct TInfoGuard {
    const TVxHttpDownloader* Self;
    const TResumeNames& Names;
    const bool& Keep;
    ~TInfoGuard() {
      if (!Names.Info.empty() && !Keep) (void)platform::RemoveFileBeneath(Self->LocalDir(), Names.Info);
    }
  } infoGuard{this, kept, keepInfo};

  const bool hashing = !FFileCheck.Sha256.empty();
  TSha256 hash;
  std::optional<platform::StagedFile> file;
  TVxHttpClient::TResume resume;
  if (resumable) {
    if (auto info = platform::ReadFileBeneath(FLocalDir, kept.Info, 4096)) {
      resume.Validator = ResumeValidator(*info, url, FFileCheck);
      if (!resume.Validator.empty())
        if (auto continued = platform::StagedFile::ContinueBeneath(FLocalDir, relPath, kept.Part);
            continued && continued->Size() > 0 &&
            (CheckedSize(FFileCheck) < 0 || continued->Size() < CheckedSize(FFileCheck))) {
          // The digest covers the kept bytes, read once, and then the rest.
          if (!hashing || continued->ReadBack([&](const char* d, std::size_t n) { hash.Update(d, n); })) {
            resume.From = continued->Size();
            file = std::move(*continued);
          }
        }
    }
    if (!file) {
      hash.Reset();
      (void)platform::RemoveFileBeneath(FLocalDir, kept.Part);
    }
  }
  if (!file) {
    auto created = platform::StagedFile::CreateBeneath(FLocalDir, relPath);
    if (!created) throw EVxDownloadError(created.Error().Message());
    file = std::move(*created);
  }
  bool continuing = resume.From > 0;
  TGatheringWriter out(*file);

  DoDownloadStart();
  const TVxHttpClient::TLimits limits{FConnectTimeout, FLowSpeedLimit, FLowSpeedTime, FTransferTimeAllowance,
                                      FMaxFileSize, CheckedSize(FFileCheck)};
  const auto sink = [&](const char* data, size_t len) -> std::string {
    // Hashed while the piece is still in the cache.
    if (hashing) hash.Update(data, len);
    return out.Write(data, len).Message();
  };
  const TVxHttpClient::TBegin begin = [&](bool appended) -> std::string {
    if (appended) return {};
    hash.Reset();
    out.Clear();
    return file->Restart().Message();
  };
  for (;;) {
    TVxHttpClient::TReply reply;
    try {
      FIndyHttp->Get(url, FFileName, limits, sink, begin, continuing ? &resume : nullptr, &reply);
    } catch (const EVxDownloadError&) {
      if (resumable && reply.Broken && !reply.Validator.empty() && out.Flush() && file->Size() > 0)
        keepInfo = platform::WriteFileBeneath(FLocalDir, kept.Info, ResumeInfo(url, FFileCheck, reply.Validator)) &&
                   file->Keep(kept.Part);
      throw;
    }
    if (!reply.Refused) break;
    // The server cannot continue the kept bytes: the file comes whole.
    continuing = false;
    if (const std::string failed = begin(false); !failed.empty()) throw EVxDownloadError(failed);
  }

  // A stopped file is not put in place, even when its body came whole.
  if (FAbortTransfer) return;
  if (const platform::Status flushed = out.Flush(); !flushed) throw EVxDownloadError(flushed.Message());
  if (!FFileCheck.Empty())
    if (const std::string wrong = CheckFileDigest(FFileCheck, FFileName, hashing ? hash.HexDigest() : "", file->Size());
        !wrong.empty())
      throw EVxDownloadError(wrong);
  if (FAcceptFile)
    if (const std::string refused = FAcceptFile(FFileName, file->TemporaryPath()); !refused.empty())
      throw EVxDownloadError(refused);
  // In place before Done, so a handler finds the whole file under its name.
  if (const platform::Status put = file->Commit(); !put) throw EVxDownloadError(put.Message());
  DoDownloadDone();
  // Leaving with an exception removes a temporary file that was not put in
  // place, before a failure is told.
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
  if (!ResumeDir().empty()) PruneResumeData(files);
  const std::vector<TVxFileCheck> checks = FFileChecks;
  for (std::size_t i = 0; i < files.size(); ++i) {
    SetFileName(files[i]);
    SetFileCheck(i < checks.size() ? checks[i] : TVxFileCheck{});
    // A stop of the run also ends a file whose transfer has not begun yet.
    FKeepStopRequest = true;
    TVxHttpDownloader::Start();
    if (FOneFileDownloadFailure) break;
  }
  if (!FOneFileDownloadFailure) DoAllFilesDownloadDone();
}

void TVxProxyDownloader::PruneResumeData(const TStringList& files) {
  const std::string dir = LocalDir() + "/" + ResumeDir();
  const auto entries = platform::ListDirectory(dir);
  if (!entries) return;
  std::vector<std::string> wanted;
  for (const std::string& f : files) {
    const TResumeNames names = ResumeNames(ResumeDir(), f);
    wanted.push_back(platform::ExtractFileName(names.Part));
    wanted.push_back(platform::ExtractFileName(names.Info));
  }
  std::sort(wanted.begin(), wanted.end());
  for (const platform::DirEntry& e : *entries)
    if (!e.isDirectory && !std::binary_search(wanted.begin(), wanted.end(), e.name))
      (void)platform::RemoveFileBeneath(LocalDir(), ResumeDir() + "/" + e.name);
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
