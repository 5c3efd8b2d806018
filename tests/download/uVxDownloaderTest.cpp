/*
 * Runs TVxProxyDownloader against real local peers: nginx with a release directory, scripted raw
 * HTTP servers, and HTTP and SOCKS proxies. A typical test puts files on the server, has Make
 * build a downloader whose events are recorded, calls Start and then compares the order of events,
 * the local files, the debug log and the requests the server saw. Start returns when the list has
 * ended, so tests that stop a transfer run it on a second thread through StopDuringTransfer. The
 * debug log is shared by the process: the fixture clears it around each test, and loops that look
 * for a row's own message clear it again. nginx may write its access log after the client is done,
 * so tests wait for the lines before reading the paths.
 */
#include "download/uVxDownloader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "base/Sha256.h"
#include "base/SysUtils.h"
#include "download/DownloadTestUtil.h"
#include "kivra_config.h"
#include "platform/Paths.h"

using dltest::EventLog;
using dltest::LogHas;
using dltest::Record;
using testutil::ReadFile;
using testutil::WriteFile;
using V = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// Googletest builds a new fixture object for each test, so the release directory, its server and
// the recorded events start fresh. The downloaders are locals of the tests and are gone before the
// `events` their handlers write to.
class Downloader : public ::testing::Test {
 protected:
  void SetUp() override { ResetDebugLogForTests(); }
  void TearDown() override { ResetDebugLogForTests(); }

  // A downloader for the release directory with its events recorded.
  std::unique_ptr<TVxProxyDownloader> Make(const V& files) {
    // The number of simultaneous transfers comes from the test setup, so expectations have to hold
    // both for one file at a time and for several. A test that needs a separate record calls
    // Record again with its own EventLog before Start.
    auto d = std::make_unique<TVxProxyDownloader>();
    d->SetRemoteURLPath(rel.Base());
    d->SetLocalDir(rel.LocalDir());
    d->FileList() = files;
    d->SetMaxParallelTransfers(dltest::TransfersAtOnce());
    Record(*d, events);
    return d;
  }

  dltest::Release rel;
  EventLog events;
};

TEST_F(Downloader, EmptyListRaisesStartAndAllDoneOnly) {
  // A list without files is still a complete run: it opens with "startfiles" and ends with
  // "alldone", and the server gets no request.
  auto d = Make({});
  d->Start();
  EXPECT_EQ(events.Events(), (V{"startfiles", "alldone"}));
  EXPECT_TRUE(LogHas("不通过代理服务器下载升级文件！"));
  EXPECT_TRUE(rel.nginx.AccessLogLines().empty());
}

TEST_F(Downloader, ListStopsAtTheFirstFailure) {
  rel.Put("a.exe", "AAAA");
  rel.Put("c.dat", "CCCC");  // b.dll is missing: 404
  // c.dat exists on the server, but it stands behind the failing b.dll. With several transfers at
  // once its request may already be out, yet neither an event nor a local file of it may appear.
  auto d = Make({"a.exe", "b.dll", "c.dat"});
  d->Start();
  EXPECT_EQ(events.Events(), (V{"startfiles", "start:a.exe", "done:a.exe", "start:b.dll", "failure:b.dll"}));
  EXPECT_EQ(rel.Local("a.exe"), "AAAA");
  EXPECT_TRUE(LogHas("错误：HTTP/1.1 404 Not Found")) << ::testing::PrintToString(dltest::LogTexts());
  rel.nginx.WaitAccessLogLines(2);
  dltest::ExpectRequested(rel.nginx.RequestedPaths(), {"/update/a.exe", "/update/b.dll", "/update/c.dat"}, 1);
  // The error page never lands in the target file.
  EXPECT_EQ(dltest::DirNames(rel.LocalDir()), (V{"a.exe"}));
}

TEST_F(Downloader, SubdirectoriesAndExactURL) {
  rel.Put("plugins/x.dll", "XDLL");
  rel.Put("aAb+c;d.txt", "odd");  // nginx decodes the %41 it receives
  auto d = Make({"plugins\\x.dll", "a%41b+c;d.txt"});
  std::vector<std::string> urls, tasks;
  // Takes the place of the recorder's handler, so `events` gets no "done" here. URL() and
  // TaskName() are read inside the handler, while they still describe the file just finished.
  d->OnDownloadDone = [&](TObject* s) {
    EXPECT_EQ(s, d.get());
    urls.push_back(d->URL());
    tasks.push_back(d->TaskName());
  };
  d->Start();
  EXPECT_EQ(urls, (V{rel.Base() + "plugins/x.dll", rel.Base() + "a%41b+c;d.txt"}));
  // The task name is the last segment of the listed name, so "plugins\\x.dll" gives "x.dll" while
  // the URL keeps the whole path.
  EXPECT_EQ(tasks, (V{"x.dll", "a%41b+c;d.txt"}));
  EXPECT_EQ(rel.Local("plugins/x.dll"), "XDLL");
  // The local file keeps the name as listed, "%41" included, although the server's file is called
  // "aAb+c;d.txt".
  EXPECT_EQ(rel.Local("a%41b+c;d.txt"), "odd");
  rel.nginx.WaitAccessLogLines(2);
  // Sent as written: a '%' is not encoded again.
  EXPECT_EQ(rel.nginx.RequestedPaths(), (V{"/update/plugins/x.dll", "/update/a%41b+c;d.txt"}));
}

TEST_F(Downloader, BlanksAndHashesInNamesAreSentEncoded) {
  rel.Put("Read me #1.txt", "readme");
  auto d = Make({"Read me #1.txt"});
  d->Start();
  EXPECT_EQ(events.Events(), (V{"startfiles", "start:Read me #1.txt", "done:Read me #1.txt", "alldone"}));
  EXPECT_EQ(rel.Local("Read me #1.txt"), "readme");
  rel.nginx.WaitAccessLogLines(1);
  // A blank becomes %20 and '#' becomes %23. Sent bare, the '#' would begin a URL fragment and the
  // server would not see the rest of the name. Events and the local file keep the plain name.
  EXPECT_EQ(rel.nginx.RequestedPaths(), (V{"/update/Read%20me%20%231.txt"}));
}

