// The built kivra-publish program: usage, errors, keys and signatures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/IniFiles.h"
#include "base/Signing.h"
#include "base/SysUtils.h"
#include "platform/Processes.h"
#include "testlib/TestUtil.h"
#include "update/uUpdateFiles.h"

namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

// Status stays -1 when the program could not be started or waited for, so a failed start cannot
// pass for one of the statuses 0, 1 or 2 that the tests expect.
struct TRun {
  int Status = -1;
  std::string Out, Err;
};

// Runs the program through a shell that sends its two output streams to files in a temporary
// folder. The texts are read back only after Wait, when the program has finished writing, and
// before the folder goes at the end of the function.
TRun Publish(const std::vector<std::string>& args) {
  testutil::TempDir io;
  // The word "sh" after the script becomes $0, so "$@" is the program's path followed by the
  // arguments, each passed on whole even with blanks or quotes in it. With exec the program takes
  // the shell's place, and Wait returns the program's own status. The folder's path stands in
  // single quotes and must hold none itself.
  std::vector<std::string> shArgs{"-c", "exec \"$@\" >'" + io / "out" + "' 2>'" + io / "err" + "'", "sh",
                                  KIVRA_PUBLISH_PATH};
  shArgs.insert(shArgs.end(), args.begin(), args.end());
  TRun run;
  if (auto child = platform::SpawnProcess("/bin/sh", shArgs)) run.Status = child->Wait().ValueOr(-1);
  run.Out = ReadFile(io / "out");
  run.Err = ReadFile(io / "err");
  return run;
}

// With a start position of 0, rfind can match only at the very beginning, so it does not search
// the rest of the text.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(PublishCommand, UsageOnHelpAndOnWrongArguments) {
  // The help text is kept whole, since each wrong call below must print the same text after its
  // error.
  const TRun help = Publish({"--help"});
  EXPECT_EQ(help.Status, 0);
  EXPECT_TRUE(StartsWith(help.Out, "usage:\n  kivra-publish --release DIR --version VER")) << help.Out;
  EXPECT_EQ(help.Err, "");

  testutil::TempDir dir;
  // Both spellings of an option occur, "--version 1.x" as two arguments and "--version=1" as one.
  // The release folder given exists, so what is refused is the arguments and not the folder.
  const struct {
    std::vector<std::string> args;
    const char* error;
  } wrong[] = {
      {{}, "nothing to do"},
      {{"--frobnicate"}, "unknown option \"--frobnicate\""},
      {{"stray"}, "unexpected argument \"stray\""},
      {{"--release"}, "--release needs a value"},
      {{"--release", dir.Path()}, "--release needs --version"},
      {{"--release", dir.Path(), "--version", "1.x"},
       "--version \"1.x\" is not dotted decimal numbers such as 1.2.0.0"},
      {{"--release", dir.Path(), "--version=1", "--version=2"}, "--version is given twice"},
      {{"--release", dir.Path(), "--version=1", "--mode=3"}, "--mode is 0, 1 or 2"},
      {{"--release", dir.Path(), "--version=1", "--remote-url=http://h/u"},
       "--remote-url must end with '/': the updater appends file names to it"},
      {{"--release", dir.Path(), "--version=1", "--manifest=m"}, "--manifest does not go with --release"},
      {{"--keygen", dir / "k", "--version=1"}, "--version does not go with --keygen"},
      {{"--manifest", dir / "m"}, "--manifest needs --sign"},
  };
  // Wrong usage gives status 2 and puts the error, a blank line and the usage on the error stream,
  // with nothing on the output. Failures of well-formed calls, tested next, give status 1 and the
  // error line alone.
  for (const auto& w : wrong) {
    const TRun run = Publish(w.args);
    EXPECT_EQ(run.Status, 2) << w.error;
    EXPECT_EQ(run.Err, std::string("kivra-publish: ") + w.error + "\n\n" + help.Out);
    EXPECT_EQ(run.Out, "");
  }
}

TEST(PublishCommand, ErrorsNameTheFileAndWriteNothing) {
  // The inputs and the output paths that are at fault lie in work, so the release folder holds
  // just a.txt and a manifest found there could only come from one of the failing runs.
  testutil::TempDir release, work;
  WriteFile(release / "a.txt", "a");
  WriteFile(work / "previous.ini", "[Version]\r\nVer=2.0\r\n");
  WriteFile(work / "bad.key", "not a key\n");
  const struct {
    std::vector<std::string> args;
    std::string error;
  } failing[] = {
      {{"--release", work / "nowhere", "--version=1"}, "\"" + work / "nowhere" + "\" is no directory"},
      {{"--release", release.Path(), "--version=1.5", "--previous", work / "previous.ini"},
       "release version 1.5 is not greater than version 2.0 of the previous manifest \"" + work / "previous.ini" +
           "\""},
      {{"--release", release.Path(), "--version=3", "--sign", work / "bad.key"},
       "\"" + work / "bad.key" + "\" holds no secret key (a base64 Ed25519 secret key, as --keygen writes it)"},
      {{"--release", release.Path(), "--version=3", "--sign", work / "none.key"},
       "Cannot read \"" + work / "none.key" + "\": No such file or directory"},
      {{"--release", release.Path(), "--version=3", "--out", work / "no/dir/m.ini"},
       "Cannot write \"" + work / "no/dir/m.ini" + "\": No such file or directory"},
  };
  for (const auto& f : failing) {
    const TRun run = Publish(f.args);
    EXPECT_EQ(run.Status, 1) << f.error;
    EXPECT_EQ(run.Err, "kivra-publish: " + f.error + "\n");
  }
  // One check after the loop covers the rows, because nothing in between removes a manifest. The
  // rows without --out would write it here, so this also shows that a bad or missing key stops the
  // run before the manifest is written, not only before the signing.
  EXPECT_FALSE(fs::exists(release / "KivraUpdate.ini"));
}

