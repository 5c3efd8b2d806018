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

#include "base/Sha256.h"
#include "base/SysUtils.h"
#include "kivra_config.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/StagedFile.h"
#include "platform/Status.h"
#include "platform/SystemInfo.h"
#include "support/uVxDbg.h"

namespace {

// A failed GET or file operation: the failure as made where it happened, and
// the message that "错误：%s" shows.
class EVxDownloadError : public EFailure {
 public:
  EVxDownloadError(TFailure failure, const std::string& message) : EFailure(std::move(failure), message) {}
};

// A failure that no kind describes better (out of memory, libcurl's own
// errors); the message is its detail.
[[noreturn]] void ThrowInternal(const std::string& message) {
  throw EVxDownloadError({TFailureKind::Internal, {}, 0, message}, message);
}

[[noreturn]] void ThrowOsError(const platform::OsError& error) {
  throw EVxDownloadError(FailureOf(error), error.Message());
}

// Why a file failed: the failure and the text of its "错误：" log line.
struct TFileError {
  std::string Message;
  TFailure Failure;
  [[nodiscard]] bool Failed() const { return Failure.Failed(); }
};

// Runs `work`; nothing failed when it returned, else what it threw. An
// exception that carries a failure (EFailure, also one thrown by an event
// handler or AcceptFile) keeps it; any other is an internal failure (one
// without text says so).
TFileError ErrorOf(const std::function<void()>& work) {
  const auto internal = [](const char* what) {
    const std::string message = what && *what ? what : "Unknown error";
    return TFileError{message, {TFailureKind::Internal, {}, 0, message}};
  };
  try {
    work();
    return {};
  } catch (const EFailure& e) {
    TFileError error = internal(e.what());
    if (e.Failure().Failed()) error.Failure = e.Failure();
    return error;
  } catch (const std::exception& e) {
    return internal(e.what());
  } catch (...) {
    return internal(nullptr);
  }
}

using Clock = std::chrono::steady_clock;

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsSuccess(long code) { return code >= 200 && code <= 299; }

// What every request says it comes from: the program, its version and the
// system it runs on.
const std::string& UserAgent() {
  static const std::string agent = [] {
    std::string text = std::string(kivra_config::ProductName) + "/" + kivra_config::Version;
    if (const std::string os = platform::OsDescription(); !os.empty()) text += " (" + os + ")";
    return text;
  }();
  return agent;
}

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
    if (!FHandle) ThrowInternal("Out of memory while creating the HTTP client");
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
  // What a GET learnt of the answer.
  struct TReply {
    std::string Validator;   // strong ETag, else Last-Modified; "" when neither came
    bool Appended = false;   // the body is the rest from TResume::From on (206 starting there)
    bool Refused = false;    // the answer cannot continue the file (416, a 206 elsewhere)
    bool Broken = false;     // a 2xx body broke off: connection lost, time limit, stop
  };

  // Receives each piece of a body as it arrives; returns how writing it
  // went.
  using TSink = std::function<platform::Status(const char*, size_t)>;
  // Called once before the first byte of a 2xx body (and at the end of an
  // empty one) with TReply::Appended: false asks the caller to start the
  // file over. Returns how that went.
  using TBegin = std::function<platform::Status(bool appended)>;

  class TTransfer;

  // GETs `url`, handing each piece of the body to `sink` as it arrives. Only
  // http and https URLs are fetched. Throws EVxDownloadError on a connection
  // failure, a time-out, a transfer below the limits, an abort by the
  // progress callback, a connection closed early, a failing sink, a body past
  // its size limit (nothing beyond it reaches the sink), and on every answer
  // but 2xx (redirects are not followed). `name` is what the messages of the
  // limits call the transfer.
  void Get(const std::string& url, const std::string& name, const TLimits& limits, const TSink& sink);
  // The same for a transfer set up beforehand. A transfer with a TResume
  // asks for the rest only; an answer that cannot continue the file returns
  // with Reply.Refused set instead of throwing.
  void Perform(TTransfer& t);

  // Sets every option of `t`'s GET on the easy handle `h`, proxy and the
  // trust of https included, and makes `h` the handle of `t`; throws when
  // the certificate authorities cannot be read. Each transfer goes through
  // here, one at a time on the client's own handle or side by side on
  // handles of a TVxHttpMulti.
  void Setup(CURL* h, TTransfer& t);
  // Throws as Get does unless the transfer, which libcurl ended with `rc`,
  // fetched the whole body or was refused as a continuation; fills Reply.
  // What it throws carries the failure's kind, made from libcurl's code,
  // the HTTP status or the errno of the write, never from any wording.
  static void Check(TTransfer& t, CURLcode rc);
  // True when `t` has ended with a whole 2xx body of one GET (no
  // continuation asked for), so that Check takes it without throwing.
  static bool EndedWhole(const TTransfer& t);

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
  void ApplyTrust(CURL* h, TTransfer& t);
  static std::string ReadCAFile(const std::string& path);
  [[noreturn]] static void ThrowTlsError(const TTransfer& t, CURLcode rc, const std::string& reason,
                                         const TFailure& failure);
  // The failure of a transfer that libcurl ended with `rc` (no HTTP status,
  // limit or write to blame); `reason` is libcurl's text.
  static TFailure TransportFailure(const TTransfer& t, CURLcode rc, const std::string& reason);
  // The failure of an answer with the status `code`, which is no success.
  static TFailure StatusFailure(const TTransfer& t, long code);
  static std::string HostOf(const std::string& url);
  void ApplyProxy(CURL* h) const;
  static size_t WriteCallback(char* data, size_t size, size_t n, void* userp);
  static size_t HeaderCallback(char* data, size_t size, size_t n, void* userp);
  static int ProgressCallback(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t);
  // The trimmed value of a header line named `key` (lower case, with its
  // ':'); nullopt for any other line.
  static std::optional<std::string> HeaderValue(std::string_view line, std::string_view key);
  // A plain decimal number at the start of `text`, up to `stop` (or the end);
  // -1 otherwise.
  static std::int64_t Decimal(std::string_view text, char stop = '\0');
  // The value of a "Content-Length" header line; -1 for any other line and
  // for a value that is no plain decimal number.
  static std::int64_t ContentLength(std::string_view line);