TEST_F(Downloader, BackslashesInTheBaseURLBecomeSlashes) {
  rel.Put("sub/f.txt", "F");
  auto d = Make({"f.txt"});
  // The trailing back slash matters too: converted, it is the separator between "sub" and "f.txt".
  d->SetRemoteURLPath(rel.nginx.BaseURL() + "update\\sub\\");
  d->Start();
  EXPECT_EQ(rel.Local("f.txt"), "F");
  EXPECT_EQ(rel.nginx.WaitAccessLogLines(1).size(), 1u);
  EXPECT_EQ(rel.nginx.RequestedPaths(), (V{"/update/sub/f.txt"}));
}

TEST_F(Downloader, LongerOldFileHoldsExactlyTheNewBody) {
  rel.Put("f.bin", "new");
  // The old copy has 100000 bytes and the new body 3, so overwriting in place without cutting the
  // file would leave 99997 old bytes behind.
  WriteFile(rel.local / "f.bin", std::string(100000, 'o'));
  auto d = Make({"f.bin"});
  d->Start();
  EXPECT_EQ(rel.Local("f.bin"), "new");
  EXPECT_EQ(events.Events().back(), "alldone");
}

TEST_F(Downloader, UncreatableTargetFailsBeforeStart) {
  rel.Put("a.txt", "A");
  rel.Put("b.txt", "B");
  fs::create_directories(rel.local / "a.txt");  // a directory where the file belongs
  auto d = Make({"a.txt", "b.txt"});
  d->Start();
  // There is no "start:a.txt": the target is prepared before the transfer is announced, which is
  // why the access log stays empty as well. b.txt is not tried after the failure.
  EXPECT_EQ(events.Events(), (V{"startfiles", "failure:a.txt"}));
  EXPECT_TRUE(dltest::LogMentions("错误：Cannot create file")) << ::testing::PrintToString(dltest::LogTexts());
  EXPECT_TRUE(dltest::LogMentions("/a.txt\": Is a directory")) << ::testing::PrintToString(dltest::LogTexts());
  EXPECT_TRUE(rel.nginx.AccessLogLines().empty());

  // A file where a directory belongs fails the same way.
  EventLog ev2;
  // "plugins" is now a regular file, so the directory of the same name cannot be made. The log is
  // not cleared in between; the two parts are told apart by "Cannot create file" and "Cannot
  // create directory".
  WriteFile(rel.local / "plugins", "a file");
  rel.Put("plugins/x.dll", "X");
  auto d2 = Make({"plugins\\x.dll"});
  Record(*d2, ev2);
  d2->Start();
  EXPECT_EQ(ev2.Events(), (V{"startfiles", "failure:x.dll"}));
  // The reason is that of the failed creation, not a leftover error number.
  EXPECT_TRUE(dltest::LogMentions("错误：Cannot create directory \"" + rel.LocalDir() + "/plugins/\": Not a directory"))
      << ::testing::PrintToString(dltest::LogTexts());
}

TEST_F(Downloader, NamesReachingOutsideTheTargetAreRefused) {
  rel.Put("x.txt", "X");
  // The names climb with "..", start at the root, carry a drive letter or are empty. Each must be
  // refused before a request goes out, although x.txt itself is on the server.
  for (const char* name : {"..\\x.txt", "/etc/x.txt", "a/../../x.txt", "c:x.txt", ""}) {
    EventLog ev;
    auto d = Make({name});
    Record(*d, ev);
    d->Start();
    EXPECT_EQ(ev.Events().size(), 2u) << name;
    // rfind with position 0 is a test for the prefix. The task name after it differs from row to
    // row and is left open; the count of two rules out a "start" event.
    EXPECT_EQ(ev.Events().back().rfind("failure:", 0), 0u) << name;
  }
  EXPECT_TRUE(rel.nginx.AccessLogLines().empty());
  EXPECT_FALSE(fs::exists(rel.local.Path() + "../x.txt"));
}

