// The downloader through real proxies. Each test shows from the proxy's own
// log (and from the bytes a TCP tap saw) that the transfer went through it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "download/DownloadTestUtil.h"
#include "download/uVxDownloader.h"
#include "kivra_config.h"
#include "base/Base64.h"

using dltest::EventLog;
using dltest::LogHas;
using dltest::Record;
using V = std::vector<std::string>;

namespace {

using dltest::Contains;
// squid and microsocks are started with this pair, and Make fills it in by default, so a test that
// names no user logs in with the right credentials.
const char* const kUser = dltest::ProxyUser;
const char* const kPass = dltest::ProxyPassword;
// dante checks its "username" method against system accounts, so a test that logs in with these
// has to call EnsureSystemUser first.
const char* const kSockUser = peers::SocksAccountUser;
const char* const kSockPass = peers::SocksAccountPassword;

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  // The name is kept as a pointer and not copied, so it has to outlive the object; the callers
  // pass literals. The 1 replaces a value that is already set, and the destructor removes the
  // variable instead of putting an earlier value back.
  ScopedEnv(const char* name, const std::string& value) : FName(name) { setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { unsetenv(FName); }

 private:
  const char* FName;
};

// Each test gets its own nginx release and its own event list. Make aims a downloader at that
// release through a given proxy and records into the fixture's events, and the two Expect helpers
// judge that list, so they fit one run of one downloader.
class ProxyDownloader : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDebugLogForTests();
    rel.Put("a.exe", "AAAA");
    // Larger than the tap's 65536-byte buffer, so this body crosses a TcpTap in at least five
    // pieces and shows that a long transfer survives the proxy, not just a single read.
    rel.Put("plugins/b.dll", std::string(300000, 'b'));
  }
  void TearDown() override {
    // The password never reaches a log line, whatever happened.
    for (const auto& line : DbgLineStore().Lines()) {
      EXPECT_FALSE(Contains(line, kPass)) << line;
      EXPECT_FALSE(Contains(line, kSockPass)) << line;
    }
    ResetDebugLogForTests();
  }

  // The user name and password are set even when auth is false. Tests rely on this to show that
  // the auth flag alone decides whether they are used as a login.
  std::unique_ptr<TVxProxyDownloader> Make(TVxProxyType kind, uint16_t port, bool auth, const std::string& user = kUser,
                                           const std::string& pass = kPass) {
    auto d = std::make_unique<TVxProxyDownloader>();
    d->SetRemoteURLPath(rel.Base());
    d->SetLocalDir(rel.LocalDir());
    d->FileList() = {"a.exe", "plugins\\b.dll"};
    d->SetProxyType(kind);
    d->SetProxyHost("127.0.0.1");
    d->SetProxyPort(port);
    d->SetProxyUserName(user);
    d->SetProxyPassword(pass);
    d->SetProxyAuth(auth);
    // The number of simultaneous transfers comes from the test setup, so the expected events and
    // log lines must hold for one transfer as well as for several.
    d->SetMaxParallelTransfers(dltest::TransfersAtOnce());
    // Recording is attached before the caller runs Start, otherwise the leading "startfiles" would
    // be missed.
    Record(*d, events);
    return d;
  }

  // The whole sequence is compared, so order counts: a file's done comes before the next file's
  // start, even with several transfers at once. Events carry the bare file name, so
  // "plugins\\b.dll" in the list appears as "b.dll".
  void ExpectBothFilesArrived() {
    EXPECT_EQ(events.Events(), (V{"startfiles", "start:a.exe", "done:a.exe", "start:b.dll", "done:b.dll", "alldone"}));
    EXPECT_EQ(rel.Local("a.exe"), "AAAA");
    EXPECT_EQ(rel.Local("plugins/b.dll").size(), 300000u);
  }

  // The run ends with the first failure: no event for b.dll and no "alldone". The empty nginx log
  // adds that the file was not fetched around the proxy either.
  void ExpectFirstFileFailed() {
    EXPECT_EQ(events.Events(), (V{"startfiles", "start:a.exe", "failure:a.exe"}));
    EXPECT_TRUE(rel.nginx.AccessLogLines().empty());
  }

  dltest::Release rel;
  EventLog events;
};

// ---- HTTP proxy ---------------------------------------------------------------

