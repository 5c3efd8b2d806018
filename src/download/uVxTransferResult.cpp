#include "download/uVxHttpClient.h"

void TVxHttpClient::Check(TTransfer& t, CURLcode rc) {
  // The buffer and the header list go with `t`; the handle may outlive it.
  curl_easy_setopt(t.Handle, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  curl_easy_setopt(t.Handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  long code = 0;
  curl_easy_getinfo(t.Handle, CURLINFO_RESPONSE_CODE, &code);
  using TPhase = TTransfer::TPhase;
  if (t.Phase == TPhase::NotContinuing || (t.Resume && code == 416)) {
    t.Reply.Refused = true;
    return;
  }
  t.Reply.Broken =
      t.Phase == TPhase::Body && t.SinkStatus.Ok() && !t.SizeRefused && (rc != CURLE_OK || t.LimitFailure.Failed());
  if (!t.SinkStatus) ThrowOsError(t.SinkStatus.Error());
  if (t.LimitFailure) throw EVxDownloadError(t.LimitFailure, t.LimitFailure.Detail);
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
    const std::string message =
        Format("Unsupported URL scheme in \"%s\": only http and https are allowed", t.Url.c_str());
    throw EVxDownloadError({TFailureKind::BadAddress, t.Url, rc, message}, message);
  }
  if (t.Phase == TPhase::ErrorPage || (rc == CURLE_OK && !IsSuccess(code)))
    throw EVxDownloadError(StatusFailure(t, code), t.StatusText(code));
  if (rc == CURLE_OK) {
    // An empty body still tells the caller whether to start over.
    if (t.Phase != TPhase::Body && t.Begin)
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
    case CURLE_PROXY:
      return SocksFailure(t, rc, reason);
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

TFailure TVxHttpClient::SocksFailure(const TTransfer& t, CURLcode rc, const std::string& reason) {
  const auto at = [&](TFailureKind kind, const std::string& subject) { return TFailure{kind, subject, rc, reason}; };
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

// Throws `failure`, the failure of an https transfer, with a message in
// plain words where it is one of the certificate or its trust; `reason` is
// libcurl's text. Only the message is chosen here: libcurl's code chose the
// kind.
void TVxHttpClient::ThrowTlsError(const TTransfer& t, CURLcode rc, const std::string& reason, const TFailure& failure) {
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
      throw EVxDownloadError(failure, Format("CA file \"%s\" cannot be used: %s", t.TrustFile.c_str(), reason.c_str()));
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