TEST_F(Downloader, NothingIsWrittenThroughASymbolicLink) {
  rel.Put("KivraUpdate.ini", "[Version]\r\nVer=2\r\n");
  rel.Put("plugins/x.dll", "XDLL");
  rel.Put("a/b/c/y.dll", "YDLL");
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> links;  // under the application directory -> under `outside`
    std::string name;
    std::string link;  // the link that fails the file, under the application directory; "" when it is done
  };
  // Two kinds of link are covered. A link standing for a directory on the way to the file fails
  // the download, whether its target exists or not. A link under the file's own name is replaced
  // by the new file.
  const Case cases[] = {
      {"staging directory", {{"~Update", "dir"}}, "KivraUpdate.ini", "~Update"},
      {"staging directory, dangling", {{"~Update", "none"}}, "KivraUpdate.ini", "~Update"},
      {"sub-directory", {{"~Update/plugins", "dir"}}, "plugins\\x.dll", "~Update/plugins"},
      {"deeper sub-directory", {{"~Update/a/b", "dir"}}, "a\\b\\c\\y.dll", "~Update/a/b"},
      // A link under the file's own name is replaced: its target stays.
      {"the file", {{"~Update/KivraUpdate.ini", "dir/victim"}}, "KivraUpdate.ini", ""},
      {"the file, dangling", {{"~Update/KivraUpdate.ini", "none"}}, "KivraUpdate.ini", ""},
  };
  for (const Case& c : cases) {
    ResetDebugLogForTests();
    testutil::TempDir app, outside;
    WriteFile(outside / "dir/victim", "precious");
    fs::create_directories(app / "~Update");
    for (const auto& [at, to] : c.links) {
      // create_symlink fails when the name is taken, so the empty ~Update made above goes first
      // when the link is to stand in its place. For the deeper rows nothing is there to remove,
      // and the next line makes the missing parents, such as ~Update/a for ~Update/a/b.
      fs::remove(app / at);
      fs::create_directories(fs::path(app / at).parent_path());
      fs::create_symlink(outside / to, app / at);
    }
    EventLog ev;
    auto d = Make({c.name});
    Record(*d, ev);
    const std::string staging = app / "~Update";
    d->SetLocalDir(staging);
    d->Start();
    // Listing `outside` also covers the dangling links: a write through one of them would create
    // "none" beside "dir".
    EXPECT_EQ(dltest::DirNames(outside.Path()), (V{"dir"})) << c.what;
    EXPECT_EQ(dltest::DirNames(outside / "dir"), (V{"victim"})) << c.what;
    EXPECT_EQ(ReadFile(outside / "dir/victim"), "precious") << c.what;
    const std::string task = platform::ExtractFileName(ToURLPath(c.name));
    if (c.link.empty()) {
      EXPECT_EQ(ev.Events(), (V{"startfiles", "start:" + task, "done:" + task, "alldone"})) << c.what;
      // The name must now be a regular file. Reading the content alone would not show this,
      // because reads follow a link.
      EXPECT_FALSE(fs::is_symlink(app / ("~Update/" + ToURLPath(c.name)))) << c.what;
      EXPECT_EQ(ReadFile(app / ("~Update/" + ToURLPath(c.name))), "[Version]\r\nVer=2\r\n") << c.what;
      continue;
    }
    EXPECT_EQ(ev.Events(), (V{"startfiles", "failure:" + task})) << c.what;
    // The message names two paths: the directory the file needs and the link met on the way. For
    // "a\\b\\c\\y.dll" these are ~Update/a/b/c/ and ~Update/a/b.
    const std::string dir = platform::ExtractFilePath(staging + "/" + ToURLPath(c.name));
    EXPECT_TRUE(LogHas("错误：Cannot create directory \"" + dir + "\": \"" + (app / c.link) + "\" is a symbolic link"))
        << c.what << ::testing::PrintToString(dltest::LogTexts());
  }

  // Only the staging directory's parent may be reached through a link.
  ResetDebugLogForTests();
  // Here "via" is a link to `real`, and ~Update is made new below it, so the file arrives in
  // real/~Update. The rule thus begins at the staging directory itself and leaves the path above
  // it alone.
  testutil::TempDir real, app;
  fs::create_symlink(real.Path(), app / "via");
  EventLog ev;
  auto d = Make({"plugins\\x.dll"});
  Record(*d, ev);
  d->SetLocalDir(app / "via/~Update");
  d->Start();
  EXPECT_EQ(ev.Events(), (V{"startfiles", "start:x.dll", "done:x.dll", "alldone"}));
  EXPECT_EQ(ReadFile(real / "~Update/plugins/x.dll"), "XDLL");
  rel.nginx.WaitAccessLogLines(3);
  // Three requests in all: one for each of the two rows whose link was replaced and one for the
  // run through "via". The four rows refused for a link stopped before the server was asked.
  EXPECT_EQ(rel.nginx.RequestedPaths(),
            (V{"/update/KivraUpdate.ini", "/update/KivraUpdate.ini", "/update/plugins/x.dll"}));
}

TEST_F(Downloader, AcceptFileJudgesTheWholeFileBeforeItReplacesTheEarlierOne) {
  rel.Put("a.txt", "new A");
  rel.Put("sub/b.txt", "new B");
  WriteFile(rel.local / "a.txt", "old A");
  WriteFile(rel.local / "sub/b.txt", "old B");
  auto d = Make({"a.txt", "sub\\b.txt"});
  V seen;
  // The callback gets the name as listed, with its back slash, and the path of the complete
  // temporary file. An empty result accepts the file; any other text refuses it and becomes the
  // message of the failure.
  d->SetAcceptFile([&](const std::string& name, const std::string& temp) -> std::string {
    const std::string final = rel.local / ToURLPath(name);
    // Reading both files at this moment proves the order: the new body is complete under its
    // temporary name while the final name still holds the old content.
    seen.push_back(name + ": " + ReadFile(temp) + " over " + ReadFile(final));
    EXPECT_EQ(platform::ExtractFilePath(temp), platform::ExtractFilePath(final)) << "beside the file";
    return name == "a.txt" ? "" : "b is refused";
  });
  d->Start();
  // "start:b.txt" comes before the refusal because the callback runs after the transfer. "done" is
  // raised for accepted files, so b.txt gets "failure" instead.
  EXPECT_EQ(events.Events(), (V{"startfiles", "start:a.txt", "done:a.txt", "start:b.txt", "failure:b.txt"}));
  EXPECT_EQ(seen, (V{"a.txt: new A over old A", "sub\\b.txt: new B over old B"}));
  EXPECT_TRUE(LogHas("错误：b is refused")) << ::testing::PrintToString(dltest::LogTexts());
  EXPECT_EQ(rel.Local("a.txt"), "new A");
  EXPECT_EQ(rel.Local("sub/b.txt"), "old B");
  // After a refusal the temporary file is gone too; the kept b.txt is alone in its directory.
  EXPECT_EQ(dltest::DirNames(rel.local / "sub"), (V{"b.txt"}));
}

TEST_F(Downloader, RedirectIsAFailureAndIsNotFollowed) {
  WriteFile(rel.www / "hello.txt", "hello");
  auto d = Make({"moved"});
  d->SetRemoteURLPath(rel.nginx.BaseURL());
  d->Start();
  // Unlike a target that cannot be created, a refused status comes after "start", since the server
  // has to be asked first.
  EXPECT_EQ(events.Events(), (V{"startfiles", "start:moved", "failure:moved"}));
  EXPECT_TRUE(LogHas("错误：HTTP/1.1 302 Moved Temporarily")) << ::testing::PrintToString(dltest::LogTexts());
  rel.nginx.WaitAccessLogLines(1);
  // A single path in the server's list shows that no second request went to the redirect's
  // destination.
  EXPECT_EQ(rel.nginx.RequestedPaths(), (V{"/moved"}));
}

TEST_F(Downloader, ConsecutiveFilesReuseOneConnection) {
  V files;
  for (int i = 0; i < 5; ++i) {
    files.push_back("f" + std::to_string(i));
    // Every file has its own size, 1000 to 1004 bytes, so bodies swapped between files would show
    // in the size check at the end.
    rel.Put(files.back(), std::string(1000 + i, 'x'));
  }
  auto d = Make(files);
  d->Start();
  auto lines = rel.nginx.WaitAccessLogLines(5);
  ASSERT_EQ(lines.size(), 5u);
  // "<addr> <connection> <requests on it> ..."
  const auto connOf = [](const std::string& l) { return l.substr(0, l.find(' ', 10)); };
  // One connection when the files come one at a time; with several at once
  // (HTTP/1.1: no multiplexing) at most one per transfer.
  std::set<std::string> conns;
  for (const auto& l : lines) conns.insert(connOf(l));
  EXPECT_LE(conns.size(), static_cast<std::size_t>(dltest::TransfersAtOnce())) << ::testing::PrintToString(lines);
  // All done closes the connection: a second run opens a new one.
  d->Start();
  lines = rel.nginx.WaitAccessLogLines(10);
  ASSERT_EQ(lines.size(), 10u);
  // nginx numbers its connections serially, so a number from the first run turning up here would
  // mean that its connection was kept open.
  for (std::size_t i = 5; i < 10; ++i) EXPECT_EQ(conns.count(connOf(lines[i])), 0u) << lines[i];
  // The digit in the name gives the expected size back: "f3" must hold 1003 bytes.
  for (const auto& f : files) EXPECT_EQ(rel.Local(f).size(), 1000u + (f[1] - '0'));
}

