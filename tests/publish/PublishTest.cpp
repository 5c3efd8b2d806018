/*
 * Calls PublishRelease in the test's own process on folders built for each case, then reads the
 * manifest it wrote with the updater's own readers, TIniFile and ReadManifestFiles, so writer and
 * reader are held to one format. The version arithmetic is tested first by itself, then its use
 * against a previous manifest, then which files are left out or refused. Options supplies the
 * settings the cases start from, and Entry builds lines as an earlier manifest would hold them.
 * Messages to the publisher gather in the shared Notes, which a test must clear before a run whose
 * messages it compares.
 */
#include "publish/uPublish.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "base/IniFiles.h"
#include "base/Sha256.h"
#include "testlib/TestUtil.h"
#include "update/uUpdateFiles.h"

namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

// KeepNote appends here and nothing empties it between tests. Runs whose messages do not matter
// pass nullptr instead.
std::vector<std::string> Notes;
const TPublishNote KeepNote = [](const std::string& line) { Notes.push_back(line); };

// OutFile and PreviousManifest are left alone: the manifest then goes into the release folder as
// KivraUpdate.ini, and files get the release's version.
TPublishOptions Options(const testutil::TempDir& release, const std::string& version) {
  TPublishOptions options;
  options.ReleaseDir = release.Path();
  options.Version = version;
  options.Threads = 3;
  return options;
}

std::string Upper(std::string s) {
  // The cast to unsigned char comes first because toupper is undefined for negative values, which
  // a plain char can hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Entry(const std::string& path, const std::string& version, const std::string& content) {
  return path + "|" + version + "|" + Sha256Hex(content) + "|" + std::to_string(content.size());
}

TEST(PublishVersions, RaiseFileVersion) {
  struct Case {
    const char* file;
    const char* release;
    const char* raised;
  } cases[] = {
      {"1.0.0.0", "1.1.0.0", "1.1.0.0"},  // the release is newer: its version
      {"1.1.0.0", "1.1.0.0", "1.1.0.1"},  // as new: the last number raised
      {"1.2.0.7", "1.1.0.0", "1.2.0.8"},
      {"5", "1.1.0.0", "6"},
      {"1.0", "1.1.0.0", "1.1.0.0"},  // fewer numbers compare as far as they go
      {"1.1", "1.1.0.0", "1.2"},
      {"1.1.0.9", "1.1.0.10", "1.1.0.10"},  // numbers, not text
      {"", "2.0", "2.0"},
  };
  // In the row with "1.0" the second number decides, 0 against 1, so the release's version is
  // taken. "1.1" is equal as far as it goes, which counts as not older, and becomes 1.2 with its
  // own two numbers kept.
  for (const Case& c : cases) EXPECT_EQ(RaiseFileVersion(c.file, c.release), c.raised) << c.file << " " << c.release;

  // The first four numbers are equal, and the file's fifth has no partner in the release's
  // version. Having fewer numbers than the release is accepted, having more is not.
  EXPECT_THROW((void)RaiseFileVersion("1.1.0.0.0", "1.1.0.0"), EListError);
  EXPECT_THROW((void)RaiseFileVersion("1.x", "1.1"), EConvertError);
  // 2147483647 is the largest 32-bit signed number, so raising it by one would overflow. This is
  // an error of the publisher's own type, unlike the two above, which come from the list and the
  // number conversion.
  EXPECT_THROW((void)RaiseFileVersion("2.2147483647", "1.1"), EPublishError);

  for (const char* good : {"1", "1.2.0.0", "0.10.300"}) EXPECT_TRUE(IsReleaseVersion(good)) << good;
  // Each number must consist of digits alone and fit its type: an empty part, a blank, a sign, a
  // hexadecimal form and a number past the 32-bit range are all refused.
  for (const char* bad : {"", "1.", ".1", "1..2", "1.a", " 1.0", "1.-2", "1.0x10", "99999999999"})
    EXPECT_FALSE(IsReleaseVersion(bad)) << bad;
}

