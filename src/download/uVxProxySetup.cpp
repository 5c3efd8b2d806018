#include "download/uVxDownloader.h"

#include <algorithm>

#include "download/uVxHttpClient.h"
#include "support/uVxDbg.h"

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

void TVxProxyDownloader::SetupHttpProxy() { FIndyHttp->Proxy = ClientProxy(TVxHttpClient::TProxyKind::Http, FProxy); }

void TVxProxyDownloader::SetupSocksProxy(TVxProxyType version) {
  using K = TVxHttpClient::TProxyKind;
  const K kind = version == ptSocket4 ? (FProxy.Auth ? K::Socks4A : K::Socks4) : K::Socks5;
  FIndyHttp->Proxy = ClientProxy(kind, FProxy);
  DebugLog(version == ptSocket4 ? "使用Socks4代理" : "使用Socks5代理");
}