TEST_F(ProxyDownloader, HttpProxySendsBasicCredentialsWithEveryRequest) {
  peers::SquidProxy squid(kUser, kPass);
  // The tap stands between downloader and squid, so the downloader is given the tap's port and the
  // raw request bytes can be examined afterwards.
  peers::TcpTap tap(squid.AuthPort());
  // An environment that says "not for 127.0.0.1" must not bypass the proxy.
  ScopedEnv noProxy("no_proxy", "127.0.0.1,localhost");
  auto d = Make(ptHttp, tap.Port(), true);
  d->Start();
  ExpectBothFilesArrived();
  EXPECT_TRUE(LogHas("使用Http代理!"));

  const std::string base = "GET " + rel.Base();
  // squid writes its log on its own time, so the last file's line is awaited before the log is
  // read as a whole.
  ASSERT_TRUE(peers::WaitForLogText(squid.AccessLogPath(), "plugins/b.dll"));
  const std::string log = testutil::ReadFile(squid.AccessLogPath());
  EXPECT_TRUE(Contains(log, rel.Base() + "a.exe")) << log;
  EXPECT_TRUE(Contains(log, " alice ")) << log;
  EXPECT_FALSE(Contains(log, "TCP_DENIED")) << log;  // credentials came first time, no 407 round trip

  const std::string expected = "Proxy-Authorization: Basic " + Base64Encode(std::string(kUser) + ":" + kPass);
  // The bytes of all connections are joined, so the counts below do not depend on whether both
  // requests shared one connection.
  std::string sent;
  for (const auto& c : tap.ClientBytes()) sent += c;
  std::size_t requests = 0, withAuth = 0;
  for (std::size_t p = 0; (p = sent.find("GET http://", p)) != std::string::npos; ++p) ++requests;
  for (std::size_t p = 0; (p = sent.find(expected, p)) != std::string::npos; ++p) ++withAuth;
  EXPECT_EQ(requests, 2u) << sent;
  EXPECT_EQ(withAuth, 2u) << sent;
}

// Make still sets the right user name and password here, so what is shown is that they stay unsent
// while auth is off.
TEST_F(ProxyDownloader, HttpProxyWithoutAuthSendsNoCredentialsAndFailsOn407) {
  peers::SquidProxy squid(kUser, kPass);
  peers::TcpTap tap(squid.AuthPort());
  auto d = Make(ptHttp, tap.Port(), false);
  d->Start();
  ExpectFirstFileFailed();
  EXPECT_TRUE(LogHas("错误：HTTP/1.1 407 Proxy Authentication Required"))
      << ::testing::PrintToString(dltest::LogTexts());
  std::string sent;
  for (const auto& c : tap.ClientBytes()) sent += c;
  // This proves that the request did reach the proxy, without which the missing header in the next
  // check would mean nothing.
  EXPECT_TRUE(Contains(sent, "GET " + rel.Base() + "a.exe")) << sent;
  EXPECT_FALSE(Contains(sent, "Proxy-Authorization")) << sent;
  EXPECT_TRUE(peers::WaitForLogText(squid.AccessLogPath(), "TCP_DENIED/407"));
}

TEST_F(ProxyDownloader, HttpProxyRejectsAWrongPassword) {
  // The proxy knows the right user under another password, while Make sends kPass, so the login is
  // offered and turned down.
  peers::SquidProxy squid(kUser, "other-password");
  auto d = Make(ptHttp, squid.AuthPort(), true);
  d->Start();
  ExpectFirstFileFailed();
  EXPECT_TRUE(LogHas("错误：HTTP/1.1 407 Proxy Authentication Required"));
}

TEST_F(ProxyDownloader, HttpProxyWithoutAuthenticationDemand) {
  peers::SquidProxy squid(kUser, kPass);
  auto d = Make(ptHttp, squid.OpenPort(), false);
  d->Start();
  ExpectBothFilesArrived();
  ASSERT_TRUE(peers::WaitForLogText(squid.AccessLogPath(), "plugins/b.dll"));
  // The squid configuration caches nothing, so a successful fetch is logged as a miss that went on
  // to nginx.
  EXPECT_TRUE(Contains(testutil::ReadFile(squid.AccessLogPath()), "TCP_MISS/200"));
}

// ---- SOCKS 4 and 4A -----------------------------------------------------------------