// What the publisher writes, the updater reads back: every path, version,
// digest and size, and the other sections' values.
TEST(PublishManifest, RoundTripsThroughTheUpdatersReaders) {
  testutil::TempDir release;
  // The names and contents are picked to strain the format: a bar also parts the fields of an
  // entry, quotes may be taken off by a profile read, and an empty file and one of 70000 bytes
  // test digest and size.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"plain.txt", "a"},
      {"with blanks.txt", "bb"},
      {"\"quoted\" name.txt", "ccc"},
      {"pipe|name", ""},
      {"\"", "quote alone"},
      {"说明 文件.txt", "中文"},
      {"deep/er/still deeper/x.bin", std::string(70000, 'x')},
      {"sub dir/'single'", "s"},
  };
  for (const auto& [path, content] : files) WriteFile(release / path, content);

  TPublishOptions options = Options(release, "2.5.0.1");
  // The lines are joined with bars into one value, so a bar inside a line, an empty line and a
  // quoted word must each survive the split further down.
  const TStringList notes = {"Release 2.5", "\"quoted\" line | with a bar", "", "第二行", "tab\there"};
  options.Description = notes;
  options.BeforeUpdate = " before.sh";   // a leading blank, kept
  options.AfterUpdate = "\"after.sh\"";  // quotes that a read would take off
  options.UpdateMode = "2";
  options.RemoteURLPath = "http://127.0.0.1:1/u/";
  options.RemoteIPPath = "'http://127.0.0.1:1/ip/'";
  const TPublishResult result = PublishRelease(options, nullptr);
  EXPECT_EQ(result.ManifestPath, release / "KivraUpdate.ini");
  EXPECT_EQ(result.Added, files.size());

  const std::string bytes = ReadFile(result.ManifestPath);
  EXPECT_EQ(bytes.rfind("[Version]\r\nVer=2.5.0.1\r\n[Files]\r\n", 0), 0u) << bytes;  // no byte-order mark
  // The first line feed must come right after a carriage return: find("\r\n") gives the place of
  // the pair, and one more is the line feed.
  EXPECT_EQ(bytes.find('\n'), bytes.find("\r\n") + 1);
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");

  const TIniFile manifest(result.ManifestPath);
  std::vector<TFileEntry> read = ReadManifestFiles(manifest);
  ASSERT_EQ(read.size(), files.size());
  std::vector<std::pair<std::string, std::string>> sorted;
  // The manifest parts folders with a backslash, and its entries are sorted in that form.
  // Replacing must come before sorting, because '/' sorts before the letters while '\' sorts after
  // the capitals, so the two forms can give different orders.
  for (const auto& [path, content] : files) sorted.emplace_back(StringReplaceAll(path, "/", "\\"), content);
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const auto& [path, content] = sorted[i];
    EXPECT_EQ(read[i].Path, path);
    EXPECT_EQ(read[i].Version, "2.5.0.1") << path;
    EXPECT_EQ(read[i].Check.Sha256, Sha256Hex(content)) << path;
    EXPECT_EQ(read[i].Check.Size, std::to_string(content.size())) << path;
  }
  EXPECT_EQ(manifest.ReadString("Version", "Ver", ""), "2.5.0.1");
  EXPECT_EQ(SplitItems(manifest.ReadString("Description", "Str", ""), '|'), notes);
  EXPECT_EQ(manifest.ReadString("Run", "BeforeUpdate", ""), " before.sh");
  EXPECT_EQ(manifest.ReadString("Run", "AfterUpdate", ""), "\"after.sh\"");
  EXPECT_EQ(manifest.ReadInteger("UpdateMode", "Value", -1), 2);
  EXPECT_EQ(manifest.ReadString("RemoteServer", "RemoteURLPath", ""), "http://127.0.0.1:1/u/");
  EXPECT_EQ(manifest.ReadString("RemoteServer", "RemoteIPPath", ""), "'http://127.0.0.1:1/ip/'");

  // One line alone, quoted whole, still reads back as one item.
  options.Version = "2.5.0.2";
  // With no bar to part items, the quotes around the value could be taken off as a whole by the
  // profile read, a path that the longer text above does not take.
  options.Description = TStringList{"one line"};
  (void)PublishRelease(options, nullptr);
  EXPECT_EQ(SplitItems(TIniFile(result.ManifestPath).ReadString("Description", "Str", ""), '|'),
            TStringList{"one line"});
}

