// https with the server's certificate verified: directly and through every
// proxy kind, with the system's certificate authorities and those of the
// extra CA file, and the failures of a certificate that is not to be trusted.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "download/DownloadTestUtil.h"
#include "testlib/TempAppDir.h"
#include "download/uVxDownloader.h"
#include "platform/Files.h"

using dltest::EventLog;
using dltest::Record;
using testutil::ReadFile;
using testutil::WriteFile;
using V = std::vector<std::string>;

namespace {

using dltest::Contains;
const char* const kUser = dltest::ProxyUser;
const char* const kPass = dltest::ProxyPassword;
// A second account beside kUser: it is handed to EnsureSystemUser before the Dante proxies start,
// while kUser and kPass are given straight to Squid and microsocks.
const char* const kSockUser = peers::SocksAccountUser;
const char* const kSockPass = peers::SocksAccountPassword;

// Each test gets a fresh directory and certificate authority of its own, and an emptied debug log,
// so that a log line found by Fetch cannot stem from an earlier test.
class HttpsDownloader : public ::testing::Test {
 protected:
  void SetUp() override { ResetDebugLogForTests(); }
  void TearDown() override { ResetDebugLogForTests(); }

  // Cuts the last character unseen, so the path must end in its slash.
  static std::string NoSlash(const testutil::TempDir& d) { return d.Path().substr(0, d.Path().size() - 1); }

  // Fetches update/a.exe of `base` into a fresh directory; "" when it came,
  // else the downloader's error (the failure event and log line checked).
  static std::string Fetch(TVxHttpDownloader& d, const std::string& base) {
    testutil::TempDir local;
    EventLog ev;
    d.OnDownloadStart = [&](TObject*) { ev.Add("start:" + d.TaskName()); };
    d.OnDownloadDone = [&](TObject*) { ev.Add("done:" + d.TaskName()); };
    d.OnDownloadFailure = [&](TObject*) { ev.Add("failure:" + d.TaskName()); };
    d.SetRemoteURLPath(base + "update/");
    d.SetFileName("a.exe");
    d.SetLocalDir(NoSlash(local));
    d.Start();
    // The handlers hold references to ev and d, and d outlives this call: callers fetch with the
    // same downloader again. Left in place, they would write to an EventLog that is gone.
    d.OnDownloadStart = d.OnDownloadDone = d.OnDownloadFailure = nullptr;
    // Both the events and the content must be right. A file reported done with other content falls
    // through to the checks below and fails the test there.
    if (ev.Events() == V{"start:a.exe", "done:a.exe"} && ReadFile(local / "a.exe") == "AAAA") return "";
    EXPECT_EQ(ev.Events(), (V{"start:a.exe", "failure:a.exe"}));
    // A failed download must leave nothing behind in the target directory, not even a partial or
    // staged file.
    EXPECT_EQ(dltest::DirNames(local.Path()), V{});
    EXPECT_TRUE(dltest::LogHas("错误：" + d.LastError()));
    return d.LastError().empty() ? "(no error)" : d.LastError();
  }

