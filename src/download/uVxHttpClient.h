// The HTTP client of the downloader: one libcurl easy handle with its proxy
// and trust settings (TVxHttpClient), and one GET as libcurl's callbacks see
// it (TVxHttpClient::TTransfer). Internal to the download layer.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Failure.h"
#include "base/SysUtils.h"
#include "download/uVxDownloadError.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/StagedFile.h"
#include "platform/Status.h"
#include "platform/SystemInfo.h"

class TVxHttpDownloader;

using Clock = std::chrono::steady_clock;

inline bool IsSuccess(long code) { return code >= 200 && code <= 299; }

// Initialises libcurl once per process.
void GlobalInitOnce();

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
    long ConnectTimeout = 0;   // seconds; 0: libcurl's default
    long LowSpeedLimit = 0;    // bytes per second; 0: no floor, no overall limit
    long LowSpeedTime = 0;     // seconds the floor is averaged over; 0: no floor
    long TimeAllowance = 0;    // seconds on top of size / LowSpeedLimit; 0: no overall limit
    std::int64_t MaxSize = 0;  // bytes of the body; 0: only the announced size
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
    std::string Validator;  // strong ETag, else Last-Modified; "" when neither came
    bool Appended = false;  // the body is the rest from TResume::From on (206 starting there)
    bool Refused = false;   // the answer cannot continue the file (416, a 206 elsewhere)
    bool Broken = false;    // a 2xx body broke off: connection lost, time limit, stop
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
  // The failure of a transfer that a SOCKS proxy ended (CURLE_PROXY).
  static TFailure SocksFailure(const TTransfer& t, CURLcode rc, const std::string& reason);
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
  // How far the current answer got: its headers only; a 2xx body that
  // continues or replaces the file; an answer that is no success (its body
  // is refused); an answer that cannot continue the file (see
  // TReply::Refused). Changed through SetPhase only.
  enum class TPhase { Headers, Body, ErrorPage, NotContinuing };
  TPhase Phase = TPhase::Headers;
  void SetPhase(TPhase next) { Phase = next; }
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
  void RefuseSize();
  // Decides at the first byte of a 2xx body how it continues the file;
  // false when the transfer must end.
  bool BeginBody(long code);
  // Checks the speed floor and the overall limit; false (with LimitFailure
  // set) when the transfer must end.
  bool CheckTime(curl_off_t dlnow);
};