  TVxHttpDownloader* FOwner;
  CURL* FHandle = nullptr;
  // The blob of trusted certificates and the paths it was read from.
  std::string FTrustBlob, FTrustSystem, FTrustExtra;
};

// One GET: what libcurl's callbacks work on, and how it ended. Stays where it
// is while libcurl holds it.
class TVxHttpClient::TTransfer {
 public:
  TTransfer(std::string url, std::string name, const TLimits& limits, TSink sink, TBegin begin = {},
            std::optional<TResume> resume = std::nullopt)
      : Url(std::move(url)),
        Name(std::move(name)),
        Limits(limits),
        Sink(std::move(sink)),
        Begin(std::move(begin)),
        Resume(std::move(resume)),
        Secure(Url.size() >= 6 && SameText(std::string_view(Url).substr(0, 6), "https:")) {}
  TTransfer(const TTransfer&) = delete;
  TTransfer& operator=(const TTransfer&) = delete;

  const std::string Url, Name;
  const TLimits Limits;
  const TSink Sink;
  const TBegin Begin;
  const std::optional<TResume> Resume;
  const bool Secure;
  // What the answer said; complete once Check returned or threw.
  TReply Reply{};
  // Set by Setup.
  CURL* Handle = nullptr;
  TVxHttpDownloader* Owner = nullptr;
  // The certificate file an https failure of this transfer names: the
  // extra CA file (resolved) when one is set, else the system bundle.
  std::string TrustFile{};
  // The proxy as "host:port", which a failure of the proxy names; "" for a
  // direct transfer.
  std::string ProxyName{};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> Headers{nullptr, &curl_slist_free_all};
  // Set by TVxHttpMulti.
  bool Ended = false;
  CURLcode Result = CURLE_OK;
  Clock::time_point Started{};
  char ErrorBuffer[CURL_ERROR_SIZE] = {};

  std::string StatusLine{};
  TFailure LimitFailure{};        // a limit that failed it; its detail is the message
  platform::Status SinkStatus{};  // how the last write (or restart) of the body went
  bool BadStatus = false;
  bool StatusChecked = false;
  bool Began = false;        // a 2xx body has begun
  bool Refused = false;      // see TReply::Refused
  bool SizeRefused = false;  // LimitFailure is about the size
  // Content-Length of the current response; -1 when none was announced.
  std::int64_t Announced = -1;
  // First byte of the current response's Content-Range; -1 without one.
  std::int64_t RangeStart = -1;
  // Of the current response; the strong ETag wins over Last-Modified.
  std::string ETag{}, LastModified{};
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

  // Bytes of the file before this body: the kept part when it is appended.
  std::int64_t Offset() const { return Reply.Appended ? Resume->From : 0; }
  // The body's share of a limit on the whole file; -1 for none.
  std::int64_t BodyLimit(std::int64_t fileLimit) const {
    return fileLimit < 0 ? -1 : std::max<std::int64_t>(0, fileLimit - Offset());
  }
  std::int64_t MaxBody() const { return BodyLimit(Limits.MaxSize > 0 ? Limits.MaxSize : -1); }
  std::int64_t ExpectedBody() const { return BodyLimit(Limits.ExpectedSize); }

  // The size limit of the body: the smallest of the announced size,
  // MaxSize and the expected size; -1 when there is none.
  std::int64_t SizeCap() const {
    std::int64_t cap = -1;
    for (const std::int64_t limit : {Announced, MaxBody(), ExpectedBody()})
      if (limit >= 0 && (cap < 0 || limit < cap)) cap = limit;
    return cap;
  }

  // Records a limit that fails the transfer: its failure and message.
  void Limit(TFailureKind kind, const std::string& subject, long code, std::string message) {
    LimitFailure = {kind, subject, code, std::move(message)};
  }

  // Records what fails the transfer for being too large: longer than
  // announced or allowed, or (a digest's matter) than its manifest entry
  // says.
  void RefuseSize() {
    const std::int64_t cap = SizeCap();
    SizeRefused = true;
    if (cap == Announced)
      Limit(TFailureKind::TooLarge, Url, 0,
            Format("File too large: \"%s\" is longer than the %lld bytes announced", Name.c_str(),
                   static_cast<long long>(cap)));
    else if (cap == ExpectedBody())
      Limit(TFailureKind::HashMismatch, Name, 0,
            Format("Size mismatch: \"%s\" is longer than the %lld bytes the manifest says", Name.c_str(),
                   static_cast<long long>(Limits.ExpectedSize)));
    else
      Limit(TFailureKind::TooLarge, Url, 0,
            Format("File too large: \"%s\" is longer than the limit of %lld bytes", Name.c_str(),
                   static_cast<long long>(cap)));
  }

  // Decides at the first byte of a 2xx body how it continues the file;
  // false when the transfer must end.
  bool BeginBody(long code) {
    Began = true;
    Reply.Validator = !ETag.empty() ? ETag : LastModified;
    if (Resume && code == 206) {
      if (RangeStart != Resume->From) {
        Began = false;
        Refused = true;
        return false;
      }
      Reply.Appended = true;
    }
    if (const std::int64_t expected = ExpectedBody(); expected >= 0 && Announced >= 0 && Announced != expected) {
      SizeRefused = true;
      Limit(TFailureKind::HashMismatch, Name, 0,
            Format("Size mismatch: \"%s\" is announced with %lld bytes, the manifest says %lld", Name.c_str(),
                   static_cast<long long>(Announced + Offset()), static_cast<long long>(Limits.ExpectedSize)));
      return false;
    }
    if (Begin) SinkStatus = Begin(Reply.Appended);
    return SinkStatus.Ok();
  }