TEST_F(Downloader, FailedFileLeavesTheEarlierCopyAndNoPart) {
  rel.Put("new.txt", "new");
  // Announces 1000 bytes, sends 500 and closes, so the client can tell that the body is
  // incomplete.
  peers::RawHttpServer dropping("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", std::string(500, 'h'),
                                peers::RawHttpServer::kDrop);
  struct Case {
    std::string what;
    std::string base, name;
    std::string error;  // the log's text after "错误："
    // LastFileFailure: the subject is the file's URL.
    TFailureKind kind;
    long code;
  };
  const Case cases[] = {
      {"404", rel.Base(), "missing.txt", "HTTP/1.1 404 Not Found", TFailureKind::NotFound, 404},
      {"302", rel.nginx.BaseURL(), "moved", "HTTP/1.1 302 Moved Temporarily", TFailureKind::HttpStatus, 302},
      {"connection dropped mid-body", dropping.BaseURL(), "cut.bin", "", TFailureKind::ConnectionDropped, 18},
      {"past its size limit", rel.Base(), "new.txt", "File too large: \"new.txt\" is longer than the limit of 2 bytes",
       TFailureKind::TooLarge, 0},
  };
  for (const Case& c : cases) {
    // Each fault runs twice: with an earlier copy, which must survive unchanged, and without one,
    // where the directory must end up empty.
    for (const bool earlier : {true, false}) {
      ResetDebugLogForTests();
      testutil::TempDir local;
      if (earlier) WriteFile(local / c.name, "earlier");
      EventLog ev;
      // new.txt stands second to show that the list ends at the fault. In the size limit row it is
      // the failing file itself, 3 bytes against a limit of 2.
      auto d = Make({c.name, "new.txt"});
      Record(*d, ev);
      d->SetRemoteURLPath(c.base);
      d->SetLocalDir(local.Path());
      // Only where it is the fault: the dropped body must break off, not pass the limit.
      d->SetMaxFileSize(c.kind == TFailureKind::TooLarge ? 2 : 0);
      d->Start();
      EXPECT_EQ(ev.Events(), (V{"startfiles", "start:" + c.name, "failure:" + c.name})) << c.what;
      EXPECT_EQ(d->LastFileFailure().Kind, c.kind) << c.what << ": " << FailureLogText(d->LastFileFailure());
      EXPECT_EQ(d->LastFileFailure().Subject, c.base + c.name) << c.what;
      EXPECT_EQ(d->LastFileFailure().Code, c.code) << c.what;
      // The dropped connection has no expected text in the table; its kind and code are compared
      // instead.
      if (!c.error.empty()) {
        EXPECT_TRUE(LogHas("错误：" + c.error)) << c.what << ::testing::PrintToString(dltest::LogTexts());
      }
      EXPECT_EQ(dltest::DirNames(local.Path()), earlier ? V{c.name} : V{}) << c.what;
      if (earlier) {
        EXPECT_EQ(ReadFile(local / c.name), "earlier") << c.what;
      }
    }
  }
  // With several files at once, new.txt's transfer may have reached the
  // server before cut.bin failed (or only its connection did).
  V cut = dropping.RequestLines();
  if (dltest::TransfersAtOnce() > 1)
    cut.erase(std::remove_if(cut.begin(), cut.end(),
                             [](const std::string& l) { return l.empty() || l == "GET /new.txt HTTP/1.1"; }),
              cut.end());
  // Two requests for cut.bin, one for each value of `earlier`: a broken transfer is not repeated
  // within a run.
  EXPECT_EQ(cut, (V{"GET /cut.bin HTTP/1.1", "GET /cut.bin HTTP/1.1"}));
}

