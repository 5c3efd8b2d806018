#include "download/uVxHttpClient.h"

#include <mutex>

#include "download/uVxDownloader.h"
#include "kivra_config.h"

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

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

}  // namespace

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
                       static_cast<long>(Proxy.Kind == TProxyKind::Socks4 ? CURLPROXY_SOCKS4 : CURLPROXY_SOCKS4A));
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