// Versions against the previous manifest, and what it carries over.
TEST(PublishManifest, VersionsFollowContentChangesAgainstThePreviousManifest) {
  testutil::TempDir release, work;
  struct Case {
    const char* path;
    const char* content;        // now in the release
    std::string previousEntry;  // "" when the previous manifest lacks it
    const char* version;        // expected
  } cases[] = {
      {"same.txt", "same", Entry("same.txt", "1.0.0.3", "same"), "1.0.0.3"},
      {"case.txt", "same", Entry("CASE.TXT", "1.0.0.4", "same"), "1.0.0.4"},
      {"upper.txt", "same", "upper.txt|1.0.0.5|" + Upper(Sha256Hex("same")) + "|4", "1.0.0.5"},
      {"edited.txt", "new!", Entry("edited.txt", "1.0.0.0", "old!"), "2.0.0.0"},
      {"grown.txt", "grown", "grown.txt|1.0.0.0|" + Sha256Hex("grown") + "|4", "2.0.0.0"},
      {"nohash.txt", "same", "nohash.txt|1.0.0.0", "2.0.0.0"},
      {"badhash.txt", "same", "badhash.txt|1.0.0.0|xyz|4", "2.0.0.0"},
      {"ahead.txt", "changed", Entry("ahead.txt", "3.1", "before"), "3.2"},
      {"added.txt", "new", "", "2.0.0.0"},
  };
  std::string previous = "[Version]\r\nVer=1.9\r\n[Files]\r\n";
  int n = 0;
  for (const Case& c : cases) {
    WriteFile(release / c.path, c.content);
    // n rises only when an entry is written, so the keys run from F1 to F8 without a gap although
    // there are nine cases, and gone.txt below takes F9.
    if (!c.previousEntry.empty()) previous += "F" + std::to_string(++n) + "=" + c.previousEntry + "\r\n";
  }
  // gone.txt is in no release folder, so it must vanish from the new manifest and from the counts.
  // The sections after it hold values to be carried over, replaced or dropped.
  previous += "F" + std::to_string(++n) +
              "=gone.txt|1.0\r\n[Description]\r\nStr=old notes\r\n[Run]\r\nAfterUpdate=a.sh\r\n"
              "BeforeUpdate=b.sh\r\n[UpdateMode]\r\nValue=1\r\n[RemoteServer]\r\nRemoteURLPath=http://old/"
              "\r\nRemoteIPPath=http://1.2.3.4/\r\n";
  WriteFile(work / "previous.ini", previous);

  TPublishOptions options = Options(release, "2.0.0.0");
  options.PreviousManifest = work / "previous.ini";
  options.OutFile = work / "KivraUpdate.ini";
  // An option given as empty differs from one not given. AfterUpdate is not set and so keeps the
  // old a.sh, BeforeUpdate is dropped, and RemoteURLPath is replaced.
  options.BeforeUpdate = "";  // given empty: left out
  options.RemoteURLPath = "http://new/";
  Notes.clear();
  const TPublishResult result = PublishRelease(options, KeepNote);
  // The carried-over script is checked against the release's files like a new one, and a.sh is not
  // among them. b.sh gives no message, since it was dropped.
  EXPECT_EQ(Notes, std::vector<std::string>{"[Run] AfterUpdate names \"a.sh\", which is no file of this release"});
  // The three are same.txt, case.txt and upper.txt. Only added.txt is new, which leaves five
  // changed.
  EXPECT_EQ(result.Unchanged, 3u);
  EXPECT_EQ(result.Changed, 5u);
  EXPECT_EQ(result.Added, 1u);

  const TIniFile manifest(options.OutFile);
  const std::vector<TFileEntry> read = ReadManifestFiles(manifest);
  ASSERT_EQ(read.size(), std::size(cases));
  for (const Case& c : cases) {
    // The entries come sorted by path and not in the order of the cases, so each one is looked up.
    const auto it = std::find_if(read.begin(), read.end(), [&](const TFileEntry& e) { return e.Path == c.path; });
    ASSERT_NE(it, read.end()) << c.path;
    EXPECT_EQ(it->Version, c.version) << c.path;
  }
  // The description tells about one release, so the old one is not carried over, unlike the values
  // checked next.
  EXPECT_FALSE(manifest.SectionExists("Description"));
  // The default "-" tells a missing value from one that is present but empty.
  EXPECT_EQ(manifest.ReadString("Run", "AfterUpdate", "-"), "a.sh");
  EXPECT_FALSE(manifest.ValueExists("Run", "BeforeUpdate"));
  EXPECT_EQ(manifest.ReadString("UpdateMode", "Value", "-"), "1");
  EXPECT_EQ(manifest.ReadString("RemoteServer", "RemoteURLPath", "-"), "http://new/");
  EXPECT_EQ(manifest.ReadString("RemoteServer", "RemoteIPPath", "-"), "http://1.2.3.4/");

  // The release must be newer than the previous one; nothing is written otherwise.
  for (const char* version : {"1.9", "1.8.5"}) {
    // Equal is refused as well as lower: 1.9 is the previous version itself, and 1.8.5 is below it
    // at the second number in spite of having more of them.
    options.Version = version;
    // A name of its own, because the successful run above has already made KivraUpdate.ini in the
    // same folder.
    options.OutFile = work / "refused.ini";
    try {
      (void)PublishRelease(options, nullptr);
      // Reached only when no error was thrown, which would otherwise let the test pass in silence.
      ADD_FAILURE() << version;
    } catch (const EPublishError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("release version ") + version +
                                           " is not greater than version 1.9 of the previous manifest \"" +
                                           options.PreviousManifest + "\"");
    }
    EXPECT_FALSE(fs::exists(work / "refused.ini"));
  }
}