// Every failure is also a value made where it happened: its kind, what it
// concerns (the URL, the proxy as "host:port", the file or directory) and
// the code (libcurl's, the HTTP status or the errno), against real servers.
TEST_F(Downloader, FailuresTellTheirKindSubjectAndCode) {
  rel.Put("a.exe", "AAAA");
  rel.Put("plugins/x.dll", "XDLL");
  rel.Put("big.bin", std::string(256 * 1024, 'b'));
  peers::SquidProxy squid(dltest::ProxyUser, dltest::ProxyPassword);
  peers::EnsureSystemUser(peers::SocksAccountUser, peers::SocksAccountPassword);
  peers::DanteProxy dante(true);  // SOCKS 5 with a user name only
  // A port without a listener, used once as the server and once as the proxy. The kind tells the
  // two apart: ConnectionRefused with the URL as subject, ProxyRefused with "host:port".
  const uint16_t closed = peers::FreePort();
  const std::string at = "127.0.0.1:";
  // A label longer than DNS allows: the resolver refuses it without a query.
  const std::string unknownHost = std::string(64, 'x') + ".invalid";
  // A file where the staging directory needs a directory.
  testutil::TempDir blocked;
  WriteFile(blocked / "plugins", "a file");
  // A full file system (a small tmpfs), where the test may mount one.
  testutil::TempDir tiny;
  const bool root = geteuid() == 0;
  // The 256 KiB of big.bin cannot fit into this 64 KiB file system. Without root the mount is not
  // attempted and `mounted` is false.
  const bool mounted = root && peers::RunProgram({peers::RequireProgram("mount"), "-t", "tmpfs", "-o", "size=64k",
                                                  "tmpfs", tiny.Path()}) == 0;
  // Unmounts when the test ends, also when it ends early. It is declared after `tiny` and so
  // destroyed before it: the mount is gone by the time the temporary directory cleans up.
  struct TUnmount {
    bool mounted;
    std::string dir;
    ~TUnmount() {
      if (mounted) {
        EXPECT_EQ(peers::RunProgram({peers::RequireProgram("umount"), dir}), 0);
      }
    }
  } unmount{mounted, tiny.Path()};

  const auto http = [](uint16_t port, bool auth, const std::string& pass) {
    return TProxyData{"127.0.0.1", dltest::ProxyUser, pass, port, ptHttp, auth};
  };
  // The SOCKS rows log in with the system account created above, the HTTP rows with the user known
  // to Squid. `auth` decides whether the login is used, so a row can leave the user name filled in
  // and still send none.
  const auto socks = [](TVxProxyType kind, uint16_t port, bool auth, const std::string& pass) {
    return TProxyData{"127.0.0.1", peers::SocksAccountUser, pass, port, kind, auth};
  };
  struct Case {
    std::string what;
    std::string base;  // of the URL
    std::string file;
    TProxyData proxy;
    TVxFileCheck check;
    // Ends with a slash, as in blocked / "", so that `subject` can be written as a path below it.
    // Empty keeps the directory set by Make.
    std::string localDir;
    TFailureKind kind;
    std::string subject;
    long code;
  };
  // A well-formed digest of other content, so the row fails on the comparison and not on the
  // format.
  const std::string wrongDigest = Sha256Hex("other");
  // Code 0 marks failures found by the downloader's own comparison with the manifest, where
  // neither libcurl, the HTTP status nor the system gave a number. The size row lists 5 bytes for
  // a.exe, which has 4. The proxy rows keep a working release URL, so the fault can lie with the
  // proxy alone.
  const Case cases[] = {
      {"nothing listens",
       "http://" + at + std::to_string(closed) + "/",
       "a.exe",
       {},
       {},
       "",
       TFailureKind::ConnectionRefused,
       "http://" + at + std::to_string(closed) + "/a.exe",
       7},
      {"unknown host",
       "http://" + unknownHost + "/",
       "a.exe",
       {},
       {},
       "",
       TFailureKind::NameResolution,
       "http://" + unknownHost + "/a.exe",
       6},
      {"HTTP proxy wants a login",
       rel.Base(),
       "a.exe",
       http(squid.AuthPort(), false, ""),
       {},
       "",
       TFailureKind::ProxyLogin,
       at + std::to_string(squid.AuthPort()),
       407},
      {"HTTP proxy refuses the password",
       rel.Base(),
       "a.exe",
       http(squid.AuthPort(), true, "wrong-pw"),
       {},
       "",
       TFailureKind::ProxyLogin,
       at + std::to_string(squid.AuthPort()),
       407},
      {"nothing listens at the proxy",
       rel.Base(),
       "a.exe",
       http(closed, false, ""),
       {},
       "",
       TFailureKind::ProxyRefused,
       at + std::to_string(closed),
       7},
      {"unknown proxy host",
       rel.Base(),
       "a.exe",
       {unknownHost, "", "", 3128, ptHttp, false},
       {},
       "",
       TFailureKind::NameResolution,
       unknownHost + ":3128",
       5},
      {"SOCKS 4 refused",
       rel.Base(),
       "a.exe",
       socks(ptSocket4, dante.Port(), false, ""),
       {},
       "",
       TFailureKind::ProxyRefused,
       at + std::to_string(dante.Port()),
       97},
      {"SOCKS 5 wants a login",
       rel.Base(),
       "a.exe",
       socks(ptSocket5, dante.Port(), false, ""),
       {},
       "",
       TFailureKind::ProxyLogin,
       at + std::to_string(dante.Port()),
       97},
      {"SOCKS 5 refuses the password",
       rel.Base(),
       "a.exe",
       socks(ptSocket5, dante.Port(), true, "wrong-pw"),
       {},
       "",
       TFailureKind::ProxyLogin,
       at + std::to_string(dante.Port()),
       97},
      {"digest mismatch",
       rel.Base(),
       "plugins\\x.dll",
       {},
       {wrongDigest, ""},
       "",
       TFailureKind::HashMismatch,
       "plugins\\x.dll",
       0},
      {"size announced other than listed",
       rel.Base(),
       "a.exe",
       {},
       {"", "5"},
       "",
       TFailureKind::HashMismatch,
       "a.exe",
       0},
      {"a file where a directory belongs",
       rel.Base(),
       "plugins\\x.dll",
       {},
       {},
       blocked / "",
       TFailureKind::WriteFailed,
       blocked / "plugins/",
       ENOTDIR},
      {"full file system", rel.Base(), "big.bin", {}, {}, tiny / "", TFailureKind::DiskFull, tiny / "big.bin", ENOSPC},
  };
  for (const Case& c : cases) {
    // Leaves out just this row when the small file system is not there; the others need no mount.
    if (c.kind == TFailureKind::DiskFull && !mounted) {
      std::cout << "[ SKIPPED  ] row \"" << c.what << "\": mounting a small tmpfs needs root (or mount failed)\n";
      continue;
    }
    ResetDebugLogForTests();
    EventLog ev;
    auto d = Make({c.file});
    Record(*d, ev);
    d->SetRemoteURLPath(c.base);
    d->SetProxyData(c.proxy);
    d->FileChecks() = {c.check};
    // Drops the closing slash of the table's path before it is set.
    if (!c.localDir.empty()) d->SetLocalDir(c.localDir.substr(0, c.localDir.size() - 1));
    d->Start();
    const TFailure f = d->LastFileFailure();
    // Just the last event is compared, because rows that fail while preparing the target have no
    // "start" while the others do.
    EXPECT_EQ(ev.Events().back(), "failure:" + d->TaskName()) << c.what;
    EXPECT_EQ(f.Kind, c.kind) << c.what << ": " << FailureLogText(f);
    EXPECT_EQ(f.Subject, c.subject) << c.what;
    EXPECT_EQ(f.Code, c.code) << c.what;
    EXPECT_FALSE(f.Detail.empty()) << c.what;
    // The log keeps its words: the message of the failure.
    EXPECT_TRUE(LogHas("错误：" + d->LastError())) << c.what;
  }
}