// Keys are made once, the secret one private; a signed release verifies
// with the public key, and only while the manifest is unchanged.
TEST(PublishCommand, KeygenPublishSignAndVerify) {
  testutil::TempDir keys, release;
  // --keygen takes a name without an ending and makes two files from it, publisher.key and
  // publisher.pub.
  const std::string name = keys / "publisher";
  const TRun made = Publish({"--keygen", name});
  ASSERT_EQ(made.Status, 0) << made.Err;
  struct stat st {};
  ASSERT_EQ(stat((name + ".key").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. 0600 lets the owner read and
  // write and gives group and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string secretKey = ReadFile(name + ".key");
  // The public key is trimmed of its line end before it is checked and used, while the secret key
  // above is kept byte for byte to compare with later.
  const std::string publicKey = Trim(ReadFile(name + ".pub"));
  EXPECT_TRUE(IsPublicKeyText(publicKey)) << publicKey;

  // Neither file is ever overwritten.
  for (const char* existing : {".key", ".pub"}) {
    // A fresh folder each round, so that just one of the two files exists and either one alone
    // must be enough to refuse.
    testutil::TempDir other;
    // The / binds before the +, so this is the path of "k" with the ending put on, the same name
    // that --keygen forms from other / "k".
    WriteFile(other / std::string("k") + existing, "keep");
    const TRun again = Publish({"--keygen", other / "k"});
    EXPECT_EQ(again.Status, 1);
    EXPECT_EQ(again.Err,
              "kivra-publish: \"" + other / "k" + existing + "\" exists already; keys are never overwritten\n");
    EXPECT_EQ(ReadFile(other / std::string("k") + existing), "keep");
    // The missing half must not be made either: a new public key beside an old secret key would be
    // a pair that does not match.
    EXPECT_FALSE(fs::exists(other / "k" + (std::string(existing) == ".key" ? ".pub" : ".key")));
  }
  EXPECT_EQ(ReadFile(name + ".key"), secretKey);

  WriteFile(release / "readme.txt", "hello");
  // An old signature lies in the way. It must be replaced, and it must not be counted as a release
  // file: the output below speaks of 1 file, readme.txt.
  WriteFile(release / "KivraUpdate.ini.sig", "stale");
  const TRun published = Publish({"--release", release.Path(), "--version", "1.0.0.0", "--sign", name + ".key"});
  ASSERT_EQ(published.Status, 0) << published.Err;
  const std::string manifest = release / "KivraUpdate.ini";
  // release.Path() already ends with '/', so the manifest's name follows it directly.
  EXPECT_EQ(published.Out, "kivra-publish: wrote " + release.Path() +
                               "KivraUpdate.ini: release 1.0.0.0, 1 files (1 new, 0 changed, 0 unchanged)\n" +
                               "kivra-publish: wrote " + manifest + ".sig\n");
  // The signature file ends with a line end, and VerifyMessage gets it untrimmed, so a reader can
  // pass on the file's content as it is.
  const std::string signature = ReadFile(manifest + ".sig");
  EXPECT_EQ(signature.substr(signature.size() - 2), "\r\n");
  EXPECT_TRUE(VerifyMessage(ReadFile(manifest), signature, publicKey));
  // A single blank at the end is enough to break the signature, since it covers the manifest's
  // bytes and not its parsed values.
  EXPECT_FALSE(VerifyMessage(ReadFile(manifest) + " ", signature, publicKey));

  // Signing alone: an existing manifest, changed by hand.
  WriteFile(manifest, ReadFile(manifest) + "; checked\r\n");
  EXPECT_FALSE(VerifyMessage(ReadFile(manifest), ReadFile(manifest + ".sig"), publicKey));
  // Without --release the manifest is only read and signed as it stands, so the line added by hand
  // stays and is covered by the new signature.
  const TRun signedAlone = Publish({"--sign", name + ".key", "--manifest", manifest});
  ASSERT_EQ(signedAlone.Status, 0) << signedAlone.Err;
  EXPECT_EQ(signedAlone.Out, "kivra-publish: wrote " + manifest + ".sig\n");
  EXPECT_TRUE(VerifyMessage(ReadFile(manifest), ReadFile(manifest + ".sig"), publicKey));

  const TRun missing = Publish({"--sign", name + ".key", "--manifest", keys / "none.ini"});
  EXPECT_EQ(missing.Status, 1);
  EXPECT_EQ(missing.Err, "kivra-publish: Cannot read \"" + keys / "none.ini" + "\": no such file\n");
}

// A version that is no dotted numbers is never signed and never carried on
// from a previous manifest: the updater would take it as newer and then fail
// every later comparison. The error names the value and its line.
TEST(PublishCommand, VersionsThatAreNoNumbersAreRefusedNamingTheLine) {
  testutil::TempDir keys, release, work;
  // One key pair serves all rows. Signing would work with it, so the refusals below come from the
  // manifest's text.
  ASSERT_EQ(Publish({"--keygen", keys / "k"}).Status, 0);
  WriteFile(release / "a.txt", "a");
  const std::string manifest = work / "KivraUpdate.ini";
  const struct {
    const char* text;
    bool sign;  // --sign --manifest; else --release with this as --previous
    const char* error;
  } cases[] = {
      {"; edited by hand\r\n[Version]\r\nVer=1.8.0.O\r\n[Files]\r\nF1=a.txt|1.8.0.0\r\n", true,
       "[Version] Ver=1.8.0.O on line 3 is not dotted decimal numbers such as 1.2.0.0"},
      {"[Version]\r\nVer=1.8.0.1\r\n[Files]\r\nF1=b.txt|1\r\nF2=a.txt|1.0.0.l\r\n", true,
       "[Files] F2=a.txt|1.0.0.l on line 5: the version \"1.0.0.l\" of a.txt is not dotted decimal numbers such as "
       "1.2.0.0"},
      {"[Version]\r\nVer=1.0\r\n[Files]\r\nF1=a.txt|1.0.0.l|"
       "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb|1\r\n",
       false,
       "[Files] F1=a.txt|1.0.0.l|ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb|1 on line 4: the "
       "version \"1.0.0.l\" of a.txt is not dotted decimal numbers such as 1.2.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(manifest, c.text);
    // Both routes read the same manifest and must report it in the same words: as the file to
    // sign, or as the previous release.
    const TRun run = c.sign ? Publish({"--sign", keys / "k.key", "--manifest", manifest})
                            : Publish({"--release", release.Path(), "--version", "2.0", "--previous", manifest});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, "kivra-publish: \"" + manifest + "\": " + c.error + "\n");
    EXPECT_EQ(run.Out, "");
    // Each route has its own place for output, the signature beside the manifest or a new manifest
    // in the release folder. Both are checked in each round, so neither may leave anything behind.
    EXPECT_FALSE(fs::exists(manifest + ".sig"));
    EXPECT_FALSE(fs::exists(release / "KivraUpdate.ini"));
  }
}

// A release takes the previous release's server addresses unless told
// otherwise; the publisher is shown which ones went on.
TEST(PublishCommand, TellsWhichRemoteURLsThePreviousManifestGaveOn) {
  testutil::TempDir release, work;
  WriteFile(release / "a.txt", "a");
  const std::string withBoth = work / "both.ini", without = work / "none.ini";
  WriteFile(withBoth,
            "[Version]\r\nVer=1\r\n[RemoteServer]\r\nRemoteURLPath=http://old.example/u/\r\n"
            "RemoteIPPath=http://192.0.2.7/u/\r\n");
  WriteFile(without, "[Version]\r\nVer=1\r\n");
  // Each address carried over gets a line of its own with this beginning. When none is, a single
  // line with "URLs" and "none" says so.
  const std::string from = "kivra-publish: remote URL carried over from " + withBoth + ": ";
  // An option that is left out lets the old address through, one with a value replaces it, and an
  // empty one drops it. So a new --remote-url leaves just the IP address to be told, and two empty
  // options leave none. Without --previous there is nothing to tell, not even "none".
  const struct {
    std::vector<std::string> extra;
    std::string told;  // the lines after "wrote ..."
  } cases[] = {
      {{"--previous", withBoth},
       from + "RemoteURLPath=http://old.example/u/\n" + from + "RemoteIPPath=http://192.0.2.7/u/\n"},
      {{"--previous", withBoth, "--remote-url=http://new.example/u/"}, from + "RemoteIPPath=http://192.0.2.7/u/\n"},
      {{"--previous", withBoth, "--remote-url=", "--remote-ip-url="},
       "kivra-publish: remote URLs carried over from " + withBoth + ": none\n"},
      {{"--previous", without}, "kivra-publish: remote URLs carried over from " + without + ": none\n"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // The manifest goes to work, outside the release, and each round writes over the one before.
    // Version 2 is above the 1 of both previous manifests, so no row fails on the version.
    std::vector<std::string> args{"--release", release.Path(), "--version", "2", "--out", work / "out.ini"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const TRun run = Publish(args);
    ASSERT_EQ(run.Status, 0) << run.Err;
    // Skips the "wrote ..." line. When that is the only line, firstLine equals the length of the
    // output and substr gives the empty text that the last row expects.
    const std::size_t firstLine = run.Out.find('\n') + 1;
    EXPECT_EQ(run.Out.substr(firstLine), c.told) << run.Out;
  }
}

}  // namespace