  // Checks the speed floor and the overall limit; false (with LimitFailure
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
        Limit(TFailureKind::Timeout, Url, CURLE_OPERATION_TIMEDOUT,
              Format("Operation too slow: \"%s\" came at less than %ld bytes/s over %ld s", Name.c_str(),
                     l.LowSpeedLimit, l.LowSpeedTime));
        return false;
      }
    }
    if (l.TimeAllowance > 0) {
      const std::int64_t size = Announced >= 0 ? Announced : dlnow;
      const std::int64_t limit = l.TimeAllowance + size / l.LowSpeedLimit;
      if (now - Started > std::chrono::seconds(limit)) {
        Limit(TFailureKind::Timeout, Url, CURLE_OPERATION_TIMEDOUT,
              Format("Operation took too long: \"%s\" did not arrive within %lld s", Name.c_str(),
                     static_cast<long long>(limit)));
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

void TVxHttpClient::Setup(CURL* h, TTransfer& t) {
  if (t.Secure) ApplyTrust(h, t);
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
  curl_easy_setopt(h, CURLOPT_USERAGENT, UserAgent().c_str());
  ApplyProxy(h);
  t.ProxyName = Proxy.Kind == TProxyKind::None ? std::string() : Proxy.Host + ":" + std::to_string(Proxy.Port);
  const std::string range = t.Resume ? std::to_string(t.Resume->From) + "-" : std::string();
  t.Headers.reset(t.Resume ? curl_slist_append(nullptr, ("If-Range: " + t.Resume->Validator).c_str()) : nullptr);
  curl_easy_setopt(h, CURLOPT_RANGE, t.Resume ? range.c_str() : nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.Headers.get());
}

void TVxHttpClient::Check(TTransfer& t, CURLcode rc) {
  // The buffer and the header list go with `t`; the handle may outlive it.
  curl_easy_setopt(t.Handle, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  curl_easy_setopt(t.Handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  long code = 0;
  curl_easy_getinfo(t.Handle, CURLINFO_RESPONSE_CODE, &code);
  if (t.Refused || (t.Resume && code == 416)) {
    t.Reply.Refused = true;
    return;
  }
  t.Reply.Broken = t.Began && t.SinkStatus.Ok() && !t.SizeRefused && (rc != CURLE_OK || t.LimitFailure.Failed());
  if (!t.SinkStatus) ThrowOsError(t.SinkStatus.Error());
  if (t.LimitFailure) throw EVxDownloadError(t.LimitFailure, t.LimitFailure.Detail);
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
    const std::string message =
        Format("Unsupported URL scheme in \"%s\": only http and https are allowed", t.Url.c_str());
    throw EVxDownloadError({TFailureKind::BadAddress, t.Url, rc, message}, message);
  }
  if (t.BadStatus || (rc == CURLE_OK && !IsSuccess(code)))
    throw EVxDownloadError(StatusFailure(t, code), t.StatusText(code));
  if (rc == CURLE_OK) {
    // An empty body still tells the caller whether to start over.
    if (!t.Began && t.Begin)
      if (const platform::Status begun = t.Begin(false); !begun) ThrowOsError(begun.Error());
    return;
  }
  const std::string reason = t.ErrorBuffer[0] ? std::string(t.ErrorBuffer) : curl_easy_strerror(rc);
  // An HTTP proxy that refused the tunnel of an https URL: its answer, as
  // for a plain http URL through it.
  long connectCode = 0;
  curl_easy_getinfo(t.Handle, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (connectCode >= 300 && !t.StatusLine.empty())
    throw EVxDownloadError({connectCode == 407 ? TFailureKind::ProxyLogin : TFailureKind::ProxyRefused, t.ProxyName,
                            connectCode, t.StatusLine},
                           t.StatusLine);
  const TFailure failure = TransportFailure(t, rc, reason);
  if (t.Secure) ThrowTlsError(t, rc, reason, failure);
  throw EVxDownloadError(failure, reason);
}

TFailure TVxHttpClient::StatusFailure(const TTransfer& t, long code) {
  const std::string detail = t.StatusText(code);
  // Through an HTTP proxy a 407 is the proxy's own answer.
  if (code == 407 && !t.ProxyName.empty()) return {TFailureKind::ProxyLogin, t.ProxyName, code, detail};
  if (code == 404) return {TFailureKind::NotFound, t.Url, code, detail};
  return {TFailureKind::HttpStatus, t.Url, code, detail};
}

TFailure TVxHttpClient::TransportFailure(const TTransfer& t, CURLcode rc, const std::string& reason) {
  const auto at = [&](TFailureKind kind, const std::string& subject) { return TFailure{kind, subject, rc, reason}; };
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return at(TFailureKind::NameResolution, t.Url);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return at(TFailureKind::NameResolution, t.ProxyName);
    case CURLE_COULDNT_CONNECT:
      // With a proxy, the connection that failed is the one to the proxy.
      return t.ProxyName.empty() ? at(TFailureKind::ConnectionRefused, t.Url)
                                 : at(TFailureKind::ProxyRefused, t.ProxyName);
    case CURLE_OPERATION_TIMEDOUT:
      return at(TFailureKind::Timeout, t.Url);
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return at(TFailureKind::ConnectionDropped, t.Url);
    case CURLE_PROXY: {
      // The SOCKS proxy's own answer, as libcurl tells it apart.
      long proxyCode = CURLPX_OK;
      curl_easy_getinfo(t.Handle, CURLINFO_PROXY_ERROR, &proxyCode);
      switch (proxyCode) {
        case CURLPX_NO_AUTH:        // it wants credentials the client did not offer
        case CURLPX_USER_REJECTED:  // it refused the user name or the password
        case CURLPX_SEND_AUTH:
        case CURLPX_RECV_AUTH:
          return at(TFailureKind::ProxyLogin, t.ProxyName);
        case CURLPX_RESOLVE_HOST:
          // The proxy could not resolve the server's host name.
          return at(TFailureKind::NameResolution, t.Url);
        default:
          return at(TFailureKind::ProxyRefused, t.ProxyName);
      }
    }
    case CURLE_ABORTED_BY_CALLBACK:
      return at(TFailureKind::Cancelled, t.Url);
    case CURLE_URL_MALFORMAT:
      return at(TFailureKind::BadAddress, t.Url);
    case CURLE_FILESIZE_EXCEEDED:
      return at(TFailureKind::TooLarge, t.Url);
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
      return at(TFailureKind::Tls, t.TrustFile);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return at(TFailureKind::Tls, t.Url);
    default:
      return at(TFailureKind::Internal, t.Url);
  }
}

bool TVxHttpClient::EndedWhole(const TTransfer& t) {
  if (!t.Ended || t.Resume || t.Result != CURLE_OK || !t.Began || t.BadStatus || t.Refused || !t.SinkStatus ||
      t.LimitFailure.Failed())
    return false;
  long code = 0;
  curl_easy_getinfo(t.Handle, CURLINFO_RESPONSE_CODE, &code);
  return IsSuccess(code);
}

// ---- TVxHttpMulti ---------------------------------------------------------------

// Transfers side by side on one libcurl multi handle, all on the thread that
// adds and waits for them. They share the multi handle's connection cache:
// a connection is reused by the next transfer to its server, and where the
// server offers HTTP/2 (over https) the transfers share one connection.
// Closing the object closes every connection.
class TVxHttpMulti {
 public:
  explicit TVxHttpMulti(TVxHttpClient& client) : FClient(client) {
    GlobalInitOnce();
    FMulti = curl_multi_init();
    if (!FMulti) ThrowInternal("Out of memory while creating the HTTP client");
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
      ThrowInternal("Out of memory while creating the HTTP client");
    }
    try {
      FClient.Setup(h, t);
    } catch (...) {
      FIdle.push_back(h);
      throw;
    }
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
      ThrowInternal(curl_multi_strerror(mc));
    }
    FRunning.push_back(h);
  }

  // Runs every transfer until `t` (added, not removed) has ended, removes
  // it, then throws as TVxHttpClient::Get does unless it fetched the whole
  // body (or was refused as a continuation, see TVxHttpClient::Perform).
  // `ended` is called whenever transfers have ended meanwhile (it may add
  // more).
  void Complete(TVxHttpClient::TTransfer& t, const std::function<void()>& ended) {
    while (!t.Ended) {
      const bool any = Perform();
      if (t.Ended) break;
      if (any) {
        ended();
        continue;
      }
      // Bounded, so the progress callbacks (a stop, the time limits) are
      // served even while no data moves.
      if (const CURLMcode mc = curl_multi_poll(FMulti, nullptr, 0, 100, nullptr); mc != CURLM_OK)
        ThrowInternal(curl_multi_strerror(mc));
    }
    try {
      TVxHttpClient::Check(t, t.Result);
    } catch (...) {
      Remove(t);
      throw;
    }
    Remove(t);
  }

  // Moves every transfer on as far as it can without waiting; true when
  // any of them ended (marked Ended, with its Result).
  bool Perform() {
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(FMulti, &running); mc != CURLM_OK)
      ThrowInternal(curl_multi_strerror(mc));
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
    return any;
  }

  // Ends `t` where it is; its handle serves a later transfer (`t` lets go of
  // it, so that nothing done with `t` later reaches that transfer), and its
  // connection stays in the cache when the transfer had ended.
  void Remove(TVxHttpClient::TTransfer& t) {
    const auto it = std::find(FRunning.begin(), FRunning.end(), t.Handle);
    if (it == FRunning.end()) return;
    FRunning.erase(it);
    curl_multi_remove_handle(FMulti, t.Handle);
    curl_easy_setopt(t.Handle, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    curl_easy_setopt(t.Handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    FIdle.push_back(std::exchange(t.Handle, nullptr));
  }

 private:
  TVxHttpClient& FClient;
  CURLM* FMulti = nullptr;
  std::vector<CURL*> FRunning, FIdle;
};

// The certificates that verify an https server. Without an extra CA file
// libcurl reads the system bundle itself. With one, libcurl's CA file option
// would replace the system bundle, so both files go to it as one blob, read
// again only when a path changed.
void TVxHttpClient::ApplyTrust(CURL* h, TTransfer& t) {
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string& system = FOwner->SystemCAFile();
  std::string extra = FOwner->ExtraCAFile();
  if (!extra.empty() && extra[0] != '/') extra = platform::ApplicationDir() + ToURLPath(extra);
  t.TrustFile = extra.empty() ? system : extra;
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
std::string TVxHttpClient::ReadCAFile(const std::string& path) {
  // Far beyond any real bundle (the system's is a few hundred KiB).
  constexpr std::size_t MaxCAFileSize = 16 * 1024 * 1024;
  auto data = platform::ReadFileBytes(path, MaxCAFileSize);
  if (!data) {
    const std::string reason(data.Error().Reason());
    throw EVxDownloadError({TFailureKind::Tls, path, data.Error().Code(), reason},
                           Format("CA file \"%s\" cannot be read: %s", path.c_str(), reason.c_str()));
  }
  if (data->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    const std::string message = Format("CA file \"%s\" holds no PEM certificate", path.c_str());
    throw EVxDownloadError({TFailureKind::Tls, path, CURLE_SSL_CACERT_BADFILE, message}, message);
  }
  return std::move(data).Value();
}

// Throws `failure`, the failure of an https transfer, with a message in
// plain words where it is one of the certificate or its trust; `reason` is
// libcurl's text. Only the message is chosen here: libcurl's code chose the
// kind.
void TVxHttpClient::ThrowTlsError(const TTransfer& t, CURLcode rc, const std::string& reason,
                                  const TFailure& failure) {
  const std::string host = HostOf(t.Url);
  switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
      // libcurl checks the host name itself once the chain passed, and
      // every text of that check names the "target host name".
      throw EVxDownloadError(failure, Format(reason.find("target host name") != std::string::npos
                                                 ? "Certificate is for another host: %s (%s)"
                                                 : "Certificate not trusted: %s (%s)",
                                             reason.c_str(), host.c_str()));
    case CURLE_SSL_CACERT_BADFILE:
      throw EVxDownloadError(failure,
                             Format("CA file \"%s\" cannot be used: %s", t.TrustFile.c_str(), reason.c_str()));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      throw EVxDownloadError(failure, Format("Secure connection failed: %s (%s)", reason.c_str(), host.c_str()));
    default:
      throw EVxDownloadError(failure, reason);
  }
}

// The host part of a URL; the URL itself when it has none.
std::string TVxHttpClient::HostOf(const std::string& url) {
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
  t->SinkStatus = t->Sink(data, len);
  return t->SinkStatus.Ok() ? len : 0;
}

std::optional<std::string> TVxHttpClient::HeaderValue(std::string_view line, std::string_view key) {
  if (line.size() < key.size() || !SameText(line.substr(0, key.size()), key)) return std::nullopt;
  return Trim(line.substr(key.size()));
}

std::int64_t TVxHttpClient::Decimal(std::string_view text, char stop) {
  std::int64_t n = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  const bool ended = end == text.data() + text.size() || (stop && *end == stop);
  return ec == std::errc() && ended && n >= 0 ? n : -1;
}

std::int64_t TVxHttpClient::ContentLength(std::string_view line) {
  const auto value = HeaderValue(line, "content-length:");
  return value ? Decimal(*value) : -1;
}

size_t TVxHttpClient::HeaderCallback(char* data, size_t size, size_t n, void* userp) {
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
int TVxHttpClient::ProgressCallback(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<TTransfer*>(userp);
  if (t->Owner->HttpWork()) return 1;
  return t->CheckTime(dlnow) ? 0 : 1;
}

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

void TVxHttpDownloader::RaiseEvents(const std::function<void()>& raise) {
  if (FEventRaiser)
    FEventRaiser(raise);
  else
    raise();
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

TFailure TVxHttpDownloader::LastFileFailure() const {
  std::lock_guard lock(FTaskNameLock);
  return FLastFileFailure;
}

void TVxHttpDownloader::FailFile(const TFailure& failure, const std::string& message) {
  {
    std::lock_guard lock(FTaskNameLock);
    FLastError = message;
    FLastFileFailure = failure;
  }
  DebugLog(Format("错误：%s", message.c_str()));
  DoDownloadFailure();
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

// Gathers the small pieces libcurl hands over (16 KiB each from TLS, or
// what little arrived since the last read) into writes of 256 KiB: one
// system call per 256 KiB instead of one per piece. A piece that is large by
// itself, or that would fill the buffer, is not copied: it goes out in one
// call together with what is gathered.
class TGatheringWriter {
 public:
  static constexpr std::size_t Capacity = 256 * 1024;
  // Copying a piece this large costs more than the system call it saves.
  static constexpr std::size_t LargePiece = 64 * 1024;

  explicit TGatheringWriter(platform::StagedFile& file) : FFile(file) {}
  ~TGatheringWriter() {
    // Handed on to the next file of the thread: a buffer taken from the
    // heap and given back for each small file would cost the allocator a
    // trim of the heap (a system call) each time.
    std::vector<std::unique_ptr<char[]>>& spare = Spare();
    if (FBuffer && spare.size() < MaxSpare) spare.push_back(std::move(FBuffer));
  }
  TGatheringWriter(const TGatheringWriter&) = delete;
  TGatheringWriter& operator=(const TGatheringWriter&) = delete;

  // `last`: nothing follows, so nothing is gathered.
  [[nodiscard]] platform::Status Write(const char* data, std::size_t size, bool last) {
    if (last || size >= LargePiece || FUsed + size >= Capacity) {
      const std::size_t gathered = std::exchange(FUsed, 0);
      return FFile.Write(FBuffer.get(), gathered, data, size);
    }
    if (!FBuffer) {
      std::vector<std::unique_ptr<char[]>>& spare = Spare();
      if (spare.empty()) {
        FBuffer.reset(new char[Capacity]);  // NOLINT: left uninitialised on purpose
      } else {
        FBuffer = std::move(spare.back());
        spare.pop_back();
      }
    }
    std::memcpy(FBuffer.get() + FUsed, data, size);
    FUsed += size;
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
  // As many as a list run keeps open at once, usually.
  static constexpr std::size_t MaxSpare = 8;
  static std::vector<std::unique_ptr<char[]>>& Spare() {
    thread_local std::vector<std::unique_ptr<char[]>> spare;
    return spare;
  }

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

// ---- TVxHttpDownloader::TFileTransfer ----------------------------------------------

// One file of a download, from its listed name to its place on disk: the
// names derived from it, its staged copy (continued from bytes an earlier
// run kept, where they still fit), the GET that fills the copy while hashing
// it, and what is kept for a later run when the body breaks off. Every way
// of fetching files goes through here.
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
  TFileTransfer(const TFileTransfer&) = delete;
  TFileTransfer& operator=(const TFileTransfer&) = delete;
  ~TFileTransfer() { DropInfo(); }

  const std::string FileName, RelPath, URL, LocalFileName;
  const TVxFileCheck Check;

  // Validates the name and creates the staged copy (continuing kept bytes)
  // and the GET that fills it; throws EVxDownloadError.
  void Prepare() {
    // A name from the server must not reach outside the target directory.
    if (!IsValidRelativePath(FileName)) {
      const std::string message = Format("Invalid file name \"%s\"", FileName.c_str());
      throw EVxDownloadError({TFailureKind::BadAddress, FileName, 0, message}, message);
    }
    const TVxHttpDownloader& d = FOwner;
    FRequestURL = ToURLPath(d.FRemoteURLPath) + ToURLPath(RequestPath(FileName));
    FHashing = !Check.Sha256.empty();
    std::optional<TVxHttpClient::TResume> resume;
    if (!d.FResumeDir.empty()) {
      FKept = ResumeNames(d.FResumeDir, FileName);
      const auto listed = [&](const std::string& path) {
        return std::binary_search(d.FResumeNames->begin(), d.FResumeNames->end(), platform::ExtractFileName(path));
      };
      FInfoMayExist = !d.FResumeNames || listed(FKept.Info) || listed(FKept.Part);
    }
    if (FInfoMayExist) {
      if (auto info = platform::ReadFileBeneath(d.FLocalDir, FKept.Info, 4096)) {
        FKeptValidator = ResumeValidator(*info, FRequestURL, Check);
        if (!FKeptValidator.empty())
          if (auto continued = platform::StagedFile::ContinueBeneath(d.FLocalDir, RelPath, FKept.Part);
              continued && continued->Size() > 0 &&
              (CheckedSize(Check) < 0 || continued->Size() < CheckedSize(Check))) {
            // The digest covers the kept bytes, read once, and then the rest.
            if (!FHashing || continued->ReadBack([&](const char* p, std::size_t n) { FHash.Update(p, n); })) {
              resume = TVxHttpClient::TResume{continued->Size(), FKeptValidator};
              FStaged = std::move(*continued);
            }
          }
      }
      if (!FStaged) {
        FHash.Reset();
        (void)platform::RemoveFileBeneath(d.FLocalDir, FKept.Part);
      }
    }
    if (!FStaged) {
      auto created = d.FStagedDirs ? platform::StagedFile::CreateBeneath(*d.FStagedDirs, RelPath)
                                   : platform::StagedFile::CreateBeneath(d.FLocalDir, RelPath);
      if (!created) ThrowOsError(created.Error());
      FStaged = std::move(*created);
    }
    FContinued = resume.has_value();
    FOut = std::make_unique<TGatheringWriter>(*FStaged);
    FTransfer = MakeTransfer(std::move(resume));
  }

  // The GET of a prepared file.
  TVxHttpClient::TTransfer& Transfer() { return *FTransfer; }

  // Runs the GET through `perform` (which sets it up, runs it to its end and
  // checks it as TVxHttpClient::Perform does), and once more for the whole
  // file when the server cannot continue the kept bytes. When the body
  // broke off, what arrived is kept for a later run before the failure goes
  // on.
  void Fetch(const std::function<void(TVxHttpClient::TTransfer&)>& perform) {
    for (;;) {
      try {
        perform(*FTransfer);
      } catch (const EVxDownloadError&) {
        if (FTransfer->Reply.Broken) KeepForLater(FTransfer->Reply.Validator);
        throw;
      }
      if (!FTransfer->Reply.Refused) return;
      if (const platform::Status restarted = StartOver(); !restarted) ThrowOsError(restarted.Error());
      FTransfer = MakeTransfer(std::nullopt);
    }
  }

  // Judges the complete copy (its check, then AcceptFile) and puts it in
  // place; throws EVxDownloadError.
  void Finish() {
    if (const platform::Status flushed = FOut->Flush(); !flushed) ThrowOsError(flushed.Error());
    if (!Check.Empty())
      if (const std::string wrong =
              CheckFileDigest(Check, FileName, FHashing ? FHash.HexDigest() : "", FStaged->Size());
          !wrong.empty())
        throw EVxDownloadError({TFailureKind::HashMismatch, FileName, 0, wrong}, wrong);
    // A refusal given as text has no kind of its own; one that carries a
    // failure is thrown as EFailure and goes on as it is.
    if (FOwner.FAcceptFile)
      if (const std::string refused = FOwner.FAcceptFile(FileName, FStaged->TemporaryPath()); !refused.empty())
        throw EVxDownloadError({TFailureKind::Internal, FileName, 0, refused}, refused);
    if (const platform::Status put = FStaged->Commit(); !put) ThrowOsError(put.Error());
  }

  // Removes the staged copy unless it was put in place or kept, and the
  // resume info unless it was kept.
  void Discard() {
    FOut.reset();
    FStaged.reset();
    DropInfo();
  }

  // Gives up a file whose turn never came (an earlier file failed or the
  // run stopped). As if it had not been touched, bytes an earlier run kept
  // stay kept, with what arrived since where the server still vouches for
  // them; a file that had none keeps nothing.
  void Abandon() {
    if (FContinued && FTransfer) {
      const TVxHttpClient::TTransfer& t = *FTransfer;
      if (!t.Began)
        KeepForLater(FKeptValidator);
      else if (!t.SizeRefused && t.SinkStatus.Ok())
        KeepForLater(t.Reply.Validator);
    }
    Discard();
  }

 private:
  std::unique_ptr<TVxHttpClient::TTransfer> MakeTransfer(std::optional<TVxHttpClient::TResume> resume) {
    const TVxHttpDownloader& d = FOwner;
    return std::make_unique<TVxHttpClient::TTransfer>(
        FRequestURL, FileName,
        TVxHttpClient::TLimits{d.FConnectTimeout, d.FLowSpeedLimit, d.FLowSpeedTime, d.FTransferTimeAllowance,
                               d.FMaxFileSize, CheckedSize(Check)},
        [this](const char* data, size_t len) -> platform::Status {
          // Hashed while the piece is still in the cache.
          if (FHashing) FHash.Update(data, len);
          // The last piece of an announced body goes out at once with what
          // is gathered: a small file takes one write and no buffer.
          const TVxHttpClient::TTransfer& t = *FTransfer;
          const bool last = t.Announced >= 0 && t.Received >= t.Announced;
          return FOut->Write(data, len, last);
        },
        [this](bool appended) -> platform::Status { return appended ? platform::Status() : StartOver(); },
        std::move(resume));
  }

  // The resume info goes with the file unless it was kept for a later run;
  // the kept bytes go with the staged copy.
  void DropInfo() {
    if (!FKept.Info.empty() && !FInfoKept && FInfoMayExist)
      (void)platform::RemoveFileBeneath(FOwner.FLocalDir, FKept.Info);
    FKept.Info.clear();
  }

  // Empties the copy and the digest: the file comes whole. Returns why the
  // copy cannot be emptied, if it cannot.
  platform::Status StartOver() {
    FHash.Reset();
    FOut->Clear();
    return FStaged->Restart();
  }

  // Moves what arrived to the resume directory with `validator`, when there
  // is one, a validator and anything to keep.
  void KeepForLater(const std::string& validator) {
    if (FKept.Info.empty() || validator.empty() || !FStaged || !FOut->Flush() || FStaged->Size() <= 0) return;
    FInfoMayExist = true;
    FInfoKept = platform::WriteFileBeneath(FOwner.FLocalDir, FKept.Info, ResumeInfo(FRequestURL, Check, validator)) &&
                FStaged->Keep(FKept.Part);
  }

  const TVxHttpDownloader& FOwner;
  std::string FRequestURL;
  TResumeNames FKept;          // "" names without a resume directory
  std::string FKeptValidator;  // of the resume info found on Prepare
  bool FContinued = false;     // the copy began with kept bytes
  bool FInfoKept = false;
  // Resume data of the file may be there: kept by an earlier run (or not
  // known), or written by this one.
  bool FInfoMayExist = false;
  bool FHashing = false;
  TSha256 FHash;
  std::optional<platform::StagedFile> FStaged;
  // Declared after the copy it writes to, so it goes first.
  std::unique_ptr<TGatheringWriter> FOut;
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
  const TFileError error = ErrorOf([&] {
    file.Prepare();
    DoDownloadStart();
    file.Fetch([this](TVxHttpClient::TTransfer& t) { FIndyHttp->Perform(t); });
    FinishFile(file);
  });
  if (!error.Failed()) return;
  // No temporary file that was not put in place is left when a failure is
  // told.
  file.Discard();
  FailFile(error.Failure, error.Message);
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
  FResumeNames.reset();
  if (!ResumeDir().empty()) PruneResumeData(files);
  FStagedDirs = std::make_unique<platform::StagedFile::Directories>(LocalDir());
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
  FResumeNames.reset();
  FStagedDirs.reset();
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
    // Why the file could not be prepared (its turn fails before its start
    // is told), or why its transfer could not begin (it fails after).
    TFileError PrepareError, AddError;
    // Set within the hand-off of an earlier file: its start was raised (and
    // whether its transfer had ended by then, what its handler threw); it
    // had come whole and was put in place and told done; what failed it
    // after its start (putting it in place, or its done handler).
    bool Started = false, EndedEarly = false, Done = false;
    std::exception_ptr StartError, TurnError;
    // Its GET ended whole before its turn and was checked already.
    bool Fetched = false;
    bool Added() const { return !PrepareError.Failed() && !AddError.Failed(); }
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
        return q.Added() && !q.File->Transfer().Ended;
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
      TQueued queued;
      queued.File = std::move(file);
      queued.PrepareError = ErrorOf([&] { queued.File->Prepare(); });
      if (!queued.PrepareError.Failed()) queued.AddError = ErrorOf([&] { multi.Add(queued.File->Transfer()); });
      // The run ends at this file at the latest: nothing after it is begun.
      if (!queued.Added()) launching = false;
      window.push_back(std::move(queued));
      ++next;
    }
  };

  // Ends the run for the files from window[from] on, whose turn will not
  // come: their transfers end and they are left as one after the other would
  // have left them, untouched.
  const auto abandon = [&](std::size_t from) {
    for (std::size_t i = from; i < window.size(); ++i) {
      if (window[i].Added()) multi.Remove(window[i].File->Transfer());
      window[i].File->Abandon();
    }
    window.clear();
  };

  // The files after the current one whose GET ended whole meanwhile, from
  // window[1] on, each checked (as its turn would) and marked Fetched: they
  // can be put in place and told done within the current file's hand-off.
  // None where AcceptFile is set, which is asked on this thread.
  const auto fetchEnded = [&] {
    std::size_t n = 0;
    if (AcceptFile()) return n;
    while (n + 1 < window.size()) {
      TQueued& q = window[n + 1];
      if (!q.Added() || !TVxHttpClient::EndedWhole(q.File->Transfer())) break;
      q.File->Fetch([&](TVxHttpClient::TTransfer& t) { multi.Complete(t, [] {}); });
      q.Fetched = true;
      ++n;
    }
    return n;
  };

  // Raises, on the thread of the events, what follows the current file's
  // done event as one after the other would: the start of each next file
  // and, for the first `ready` of them (whose GET ended whole already), its
  // putting in place and its done event, until a file must wait for its
  // transfer, one fails or the run is stopped. What fails a file here fails
  // it at its turn.
  const auto raiseFollowing = [&](std::size_t ready) {
    for (std::size_t k = 1; k < window.size(); ++k) {
      TQueued& q = window[k];
      if (q.PrepareError.Failed() || FOneFileDownloadFailure) return;
      EnterFile(*q.File);
      q.EndedEarly = q.Added() && q.File->Transfer().Ended;
      q.Started = true;
      try {
        DoDownloadStart();
      } catch (...) {
        q.StartError = std::current_exception();
        return;
      }
      // A stopped file is not put in place; its turn tells why.
      if (k > ready || FAbortTransfer) return;
      try {
        q.File->Finish();
        DoDownloadDone();
      } catch (...) {
        q.TurnError = std::current_exception();
        return;
      }
      q.Done = true;
    }
  };

  for (std::size_t turn = 0; turn < files.size(); ++turn) {
    launch(turn);
    TQueued& current = window.front();
    TFileTransfer& file = *current.File;
    if (!current.Started) EnterFile(file);
    const TFileError error = ErrorOf([&] {
      if (!current.Started) {
        if (current.PrepareError.Failed())
          throw EVxDownloadError(current.PrepareError.Failure, current.PrepareError.Message);
        current.EndedEarly = current.Added() && file.Transfer().Ended;
        DoDownloadStart();
      } else if (current.StartError) {
        std::rethrow_exception(current.StartError);
      }
      if (current.AddError.Failed()) throw EVxDownloadError(current.AddError.Failure, current.AddError.Message);
      // Its done event was raised already: a stop can only have come after.
      if (current.TurnError) std::rethrow_exception(current.TurnError);
      // One after the other, the file's transfer would begin only now, and a
      // stop that has come would end it: so it does when the transfer ended
      // in the background already.
      if (current.EndedEarly && FAbortTransfer)
        throw EVxDownloadError(
            {TFailureKind::Cancelled, file.Transfer().Url, CURLE_ABORTED_BY_CALLBACK, AbortedTransferText},
            AbortedTransferText);
      // The first GET runs since the file was launched; a second one (the
      // whole file, when the kept bytes cannot be continued) begins here.
      if (!current.Fetched)
        file.Fetch([&](TVxHttpClient::TTransfer& t) {
          if (!t.Handle) multi.Add(t);
          multi.Complete(t, [&] { launch(turn); });
        });
      // As FinishFile; the files after this one are prepared first, so that
      // what follows its done event goes with it: one hand-off to the main
      // thread for the done event, the start of the next file, and the
      // whole of each file after it that arrived meanwhile. Handlers still
      // see each event's own file (it is entered before its start), and a
      // stop from a handler keeps every later event from being raised.
      if (FAbortTransfer) return;
      file.Finish();
      launch(turn + 1);
      const std::size_t ready = fetchEnded();
      RaiseEvents([&] {
        DoDownloadDone();
        raiseFollowing(ready);
      });
    });
    if (error.Failed()) {
      // As after a failure one file after the other: no later file is
      // transferring or staged, and this one's copy is gone, when the
      // failure is told.
      if (current.Added()) multi.Remove(file.Transfer());
      file.Discard();
      abandon(1);
      FailFile(error.Failure, error.Message);
      return;
    }
    window.pop_front();
    // Files put in place and told done within that hand-off are through.
    while (!window.empty() && window.front().Done) {
      window.pop_front();
      ++turn;
    }
    // A next file whose start was raised goes on to its turn, which a stop
    // that came since ends as it would one after the other.
    if (FOneFileDownloadFailure && (window.empty() || !window.front().Started)) {
      abandon(0);
      return;
    }
  }
}

void TVxProxyDownloader::PruneResumeData(const TStringList& files) {
  const std::string dir = LocalDir() + "/" + ResumeDir();
  const auto entries = platform::ListDirectory(dir);
  if (!entries) {
    // No directory: nothing is kept. Any other failure: not known.
    if (entries.Error().Class() == platform::ErrorClass::NotFound) FResumeNames.emplace();
    return;
  }
  std::vector<std::string> wanted;
  for (const std::string& f : files) {
    const TResumeNames names = ResumeNames(ResumeDir(), f);
    wanted.push_back(platform::ExtractFileName(names.Part));
    wanted.push_back(platform::ExtractFileName(names.Info));
  }
  std::sort(wanted.begin(), wanted.end());
  std::vector<std::string> kept;
  for (const platform::DirEntry& e : *entries) {
    if (std::binary_search(wanted.begin(), wanted.end(), e.name))
      kept.push_back(e.name);
    else if (!e.isDirectory)
      (void)platform::RemoveFileBeneath(LocalDir(), ResumeDir() + "/" + e.name);
  }
  std::sort(kept.begin(), kept.end());
  FResumeNames = std::move(kept);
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
  FLastProxyTestFailure = TestUrl(FProxyTestURL, FLastProxyTestError);
  if (OnTestProxyConnection) OnTestProxyConnection(this, FLastProxyTestFailure.Failed() ? psFailure : psSuccess);
}

TFailure TVxProxyDownloader::TestProxyUrl(const std::string& url) {
  std::string message;
  return TestUrl(url, message);
}

TFailure TVxProxyDownloader::TestUrl(const std::string& url, std::string& message) {
  SetupProxy();
  FAbortTransfer = false;
  message.clear();
  // Without a proxy host the client would fetch the page directly and report
  // a proxy that does not exist as working.
  const bool proxied = FProxy.ProxyType >= ptHttp && FProxy.ProxyType <= ptSocket5;
  if (proxied && Trim(FProxy.Host).empty()) {
    message = "No proxy host is set";
    return {TFailureKind::ProxyRefused, FProxy.Host + ":" + std::to_string(FProxy.Port), 0, message};
  }
  const TFileError error = ErrorOf([&] {
    // The user waits for the answer: connecting may take as long as
    // reading, and a page that does not move for that long fails.
    TVxHttpClient::TLimits limits;
    limits.ConnectTimeout = std::min(ConnectTimeout(), ProxyTestReadTimeout);
    limits.LowSpeedLimit = 1;
    limits.LowSpeedTime = ProxyTestReadTimeout;
    FIndyHttp->Get(url, url, limits, [](const char*, size_t) { return platform::Status(); });
  });
  message = error.Message;
  return error.Failure;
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