// Each request names the program, its version and the system, as nginx
// logs it.
TEST_F(Downloader, RequestsNameTheProgramItsVersionAndTheSystem) {
  testutil::TempDir logs;
  rel.Put("a.exe", "A");
  // A second nginx over the same files, with the "combined" log format, which puts the client's
  // agent text in quotes. Its base needs "update/" added because it serves the root above the
  // release directory.
  peers::NginxServer logging(rel.www.Path(), "access_log " + logs.Path() + "agents.log combined;");
  auto d = Make({"a.exe"});
  d->SetRemoteURLPath(logging.BaseURL() + "update/");
  d->Start();
  EXPECT_EQ(events.Events().back(), "alldone");
  // uname ends its line with a newline, which has to go before the text is put between the
  // parentheses.
  std::string system = peers::ProgramOutput({peers::RequireProgram("uname"), "-sm"});
  while (!system.empty() && system.back() == '\n') system.pop_back();
  // The quotes belong to the expected text: with them the whole agent must match, so nothing may
  // stand before or after it.
  const std::string agent = std::string("\"KivraUpdate/") + kivra_config::Version + " (" + system + ")\"";
  EXPECT_TRUE(peers::WaitForLogText(logs / "agents.log", agent)) << testutil::ReadFile(logs / "agents.log");
}

TEST_F(Downloader, ConnectFailureIsAFailure) {
  auto d = Make({"a"});
  d->SetRemoteURLPath("http://127.0.0.1:" + std::to_string(peers::FreePort()) + "/");
  d->Start();
  EXPECT_EQ(events.Events(), (V{"startfiles", "start:a", "failure:a"}));
  // The wording after the prefix is left open here; the kind and code of a refused connection are
  // compared in FailuresTellTheirKindSubjectAndCode.
  EXPECT_TRUE(dltest::LogMentions("错误：")) << ::testing::PrintToString(dltest::LogTexts());
}

TEST_F(Downloader, HandlerErrorsCountAsFailures) {
  rel.Put("a", "A");
  rel.Put("b", "B");
  auto d = Make({"a", "b"});
  // The handler notes its event before it throws, so both "done:a" and "failure:a" appear. The
  // exception does not leave Start: its text becomes the logged error, and "b" is not begun.
  d->OnDownloadDone = [&](TObject*) {
    events.Add("done:" + d->TaskName());
    throw std::runtime_error("handler broke");
  };
  d->Start();
  EXPECT_EQ(events.Events(), (V{"startfiles", "start:a", "done:a", "failure:a"}));
  EXPECT_TRUE(LogHas("错误：handler broke"));
}

TEST_F(Downloader, StopBeforeStartDoesNotAffectTheRun) {
  rel.Put("a", "A");
  auto d = Make({"a"});
  // Stop raises its event even when nothing is running. Start then begins with a clear state, so
  // the earlier call cannot cancel the new run.
  d->Stop();
  EXPECT_EQ(events.Events(), (V{"cancel"}));
  d->Start();
  EXPECT_EQ(events.Events(), (V{"cancel", "startfiles", "start:a", "done:a", "alldone"}));
}

// Runs the downloader on a thread of its own, stops it from this one once the
// transfer of `stopAt` (a task name) has started and `underWay` holds, and
// serves the log lines it hands over meanwhile.
V StopDuringTransfer(TVxProxyDownloader& d, EventLog& events, const std::string& stopAt,
                     const std::function<bool()>& underWay) {
  // Set by the worker and read on this thread, hence atomic.
  std::atomic<bool> ended{false};
  std::thread worker([&] {
    d.Start();
    ended = true;
  });
  // These checks are EXPECT, not ASSERT: ASSERT returns without a value, which a function
  // returning V cannot do, and leaving with the thread still joinable would terminate the program.
  // So Stop and join are reached even if the transfer was not seen to start.
  EXPECT_TRUE(dltest::PumpUntil([&] {
    const auto e = events.Events();
    return std::find(e.begin(), e.end(), "start:" + stopAt) != e.end();
  }));
  EXPECT_TRUE(dltest::PumpUntil(underWay));
  d.Stop();
  // Pumping goes on after Stop, so log lines written while the transfer breaks off are still
  // taken. By the time `ended` is set, join has almost nothing left to wait for.
  EXPECT_TRUE(dltest::PumpUntil([&] { return ended.load(); }));
  worker.join();
  return events.Events();
}

TEST_F(Downloader, StopEndsATransferFromAStalledServer) {
  // Sends 10 of 100000 announced bytes and then nothing more, so without Stop the transfer would
  // sit until a time limit ends it.
  peers::RawHttpServer raw("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", std::string(10, 's'),
                           peers::RawHttpServer::kStall);
  WriteFile(rel.local / "stall.bin", "earlier");
  auto d = Make({"stall.bin", "next"});
  d->SetRemoteURLPath(raw.BaseURL());
  // Waiting for the request at the server makes sure that Stop meets a transfer waiting for data,
  // not one that is still connecting.
  V ev = StopDuringTransfer(*d, events, "stall.bin", [&] { return raw.RequestLines().size() == 1; });
  // "cancel" comes from Stop on the calling thread, and the file under way then ends as a failure.
  // "alldone" is left out, and "next" is not started.
  EXPECT_EQ(ev, (V{"startfiles", "start:stall.bin", "cancel", "failure:stall.bin"}));
  EXPECT_EQ(d->LastFileFailure().Kind, TFailureKind::Cancelled);
  EXPECT_EQ(d->LastFileFailure().Subject, raw.BaseURL() + "stall.bin");
  // What arrived of a stopped file never replaces the earlier copy.
  EXPECT_EQ(dltest::DirNames(rel.LocalDir()), (V{"stall.bin"}));
  EXPECT_EQ(rel.Local("stall.bin"), "earlier");
  EXPECT_EQ(raw.RequestLines().size(), 1u);
}

TEST_F(Downloader, StopDuringTheLastFilePreventsAllDone) {
  WriteFile(rel.www / "a", "A");
  WriteFile(rel.www / "slow/big.bin", std::string(4 * 1024 * 1024, 'b'));
  auto d = Make({"a", "slow\\big.bin"});
  // The tap passes the traffic on to nginx and lets the test see that the request for big.bin has
  // gone by, which nginx's own log would not show until the request is finished.
  peers::TcpTap tap(rel.nginx.Port());
  d->SetRemoteURLPath(dltest::BaseURLOf(tap));
  V ev = StopDuringTransfer(*d, events, "big.bin", [&] { return dltest::Requested(tap, "/slow/big.bin"); });
  EXPECT_EQ(ev, (V{"startfiles", "start:a", "done:a", "start:big.bin", "cancel", "failure:big.bin"}));
  // No part of the stopped file may remain in its sub-directory.
  EXPECT_TRUE(dltest::DirNames(rel.local / "slow").empty());
}