// The manifest, its signature and the names the updater reserves are no
// release files; a signature of an earlier manifest goes.
TEST(PublishManifest, LeavesOutTheManifestAndReservedNames) {
  testutil::TempDir release;
  // The reserved names count only at the top of the release, without regard to letter case:
  // apps.INI is left out and sub/Options.ini is listed. KivraUpdate.keys looks related but is an
  // ordinary file.
  for (const char* path : {"KivraUpdate.ini", "KivraUpdate.ini.sig", "Options.ini", "apps.INI", "Kivranuf.tmp",
                           "sub/Options.ini", "sub/out.ini", "sub/out.ini.sig", "KivraUpdate.keys", "a.txt"})
    WriteFile(release / path, "x");
  TPublishOptions options = Options(release, "1.0");
  Notes.clear();
  (void)PublishRelease(options, KeepNote);
  std::vector<std::string> paths;
  for (const TFileEntry& e : ReadManifestFiles(TIniFile(release / "KivraUpdate.ini"))) paths.push_back(e.Path);
  // Capitals sort before small letters here, which puts KivraUpdate.keys ahead of a.txt.
  EXPECT_EQ(paths, (std::vector<std::string>{"KivraUpdate.keys", "a.txt", "sub\\Options.ini", "sub\\out.ini",
                                             "sub\\out.ini.sig"}));
  // The test asks for no order among the messages, so they are sorted before the comparison.
  std::sort(Notes.begin(), Notes.end());
  const auto leftOut = [&release](const char* name) {
    return "left out \"" + release / name + "\": the updater never installs a file of that name";
  };
  EXPECT_EQ(Notes, (std::vector<std::string>{
                       leftOut("Kivranuf.tmp"), leftOut("Options.ini"), leftOut("apps.INI"),
                       "removed \"" + release / "KivraUpdate.ini.sig" + "\", the signature of an earlier manifest"}));
  // This run did not sign, so the old signature could not match the new manifest and must be gone
  // from the folder.
  EXPECT_FALSE(fs::exists(release / "KivraUpdate.ini.sig"));

  // A manifest written elsewhere inside the release is no file of it either.
  options.OutFile = release / "sub/out.ini";
  (void)PublishRelease(options, nullptr);
  paths.clear();
  for (const TFileEntry& e : ReadManifestFiles(TIniFile(options.OutFile))) paths.push_back(e.Path);
  // Both manifests are now left out, the one at the top from the first run and the one being
  // written, and out.ini.sig is no longer listed either.
  EXPECT_EQ(paths, (std::vector<std::string>{"KivraUpdate.keys", "a.txt", "sub\\Options.ini"}));
}