  testutil::TempDir pki;
  // Declared after pki because its initializer uses that directory; members are built in order of
  // declaration.
  peers::TestCA ca{pki.Path(), "ca"};
};

TEST_F(HttpsDownloader, FetchesThroughEveryProxyKindTrustingTheExtraCA) {
  dltest::Release rel(ca.Issue("server"));
  rel.Put("a.exe", "AAAA");
  rel.Put("plugins/b.dll", std::string(300000, 'b'));
  peers::SquidProxy squid(kUser, kPass);
  peers::EnsureSystemUser(kSockUser, kSockPass);
  peers::DanteProxy dante(false), danteAuth(true);
  peers::SshSocksProxy ssh(rel.nginx.Port());
  peers::MicroSocksProxy micro(kUser, kPass);

  struct Case {
    const char* name;
    TVxProxyType kind;
    uint16_t port;
    bool auth;
    std::string user, pass;
    std::string host = "127.0.0.1";  // of the URL
  };
  // The two ptSocket4 rows differ in auth and host. A plain SOCKS 4 request carries an IPv4
  // address, while 4A can pass a host name on to the proxy, so that row's URL says localhost.
  const Case cases[] = {
      {"direct", ptDirect, 0, false, "", ""},
      {"HTTP proxy", ptHttp, squid.OpenPort(), false, "", ""},
      {"HTTP proxy with Basic authentication", ptHttp, squid.AuthPort(), true, kUser, kPass},
      {"SOCKS 4", ptSocket4, dante.Port(), false, "bob", ""},
      {"SOCKS 4A", ptSocket4, ssh.Port(), true, "bob", "", "localhost"},
      {"SOCKS 5", ptSocket5, dante.Port(), false, "", ""},
      {"SOCKS 5 with user name", ptSocket5, danteAuth.Port(), true, kSockUser, kSockPass},
      {"SOCKS 5 (microsocks) with user name", ptSocket5, micro.Port(), true, kUser, kPass},
  };
  const std::string target = "127.0.0.1:" + std::to_string(rel.nginx.Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<peers::TcpTap> tap;
    // The tap stands between downloader and proxy and keeps what the client sent. The direct row
    // has no proxy to tap, and passes port 0 below.
    if (c.kind != ptDirect) tap = std::make_unique<peers::TcpTap>(c.port);
    testutil::TempDir local;
    EventLog ev;
    TVxProxyDownloader d;
    Record(d, ev);
    d.SetRemoteURLPath("https://" + c.host + ":" + std::to_string(rel.nginx.Port()) + "/update/");
    d.SetLocalDir(NoSlash(local));
    // The list takes a backslash path; the file is expected under plugins/ all the same, and its
    // events carry the bare name b.dll.
    d.FileList() = {"a.exe", "plugins\\b.dll"};
    d.SetMaxParallelTransfers(dltest::TransfersAtOnce());
    d.SetProxyData({"127.0.0.1", c.user, c.pass, tap ? tap->Port() : uint16_t{0}, c.kind, c.auth});
    d.SetExtraCAFile(ca.CertFile());
    d.Start();
    // The order is fixed whatever number of transfers was set above: b.dll may not be reported
    // before a.exe is done.
    EXPECT_EQ(ev.Events(), (V{"startfiles", "start:a.exe", "done:a.exe", "start:b.dll", "done:b.dll", "alldone"}))
        << d.LastError();
    EXPECT_EQ(ReadFile(local / "a.exe"), "AAAA");
    EXPECT_EQ(ReadFile(local / "plugins/b.dll").size(), 300000u);
    if (!tap) continue;
    // The proxy carried a TLS hand-shake (a record of type 22), after an
    // HTTP proxy was asked for a tunnel.
    std::string sent;
    // Joined, so that the searches below need not know which recorded piece holds the text.
    for (const auto& bytes : tap->ClientBytes()) sent += bytes;
    EXPECT_TRUE(Contains(sent, "\x16\x03")) << ::testing::PrintToString(sent.substr(0, 64));
    if (c.kind == ptHttp) {
      EXPECT_TRUE(Contains(sent, "CONNECT " + target + " HTTP/1.1")) << sent.substr(0, 300);
    }
    // Compared both ways: the open HTTP proxy must not be sent credentials either. The kind is
    // part of the test because SOCKS rows set auth too, and they have no such header.
    EXPECT_EQ(c.auth && c.kind == ptHttp, Contains(sent, "Proxy-Authorization: Basic "));
  }
  // Squid writes its log in its own time, so the line is waited for. It shows that the tunnel was
  // opened at the proxy itself.
  EXPECT_TRUE(peers::WaitForLogText(squid.AccessLogPath(), "CONNECT " + target));
}

TEST_F(HttpsDownloader, CertificatesNotToTrustFailInPlainWords) {
  struct Case {
    const char* name;
    peers::TlsFiles cert;
    bool extraCA;
    std::string start, reason;  // of the error
    long code = 60;             // libcurl's: the peer's certificate failed verification
  };
  // Apart from the first row the extra CA is loaded, so what fails is the one defect named. The
  // validity offsets count from now: -30 to -1 lies wholly in the past, 2 to 30 wholly ahead. The
  // last row's 35 is libcurl's code for a failed TLS connect, as no certificate was ever seen to
  // verify.
  const Case cases[] = {
      {"unknown authority", ca.Issue("plain"), false, "Certificate not trusted: ", "unable to get local issuer"},
      {"self-signed", peers::TestCA::SelfSigned(pki.Path(), "selfsigned"), true,
       "Certificate not trusted: ", "self-signed certificate"},
      {"expired", ca.Issue("expired", peers::TestCA::LoopbackNames, -30, -1), true,
       "Certificate not trusted: ", "certificate has expired"},
      {"not yet valid", ca.Issue("future", peers::TestCA::LoopbackNames, 2, 30), true,
       "Certificate not trusted: ", "certificate is not yet valid"},
      {"another host", ca.Issue("other", "DNS:update.example"), true,
       "Certificate is for another host: ", "'127.0.0.1'"},
      // No certificate: the server answers in plain http.
      {"no TLS", {}, true, "Secure connection failed: ", "SSL", 35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dltest::Release rel(c.cert);
    rel.Put("a.exe", "AAAA");
    TVxHttpDownloader d;
    if (c.extraCA) d.SetExtraCAFile(ca.CertFile());
    // Written out with https, so that the row whose server speaks plain http is asked for TLS as
    // well.
    const std::string base = "https://127.0.0.1:" + std::to_string(rel.nginx.Port()) + "/";
    const std::string error = Fetch(d, base);
    EXPECT_EQ(d.LastFileFailure().Kind, TFailureKind::Tls);
    EXPECT_EQ(d.LastFileFailure().Subject, base + "update/a.exe");
    EXPECT_EQ(d.LastFileFailure().Code, c.code);
    // rfind from position 0 finds the text at the very start or not at all, which makes this a
    // prefix test.
    EXPECT_EQ(error.rfind(c.start, 0), 0u) << error;
    EXPECT_TRUE(Contains(error, c.reason)) << error;
    EXPECT_TRUE(error.ends_with(" (127.0.0.1)")) << error;
    // Verification must come before the request: a GET in the server's log would mean that the
    // path had been sent to a server not yet verified.
    for (const auto& line : rel.nginx.AccessLogLines()) EXPECT_FALSE(Contains(line, "GET /")) << line;
  }
}

TEST_F(HttpsDownloader, ExtraCAFileIsTakenFromTheApplicationDirectoryOrFailsNamingIt) {
  testutil::TempAppDir app;
  dltest::Release rel(ca.Issue("server"));
  rel.Put("a.exe", "AAAA");
  WriteFile(app / "certs/ca.pem", ReadFile(ca.CertFile()));
  WriteFile(app / "certs/other.pem", "-- no certificate here --\n");
  WriteFile(app / "certs/broken.pem", "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n");
  struct Case {
    std::string setting, error;
    long code = 0;  // of the failure, which is Tls naming the file: errno, or libcurl's for an unusable file
  };
  // The usable settings come first: a CA kept from one of them would let a later, bad setting
  // succeed. The last two rows tell a file without any PEM block from one whose block does not
  // decode; both give libcurl's 77.
  const Case cases[] = {
      {"certs\\ca.pem", ""},
      {"certs/ca.pem", ""},
      {app / "certs/ca.pem", ""},
      {"certs/missing.pem", "CA file \"" + app / "certs/missing.pem" + "\" cannot be read: No such file or directory",
       ENOENT},
      {"certs", "CA file \"" + app / "certs" + "\" cannot be read: Is a directory", EISDIR},
      {"certs/other.pem", "CA file \"" + app / "certs/other.pem" + "\" holds no PEM certificate", 77},
      {"certs/broken.pem",
       "CA file \"" + app / "certs/broken.pem" + "\" cannot be used: error importing CA certificate blob", 77},
  };
  // One downloader: a changed setting is read anew.
  TVxHttpDownloader d;
  for (const Case& c : cases) {
    d.SetExtraCAFile(c.setting);
    EXPECT_EQ(Fetch(d, rel.nginx.BaseURL()), c.error) << c.setting;
    if (c.error.empty()) continue;
    // Putting the directory in front is right because the failing settings are all relative; the
    // absolute one has left the loop body above.
    const std::string file = app / ToURLPath(c.setting);
    // Detail is compared with itself, so it is left open here while kind, file and code are
    // pinned.
    EXPECT_EQ(d.LastFileFailure(), (TFailure{TFailureKind::Tls, file, c.code, d.LastFileFailure().Detail}))
        << c.setting;
  }
  // Plain http never reads it.
  dltest::Release plain;
  plain.Put("a.exe", "AAAA");
  d.SetExtraCAFile("certs/missing.pem");
  EXPECT_EQ(Fetch(d, plain.nginx.BaseURL()), "");
}

TEST_F(HttpsDownloader, ExtraCAIsTrustedBesideTheSystemBundleNeverInstead) {
  // Asked of a new downloader, before any setting: the default bundle must be a file that exists
  // on this machine.
  EXPECT_TRUE(platform::FileExists(TVxHttpDownloader().SystemCAFile()));
  // This test's system bundle holds another authority than the extra file.
  peers::TestCA systemCA(pki.Path(), "system");
  WriteFile(pki / "bundle.pem", ReadFile(systemCA.CertFile()));
  dltest::Release bySystem(systemCA.Issue("by-system")), byExtra(ca.Issue("by-extra"));
  bySystem.Put("a.exe", "AAAA");
  byExtra.Put("a.exe", "AAAA");
  struct Case {
    bool extraCA;
    const dltest::Release* server;
    bool trusted;
  };
  // The third row shows that the extra file does not replace the bundle. The last repeats the
  // second after the extra CA was in use, so on the same downloader its trust must end with the
  // setting.
  const Case cases[] = {
      {false, &bySystem, true}, {false, &byExtra, false}, {true, &bySystem, true},
      {true, &byExtra, true},   {false, &byExtra, false},
  };
  TVxHttpDownloader d;
  d.SetSystemCAFile(pki / "bundle.pem");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    d.SetExtraCAFile(c.extraCA ? ca.CertFile() : "");
    const std::string error = Fetch(d, c.server->nginx.BaseURL());
    if (c.trusted)
      EXPECT_EQ(error, "") << "case " << i;
    else
      EXPECT_EQ(error.rfind("Certificate not trusted: ", 0), 0u) << "case " << i << ": " << error;
  }
}

TEST_F(HttpsDownloader, ProxyTestFetchesAnHttpsPage) {
  dltest::Release rel(ca.Issue("server"));
  rel.Put("a.exe", "AAAA");
  peers::SquidProxy squid(kUser, kPass);
  struct Case {
    uint16_t port;
    bool auth, extraCA;
    TProxyState state;
    std::string error;  // its start
  };
  // User and password are set in all rows, so the second shows that auth alone decides whether
  // they are sent. The third gets through the proxy and fails at the server's certificate, not at
  // the tunnel.
  const Case cases[] = {
      {squid.AuthPort(), true, true, psSuccess, ""},
      {squid.AuthPort(), false, true, psFailure, "HTTP/1.1 407 Proxy Authentication Required"},
      {squid.OpenPort(), false, false, psFailure, "Certificate not trusted: "},
      {squid.OpenPort(), false, true, psSuccess, ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    TVxProxyDownloader d;
    d.SetProxyData({"127.0.0.1", kUser, kPass, c.port, ptHttp, c.auth});
    d.SetExtraCAFile(c.extraCA ? ca.CertFile() : "");
    d.SetProxyTestURL(rel.Base() + "a.exe");
    std::vector<TProxyState> got;
    // Gathered in a list, so that a second report would fail the comparison as well as a wrong
    // one. It is read right after TestProxy returns, so the report must have come by then.
    d.OnTestProxyConnection = [&](TObject*, TProxyState st) { got.push_back(st); };
    d.TestProxy();
    EXPECT_EQ(got, std::vector<TProxyState>{c.state}) << "case " << i;
    EXPECT_EQ(d.LastProxyTestError().rfind(c.error, 0), 0u) << "case " << i << ": " << d.LastProxyTestError();
    // An empty text is a prefix of any error, so the check above proves nothing for the successful
    // rows.
    if (c.error.empty()) {
      EXPECT_EQ(d.LastProxyTestError(), "") << "case " << i;
    }
  }
}

}  // namespace