TEST_F(Downloader, StalledServerIsGivenUpAfterTheLowSpeedTime) {
  peers::RawHttpServer raw("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "", peers::RawHttpServer::kStall);
  auto d = Make({"stall.bin"});
  // The defaults are checked first, because the test then shortens the low speed time to 2 s to
  // avoid waiting for the full one.
  EXPECT_EQ(d->LowSpeedTime(), TVxHttpDownloader::DefaultLowSpeedTime);
  EXPECT_EQ(d->ConnectTimeout(), TVxHttpDownloader::DefaultConnectTimeout);
  d->SetRemoteURLPath(raw.BaseURL());
  d->SetLowSpeedTime(2);
  d->Start();
  EXPECT_EQ(events.Events(), (V{"startfiles", "start:stall.bin", "failure:stall.bin"}));
  // The server sends its headers and no body, so the transfer is under way but stands at zero
  // bytes a second. It must end through the low speed rule and be reported as Timeout.
  EXPECT_TRUE(dltest::LogMentions("错误：Operation too slow")) << ::testing::PrintToString(dltest::LogTexts());
  EXPECT_EQ(d->LastFileFailure().Kind, TFailureKind::Timeout);
  EXPECT_EQ(d->LastFileFailure().Subject, raw.BaseURL() + "stall.bin");
}

// A body in HTTP chunks of `piece` bytes, with the closing chunk when `last`.
std::string Chunked(const std::string& data, std::size_t piece, bool last = true) {
  // Each chunk is its size in hex, a line break, the data and another line break. With `piece`
  // 100, 250 bytes become chunks headed "64", "64" and "32". Without the closing zero chunk the
  // body stays open, so a server can send the same text again and again.
  std::string out;
  for (std::size_t p = 0; p < data.size(); p += piece) {
    const std::string part = data.substr(p, piece);
    out += Format("%zx\r\n", part.size()) + part + "\r\n";
  }
  return last ? out + "0\r\n\r\n" : out;
}

TEST_F(Downloader, TransferTimeLimits) {
  {
    // A downloader that is not started, made to read the limits before a row changes them.
    auto d = Make({});
    EXPECT_EQ(d->LowSpeedLimit(), 1024);
    EXPECT_EQ(d->LowSpeedTime(), 60);
    EXPECT_EQ(d->TransferTimeAllowance(), TVxHttpDownloader::DefaultTransferTimeAllowance);
  }
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string what;
    std::string headers, body;
    int rate;             // bytes per second the server sends
    long lowSpeedTime;    // the floor: 1000 bytes/s over this many seconds
    long allowance;       // the overall limit: this plus size / 1000 seconds
    std::string outcome;  // "done", or the start of the error message
  };
  // Each row keeps the other rule out of its way. "trickle" has an allowance of 300 s, so the
  // floor ends it after 2 s; the "slow overall" rows watch the floor over 60 s, longer than their
  // runs last. Without a size, about 500 bytes arrive each second and the limit is 1 + t/2
  // seconds, passed at about t = 2. "slow link" needs 2 s where 2 + 16 are allowed.
  const Case cases[] = {
      // A few bytes a second: a quiet run would never end.
      {"trickle", "HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\n", std::string(60, 't'), 3, 2, 300,
       "Operation too slow: \"f.bin\" came at less than 1000 bytes/s over 2 s"},
      // Above the floor, but 3000 bytes take 6 s where 1 + 3 s are allowed.
      {"slow overall", "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n", std::string(3000, 's'), 500, 60, 1,
       "Operation took too long: \"f.bin\" did not arrive within 4 s"},
      // Without a size the limit grows with what arrived, at 1000 bytes/s.
      {"slow overall, no size", chunked, Chunked(std::string(3000, 'c'), 100), 500, 60, 1,
       "Operation took too long: \"f.bin\" did not arrive within "},
      // A slow real link passes both.
      {"slow link", "HTTP/1.1 200 OK\r\nContent-Length: 16384\r\n\r\n", std::string(16384, 'l'), 8192, 2, 2, "done"},
  };
  for (const Case& c : cases) {
    ResetDebugLogForTests();
    EventLog ev;
    // The server holds the connection open after the body, so the end of a file has to be known
    // from its length or its closing chunk.
    peers::RawHttpServer raw(c.headers, c.body, peers::RawHttpServer::kStall, c.rate);
    auto d = Make({"f.bin"});
    Record(*d, ev);
    d->SetRemoteURLPath(raw.BaseURL());
    // The same figure serves as the floor and as the rate in the overall limit: for 3000 bytes and
    // an allowance of 1 that is 1 + 3000 / 1000 = 4 s, the number in the expected message.
    d->SetLowSpeedLimit(1000);
    d->SetLowSpeedTime(c.lowSpeedTime);
    d->SetTransferTimeAllowance(c.allowance);
    d->Start();
    if (c.outcome == "done") {
      EXPECT_EQ(ev.Events(), (V{"startfiles", "start:f.bin", "done:f.bin", "alldone"})) << c.what;
      EXPECT_EQ(rel.Local("f.bin"), c.body) << c.what;
    } else {
      EXPECT_EQ(ev.Events(), (V{"startfiles", "start:f.bin", "failure:f.bin"})) << c.what;
      EXPECT_TRUE(dltest::LogMentions("错误：" + c.outcome)) << c.what << ::testing::PrintToString(dltest::LogTexts());
    }
  }
}