std::string Socks4Request(uint16_t port, const std::string& ip4, const std::string& userId) {
  // Version 4, command 1 (connect), then the port with its high byte first: port 8080 is 0x1F90
  // and gives the bytes 1F 90.
  std::string r = {4, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
  // The address is four raw bytes, or empty when a caller wants just the start of a request. The
  // user id ends with a zero byte.
  return r + ip4 + userId + std::string(1, '\0');
}

TEST_F(ProxyDownloader, Socks4SendsTheUserNameAsUserId) {
  peers::DanteProxy dante(false);
  peers::TcpTap tap(dante.Port());
  // Auth is off, yet "bob" must appear in the request: plain SOCKS 4 has a user id field but no
  // password.
  auto d = Make(ptSocket4, tap.Port(), false, "bob");
  d->Start();
  ExpectBothFilesArrived();
  EXPECT_TRUE(LogHas("使用Socks4代理"));
  // The client resolved the host itself: the request carries 127.0.0.1.
  auto conns = tap.ClientBytes();
  ASSERT_FALSE(conns.empty());
  // The length 4 is needed because the address contains zero bytes, at which a plain literal would
  // be cut off.
  const std::string req = Socks4Request(rel.nginx.Port(), std::string("\x7f\x00\x00\x01", 4), "bob");
  // Just the beginning is compared, since the HTTP request follows in the same recorded stream.
  EXPECT_EQ(conns[0].substr(0, req.size()), req);
  EXPECT_TRUE(peers::WaitForLogText(dante.LogPath(), "tcp/connect")) << dante.Log();
  EXPECT_TRUE(Contains(dante.Log(), "127.0.0.1." + std::to_string(rel.nginx.Port()))) << dante.Log();
}

TEST_F(ProxyDownloader, Socks4WithAuthIsSocks4A) {
  // This proxy forwards to the given web port and nowhere else, so it needs nginx's port when it
  // is started.
  peers::SshSocksProxy ssh(rel.nginx.Port());
  peers::TcpTap tap(ssh.Port());
  auto d = Make(ptSocket4, tap.Port(), true, "bob");
  // A host name, which a SOCKS 4A proxy resolves itself.
  d->SetRemoteURLPath("http://localhost:" + std::to_string(rel.nginx.Port()) + "/update/");
  d->Start();
  ExpectBothFilesArrived();
  EXPECT_TRUE(LogHas("使用Socks4代理"));
  auto conns = tap.ClientBytes();
  ASSERT_FALSE(conns.empty());
  // 0.0.0.x as the address, then user id and host name.
  const std::string& c = conns[0];
  // An assertion and not an expectation: it ends the test before c[7] is read from a string that
  // is too short.
  ASSERT_GE(c.size(), 8u);
  EXPECT_EQ(c.substr(0, 4), Socks4Request(rel.nginx.Port(), "", "").substr(0, 4));
  EXPECT_EQ(c.substr(4, 3), std::string(3, '\0'));
  // Three zero bytes followed by a non-zero one are the 4A sign that a host name comes after the
  // user id.
  EXPECT_NE(c[7], 0);
  // 14 bytes: "bob" and its zero make 4, "localhost" and its zero make 10.
  EXPECT_EQ(c.substr(8, 14), std::string("bob\0localhost\0", 14));
  EXPECT_TRUE(peers::WaitForLogText(ssh.SshdLogPath(), "target localhost port " + std::to_string(rel.nginx.Port())))
      << ssh.Log();
}

// ---- SOCKS 5 -----------------------------------------------------------------------

TEST_F(ProxyDownloader, Socks5WithoutAuthentication) {
  peers::DanteProxy dante(false);
  peers::TcpTap tap(dante.Port());
  ScopedEnv noProxy("no_proxy", "127.0.0.1,localhost");
  auto d = Make(ptSocket5, tap.Port(), false);
  d->Start();
  ExpectBothFilesArrived();
  EXPECT_TRUE(LogHas("使用Socks5代理"));
  auto conns = tap.ClientBytes();
  ASSERT_FALSE(conns.empty());
  EXPECT_EQ(conns[0].substr(0, 3), std::string("\x05\x01\x00", 3));  // exactly one method: none
  EXPECT_TRUE(peers::WaitForLogText(dante.LogPath(), "tcp/connect")) << dante.Log();
}

TEST_F(ProxyDownloader, Socks5WithUserNameAuthentication) {
  peers::EnsureSystemUser(kSockUser, kSockPass);
  peers::DanteProxy dante(true);
  peers::TcpTap tap(dante.Port());
  auto d = Make(ptSocket5, tap.Port(), true, kSockUser, kSockPass);
  d->Start();
  ExpectBothFilesArrived();
  auto conns = tap.ClientBytes();
  ASSERT_FALSE(conns.empty());
  // The greeting offers user name/password (RFC 1929), then the sub-negotiation follows.
  const std::string& c = conns[0];
  ASSERT_GE(c.size(), 3u);
  // The second byte counts the methods that follow: 05 02 00 02 gives a count of 2 and the methods
  // 00 02. The cast keeps a count above 127 from turning into a negative length.
  const std::string methods = c.substr(2, static_cast<unsigned char>(c[1]));
  EXPECT_TRUE(Contains(methods, "\x02")) << ::testing::PrintToString(methods);
  // Version 1, then name and password, each preceded by its length in one byte.
  const std::string sub = std::string(1, '\x01') + static_cast<char>(std::strlen(kSockUser)) + kSockUser +
                          static_cast<char>(std::strlen(kSockPass)) + kSockPass;
  EXPECT_TRUE(Contains(c, sub));
  EXPECT_TRUE(peers::WaitForLogText(dante.LogPath(), std::string("username%") + kSockUser + "@")) << dante.Log();
}

TEST_F(ProxyDownloader, Socks5RefusedWithoutOrWithWrongCredentials) {
  peers::EnsureSystemUser(kSockUser, kSockPass);
  peers::DanteProxy dante(true);
  // The right credentials are set but auth is off, so the downloader has no acceptable method to
  // offer. The second downloader below does log in, with the right name and a wrong password.
  auto d0 = Make(ptSocket5, dante.Port(), false, kSockUser, kSockPass);
  d0->Start();
  ExpectFirstFileFailed();
  {
    // A list of its own, because the fixture's events already hold the first downloader's run.
    EventLog ev;
    auto d = Make(ptSocket5, dante.Port(), true, kSockUser, kPass);
    Record(*d, ev);
    d->Start();
    EXPECT_EQ(ev.Events(), (V{"startfiles", "start:a.exe", "failure:a.exe"}));
  }
  // Covers both attempts: neither reached nginx.
  EXPECT_TRUE(rel.nginx.AccessLogLines().empty());
  EXPECT_FALSE(Contains(dante.Log(), "tcp/connect [")) << dante.Log();
}

TEST_F(ProxyDownloader, Socks5ThroughMicrosocks) {
  peers::MicroSocksProxy ms(kUser, kPass);
  {
    auto d = Make(ptSocket5, ms.Port(), true);
    d->Start();
    ExpectBothFilesArrived();
    EXPECT_TRUE(peers::WaitForLogText(ms.LogPath(), "connected to 127.0.0.1:" + std::to_string(rel.nginx.Port())))
        << ms.Log();
  }
  EventLog ev;
  auto d = Make(ptSocket5, ms.Port(), false);
  Record(*d, ev);
  d->Start();
  EXPECT_EQ(ev.Events(), (V{"startfiles", "start:a.exe", "failure:a.exe"}));
}

// ---- proxy test ------------------------------------------------------------------------

TEST_F(ProxyDownloader, TestProxyReportsWhetherThePageCameThrough) {
  peers::SquidProxy squid(kUser, kPass);
  TVxProxyDownloader fresh;
  EXPECT_EQ(fresh.ProxyTestURL(), kivra_config::ProxyTestURL);
  // A result of 0 from rfind with start 0 means "begins with".
  EXPECT_EQ(std::string(kivra_config::ProxyTestURL).rfind("http://", 0), 0u);

  struct Case {
    TVxProxyType kind;
    uint16_t port;
    bool auth;
    std::string page;
    // The states the event reports, in order; an empty list means that the event must not be
    // raised at all.
    std::vector<TProxyState> expected;
    std::string host = "127.0.0.1";
  };
  const std::string page = rel.Base() + "a.exe";
  const Case cases[] = {
      {ptDirect, squid.OpenPort(), false, page, {}},
      {ptHttp, squid.OpenPort(), false, page, {psSuccess}},
      {ptHttp, squid.AuthPort(), true, page, {psSuccess}},
      {ptHttp, squid.AuthPort(), false, page, {psFailure}},
      {ptHttp, squid.OpenPort(), false, rel.Base() + "missing", {psFailure}},
      {ptHttp, squid.OpenPort(), false, rel.nginx.BaseURL() + "moved", {psFailure}},
      {ptHttp, peers::FreePort(), false, page, {psFailure}},
      // No proxy host: nothing was tested, even though the page can be had directly.
      {ptHttp, squid.OpenPort(), false, page, {psFailure}, " "},
      {ptSocket5, squid.OpenPort(), false, page, {psFailure}, ""},
      // A kind outside the four connects directly: the page comes without the proxy.
      {static_cast<TVxProxyType>(7), peers::FreePort(), false, page, {psSuccess}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    TVxProxyDownloader d;
    d.SetProxyType(c.kind);
    d.SetProxyHost(c.host);
    d.SetProxyPort(c.port);
    d.SetProxyUserName(kUser);
    d.SetProxyPassword(kPass);
    d.SetProxyAuth(c.auth);
    d.SetProxyTestURL(c.page);
    std::vector<TProxyState> got;
    d.OnTestProxyConnection = [&](TObject* s, TProxyState st) {
      EXPECT_EQ(s, &d);
      got.push_back(st);
    };
    d.TestProxy();
    EXPECT_EQ(got, c.expected) << "case " << i;
  }
  // Nothing is logged about the result; the direct case made no request.
  for (const auto& l : dltest::LogTexts()) EXPECT_TRUE(l == "使用Http代理!" || l == "使用Socks5代理") << l;
  // The "/moved" case is the last one that reaches squid; the later ones use a closed port, a
  // blank host or no proxy. Once its line is there, the earlier ones are there too.
  ASSERT_TRUE(peers::WaitForLogText(squid.AccessLogPath(), "/moved"));
  const auto lines = squid.AccessLogLines();
  // Besides the fetches meant for squid, this would also count a direct case or a blank-host case
  // that went through it by mistake.
  std::size_t throughSquid = 0;
  for (const auto& l : lines)
    if (Contains(l, "/update/a.exe")) ++throughSquid;
  EXPECT_EQ(throughSquid, 3u) << testutil::ReadFile(squid.AccessLogPath());  // 2 fetched + 1 denied
}

TEST_F(ProxyDownloader, TestProxyKeepsWhyTheProxyFailed) {
  peers::SquidProxy squid(kUser, kPass);
  const std::string page = rel.Base() + "a.exe";
  // FreePort keeps the port reserved for this process, so no server of another test process that
  // also uses FreePort appears on it.
  const uint16_t closedPort = peers::FreePort();
  struct Case {
    uint16_t port;
    bool auth;
    std::string host, url;
    TProxyState state;
    // Just the start is compared, as the rest of the message may vary. An empty text is compared
    // exactly, because every string begins with it.
    std::string error;  // the start of LastProxyTestError
    // LastProxyTestFailure; the subject "proxy" stands for "<host>:<port>".
    TFailureKind kind = TFailureKind::None;
    std::string subject = "";
    long code = 0;
  };
  using K = TFailureKind;
  const std::string gopher = "gopher://127.0.0.1:" + std::to_string(rel.nginx.Port()) + "/";
  const Case cases[] = {
      {squid.AuthPort(), false, "127.0.0.1", page, psFailure, "HTTP/1.1 407 Proxy Authentication Required",
       K::ProxyLogin, "proxy", 407},
      {squid.AuthPort(), true, "127.0.0.1", page, psSuccess, ""},
      {closedPort, false, "127.0.0.1", page, psFailure,
       "Failed to connect to 127.0.0.1 port " + std::to_string(closedPort), K::ProxyRefused, "proxy", 7},
      {squid.OpenPort(), false, "127.0.0.1", rel.Base() + "missing", psFailure, "HTTP/1.1 404 Not Found", K::NotFound,
       rel.Base() + "missing", 404},
      {squid.OpenPort(), false, " ", page, psFailure, "No proxy host is set", K::ProxyRefused, "proxy"},
      // Refused before the proxy is asked to fetch anything of that kind.
      {squid.OpenPort(), false, "127.0.0.1", gopher, psFailure, "Unsupported URL scheme in \"gopher://", K::BadAddress,
       gopher, 1},
      {squid.OpenPort(), false, "127.0.0.1", page, psSuccess, ""},
  };
  // One downloader for all: each test replaces what the one before it left.
  TVxProxyDownloader d;
  d.SetProxyType(ptHttp);
  d.SetProxyUserName(kUser);
  d.SetProxyPassword(kPass);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    d.SetProxyHost(c.host);
    d.SetProxyPort(c.port);
    d.SetProxyAuth(c.auth);
    d.SetProxyTestURL(c.url);
    std::vector<TProxyState> got;
    // Starting values that no case expects, so a missing event shows up as a failed comparison and
    // not as a match with leftovers.
    std::string errorAtEvent = "(no event)";
    TFailure failureAtEvent{K::Internal, {}, 0, {}};
    d.OnTestProxyConnection = [&](TObject*, TProxyState st) {
      got.push_back(st);
      // Read inside the handler on purpose: text and failure must already be stored when the event
      // is raised.
      errorAtEvent = d.LastProxyTestError();
      failureAtEvent = d.LastProxyTestFailure();
    };
    d.TestProxy();
    EXPECT_EQ(got, std::vector<TProxyState>{c.state}) << "case " << i;
    EXPECT_EQ(failureAtEvent.Kind, c.kind) << "case " << i << ": " << FailureLogText(failureAtEvent);
    // The placeholder is replaced by this case's own address. The blank host is kept as it is, so
    // " " with port 3128 expects " :3128".
    EXPECT_EQ(failureAtEvent.Subject, c.subject == "proxy" ? c.host + ":" + std::to_string(c.port) : c.subject)
        << "case " << i;
    EXPECT_EQ(failureAtEvent.Code, c.code) << "case " << i;
    if (c.error.empty())
      EXPECT_EQ(errorAtEvent, "") << "case " << i;
    else
      EXPECT_EQ(errorAtEvent.rfind(c.error, 0), 0u) << "case " << i << ": " << errorAtEvent;
  }
  // Nothing is logged about the result.
  for (const auto& l : dltest::LogTexts()) EXPECT_EQ(l, "使用Http代理!");
  for (const auto& l : squid.AccessLogLines()) EXPECT_FALSE(Contains(l, "gopher")) << l;
}

// A second address can be tried through the same proxy (the update server's
// manifest beside the public page): its outcome comes back as a value, and
// neither the event nor the result of the proxy test is touched.
TEST_F(ProxyDownloader, TestProxyUrlTellsWhetherTheProxyReachesAnotherAddress) {
  peers::SquidProxy squid(kUser, kPass);
  rel.Put("KivraUpdate.ini", "[Version]\r\nVer=1\r\n");
  TVxProxyDownloader d;
  d.SetProxyType(ptHttp);
  d.SetProxyHost("127.0.0.1");
  d.SetProxyPort(squid.AuthPort());
  d.SetProxyUserName(kUser);
  d.SetProxyPassword(kPass);
  d.SetProxyAuth(true);
  // A page that does not exist leaves a failure behind, so a later TestProxyUrl that overwrote the
  // stored result would be noticed.
  d.SetProxyTestURL(rel.Base() + "missing");
  int raised = 0;
  d.OnTestProxyConnection = [&](TObject*, TProxyState) { ++raised; };
  d.TestProxy();
  ASSERT_EQ(raised, 1);
  const TFailure publicPage = d.LastProxyTestFailure();
  EXPECT_EQ(publicPage.Kind, TFailureKind::NotFound);

  EXPECT_FALSE(d.TestProxyUrl(rel.Base() + "KivraUpdate.ini").Failed());
  // Login is still on at this point, so squid accepts the request and then has to report the
  // unreachable server itself.
  const std::string closed = "http://127.0.0.1:" + std::to_string(peers::FreePort()) + "/KivraUpdate.ini";
  // squid answers for a server it cannot reach: a status, not a refused proxy.
  EXPECT_EQ(d.TestProxyUrl(closed).Kind, TFailureKind::HttpStatus);
  d.SetProxyAuth(false);
  const TFailure login = d.TestProxyUrl(rel.Base() + "KivraUpdate.ini");
  EXPECT_EQ(login, (TFailure{TFailureKind::ProxyLogin, "127.0.0.1:" + std::to_string(squid.AuthPort()), 407,
                             "HTTP/1.1 407 Proxy Authentication Required"}));
  // Three more addresses were tried since the first test, one successfully and two not; the count
  // and the stored failure must still be those of that test.
  EXPECT_EQ(raised, 1);
  EXPECT_EQ(d.LastProxyTestFailure(), publicPage);
  EXPECT_EQ(d.LastProxyTestError(), "HTTP/1.1 404 Not Found");
  ASSERT_TRUE(peers::WaitForLogText(squid.AccessLogPath(), "TCP_DENIED/407"));
  EXPECT_TRUE(Contains(testutil::ReadFile(squid.AccessLogPath()), "/update/KivraUpdate.ini")) << squid.Logs();
}

}  // namespace