TEST(PublishManifest, RefusesWhatTheManifestCannotCarry) {
  struct Case {
    const char* name;
    // Gets the release folder's path with its closing '/', so names are simply appended. a.txt is
    // already there, which the symbolic link points to and A.TXT collides with.
    std::function<void(const std::string& dir)> make;
    std::string error;  // after the quoted path of the file at fault
  } cases[] = {
      {"symlink", [](const std::string& d) { fs::create_symlink("a.txt", d + "link"); },
       "link\" is a symbolic link, not a regular file: a release holds files and folders only"},
      {"fifo", [](const std::string& d) { ASSERT_EQ(mkfifo((d + "pipe").c_str(), 0644), 0); },
       "pipe\" is a named pipe, not a regular file: a release holds files and folders only"},
      {"socket",
       [](const std::string& d) {
         // Binding creates the socket's entry in the folder, and closing the descriptor leaves
         // that entry behind for the publisher to find.
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // The copy is held to the size of sun_path, which is much shorter than a path may be, and
         // is ended with a null character.
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (d + "sock").c_str());
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         close(fd);
       },
       "sock\" is a socket, not a regular file: a release holds files and folders only"},
      {"backslash", [](const std::string& d) { WriteFile(d + "sub/a\\b.txt", ""); },
       "sub/a\\b.txt\": a name with a backslash cannot be listed (the manifest separates folders with it)"},
      {"control", [](const std::string& d) { WriteFile(d + "bell\a.txt", ""); },
       "bell\\x07.txt\": a name with a control character cannot be listed"},
      {"not UTF-8", [](const std::string& d) { WriteFile(d + "caf\xE9.txt", ""); },
       "caf\xE9.txt\": the name is not UTF-8 text, which the manifest is"},
      {"colon", [](const std::string& d) { WriteFile(d + "c:d.txt", ""); },
       "c:d.txt\": the name cannot be listed in a manifest (it holds ':' or is \"..\")"},
      {"letter case", [](const std::string& d) { WriteFile(d + "A.TXT", ""); },
       "a.txt\" differ in letter case alone: the updater takes them for one file"},
      {"long path",
       [](const std::string& d) {
         // Ten folder names of 200 characters, ten separators and the x make a path of 2011, still
         // below 2047. The bars, the version 1.0, the 64 digits of the digest and the size 0 add
         // 71, so the whole entry is 2082 characters long. The name is split into folders because
         // a single file name may usually not exceed 255 bytes.
         WriteFile(d + std::string(200, 'd') + "/" + std::string(200, 'd') + "/" + std::string(200, 'd') + "/" +
                       std::string(200, 'd') + "/" + std::string(200, 'd') + "/" + std::string(200, 'd') + "/" +
                       std::string(200, 'd') + "/" + std::string(200, 'd') + "/" + std::string(200, 'd') + "/" +
                       std::string(200, 'd') + "/x",
                   "");
       },
       "\" is longer than the 2047 characters a profile read returns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir release;
    WriteFile(release / "a.txt", "a");
    c.make(release.Path());
    try {
      (void)PublishRelease(Options(release, "1.0"), nullptr);
      ADD_FAILURE() << "no error";
    } catch (const EPublishError& e) {
      const std::string message = e.what();
      // The temporary path differs from run to run, so the message is checked in two parts: the
      // quoted folder somewhere in it, and the fixed text at its end.
      EXPECT_NE(message.find("\"" + release.Path()), std::string::npos) << message;
      // The smaller of the two sizes keeps the subtraction from wrapping below zero when a message
      // is shorter than expected, so the comparison fails instead of substr throwing.
      EXPECT_EQ(message.substr(message.size() - std::min(message.size(), c.error.size())), c.error);
    }
    EXPECT_FALSE(fs::exists(release / "KivraUpdate.ini"));
  }

  // The previous manifest is at fault: it names the file.
  testutil::TempDir release, work;
  WriteFile(release / "a.txt", "a");
  WriteFile(work / "junk.ini", "<html>captive portal</html>\n");
  WriteFile(work / "odd.ini", "[Version]\r\nVer=1.0\r\n[Files]\r\nF1=a.txt|1.x|0|0\r\n");
  // Two numbers against five: 1.1 equals the first two, then index 2 has no number on the
  // release's side, which is the 2 in the expected message.
  WriteFile(work / "long.ini", "[Version]\r\nVer=1.1.0.0.0\r\n");
  const std::pair<std::string, std::string> previousCases[] = {
      {work / "missing.ini", "Cannot read previous manifest \"" + work / "missing.ini" + "\": no such file"},
      {work / "junk.ini", NoManifestError(work / "junk.ini")},
      {work / "odd.ini", "\"" + work / "odd.ini" +
                             "\": [Files] F1=a.txt|1.x|0|0 on line 4: the version \"1.x\" of a.txt is not dotted "
                             "decimal numbers such as 1.2.0.0"},
      {work / "long.ini", "release version 1.1 cannot be compared with version 1.1.0.0.0 of \"" + work / "long.ini" +
                              "\": List index out of bounds (2)"},
  };
  // In these rounds the release itself is in order, so the previous manifest alone decides the
  // error. The whole message is compared, since its path is known.
  for (const auto& [previous, error] : previousCases) {
    TPublishOptions options = Options(release, "1.1");
    options.PreviousManifest = previous;
    try {
      (void)PublishRelease(options, nullptr);
      ADD_FAILURE() << previous;
    } catch (const EPublishError& e) {
      EXPECT_EQ(std::string(e.what()), error);
    }
  }
  EXPECT_FALSE(fs::exists(release / "KivraUpdate.ini"));
}

}  // namespace