TEST_F(Downloader, BodyBeyondItsSizeLimitFailsAndIsRemoved) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // One chunk without the closing one. Sent repeatedly it forms a valid body without an end, and
  // the 25th chunk brings it to 102400 bytes, past the limit of 100000.
  const std::string endlessChunks = Chunked(std::string(4096, 'e'), 4096, false);
  struct Case {
    std::string what;
    std::string headers, body;
    peers::RawHttpServer::TAfterBody after;
    // 0 sets no limit, so the first row can fail on the announced length alone.
    std::int64_t maxFileSize;
    std::string error;  // "" for a file that arrives whole
  };
  // The last two rows mark the border: 100001 bytes fail and 100000 pass, so the limit itself is
  // still allowed.
  const Case cases[] = {
      // libcurl goes by the chunks and would ignore the announced length.
      {"chunked past its Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nTransfer-Encoding: chunked\r\n\r\n",
       Chunked(std::string(65536, 'c'), 4096), peers::RawHttpServer::kDrop, 0,
       "File too large: \"f.bin\" is longer than the 1000 bytes announced"},
      {"endless chunks", chunked, endlessChunks, peers::RawHttpServer::kRepeat, 100000,
       "File too large: \"f.bin\" is longer than the limit of 100000 bytes"},
      {"endless body until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::string(4096, 'b'),
       peers::RawHttpServer::kRepeat, 100000, "File too large: \"f.bin\" is longer than the limit of 100000 bytes"},
      {"announced beyond the limit", "HTTP/1.1 200 OK\r\nContent-Length: 100001\r\n\r\n", std::string(100001, 'a'),
       peers::RawHttpServer::kDrop, 100000, "File too large: \"f.bin\" is longer than the limit of 100000 bytes"},
      {"exactly at the limit", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", std::string(100000, 'x'),
       peers::RawHttpServer::kDrop, 100000, ""},
  };
  for (const Case& c : cases) {
    ResetDebugLogForTests();
    EventLog ev;
    peers::RawHttpServer raw(c.headers, c.body, c.after);
    auto d = Make({"f.bin", "next.bin"});
    Record(*d, ev);
    d->SetRemoteURLPath(raw.BaseURL());
    d->SetMaxFileSize(c.maxFileSize);
    // Starts as true, so the test also fails if the failure handler is not called.
    bool existedAtFailure = true;
    // Replaces the recorder's handler and therefore has to add the event itself.
    d->OnDownloadFailure = [&](TObject*) {
      ev.Add("failure:" + d->TaskName());
      existedAtFailure = fs::exists(rel.local / "f.bin");
    };
    d->Start();
    if (c.error.empty()) {
      // The server gives the same answer to every request, so next.bin arrives whole as well.
      EXPECT_EQ(ev.Events(),
                (V{"startfiles", "start:f.bin", "done:f.bin", "start:next.bin", "done:next.bin", "alldone"}))
          << c.what;
      EXPECT_EQ(rel.Local("f.bin"), c.body) << c.what;
      continue;
    }
    EXPECT_EQ(ev.Events(), (V{"startfiles", "start:f.bin", "failure:f.bin"})) << c.what;
    EXPECT_TRUE(LogHas("错误：" + c.error)) << c.what << ::testing::PrintToString(dltest::LogTexts());
    // Gone before the failure is told, so no handler finds a cut-off file.
    EXPECT_FALSE(existedAtFailure) << c.what;
    EXPECT_FALSE(fs::exists(rel.local / "f.bin")) << c.what;
  }
}

TEST_F(Downloader, OnlyHttpAndHttpsURLsAreFetched) {
  // A server that would answer anything, so a fetch by another scheme could succeed.
  peers::RawHttpServer raw("220 hello\r\n", "", peers::RawHttpServer::kDrop);
  rel.Put("f.txt", "F");
  const std::string port = std::to_string(raw.Port());
  const std::string bases[] = {"gopher://127.0.0.1:" + port + "/", "dict://127.0.0.1:" + port + "/",
                               "ftp://127.0.0.1:" + port + "/", "telnet://127.0.0.1:" + port + "/",
                               "file://" + rel.www.Path() + "update/"};
  for (const std::string& base : bases) {
    ResetDebugLogForTests();
    EventLog ev;
    auto d = Make({"f.txt"});
    Record(*d, ev);
    d->SetRemoteURLPath(base);
    d->Start();
    EXPECT_EQ(ev.Events(), (V{"startfiles", "start:f.txt", "failure:f.txt"})) << base;
    EXPECT_TRUE(LogHas("错误：Unsupported URL scheme in \"" + base + "f.txt\": only http and https are allowed"))
        << ::testing::PrintToString(dltest::LogTexts());
    // Compares the whole failure at once: kind, URL, libcurl's code 1 for an unsupported protocol,
    // and a detail equal to LastError().
    EXPECT_EQ(d->LastFileFailure(), (TFailure{TFailureKind::BadAddress, base + "f.txt", 1, d->LastError()})) << base;
  }
  // The refusal comes before any connection, so the server saw nothing from the four network
  // schemes.
  EXPECT_TRUE(raw.RequestLines().empty());
}

TEST_F(Downloader, UnknownProxyKindConnectsDirectly) {
  rel.Put("a", "A");
  auto d = Make({"a"});
  // 7 has no enumerator. The host and port set below lead nowhere, so the file can arrive just by
  // leaving the proxy out.
  d->SetProxyType(static_cast<TVxProxyType>(7));
  d->SetProxyHost("127.0.0.1");
  d->SetProxyPort(peers::FreePort());  // nothing listens there
  d->Start();
  EXPECT_EQ(events.Events(), (V{"startfiles", "start:a", "done:a", "alldone"}));
  // An unknown kind logs nothing, not even the line a direct run writes in
  // EmptyListRaisesStartAndAllDoneOnly.
  EXPECT_TRUE(dltest::LogTexts().empty());
}

TEST_F(Downloader, ProxyEnvironmentVariablesAreIgnored) {
  rel.Put("a", "A");
  const std::string bogus = "http://127.0.0.1:" + std::to_string(peers::FreePort());
  // libcurl takes a proxy from such variables when it is given none. They point to a port without
  // a listener, so using one of them would fail the download.
  setenv("http_proxy", bogus.c_str(), 1);
  setenv("HTTP_PROXY", bogus.c_str(), 1);
  setenv("ALL_PROXY", bogus.c_str(), 1);
  auto d = Make({"a"});
  d->Start();
  // The environment belongs to the whole process, so the variables are removed right after the
  // run, before they can reach later tests.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("ALL_PROXY");
  EXPECT_EQ(events.Events(), (V{"startfiles", "start:a", "done:a", "alldone"}));
}

}  // namespace
