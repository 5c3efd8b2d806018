// The built kivra-publish program: usage, errors, keys and signatures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/IniFiles.h"
#include "base/Signing.h"
#include "base/SysUtils.h"
#include "platform/Platform.h"
#include "testlib/TestUtil.h"
#include "update/uUpdateFiles.h"

namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

struct TRun {
  int Status = -1;
  std::string Out, Err;
};

TRun Publish(const std::vector<std::string>& args) {
  testutil::TempDir io;
  std::vector<std::string> shArgs{"-c", "exec \"$@\" >'" + io / "out" + "' 2>'" + io / "err" + "'", "sh",
                                  KIVRA_PUBLISH_PATH};
  shArgs.insert(shArgs.end(), args.begin(), args.end());
  TRun run;
  if (auto child = platform::SpawnProcess("/bin/sh", shArgs)) run.Status = child->Wait().ValueOr(-1);
  run.Out = ReadFile(io / "out");
  run.Err = ReadFile(io / "err");
  return run;
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(PublishCommand, UsageOnHelpAndOnWrongArguments) {
  const TRun help = Publish({"--help"});
  EXPECT_EQ(help.Status, 0);
  EXPECT_TRUE(StartsWith(help.Out, "usage:\n  kivra-publish --release DIR --version VER")) << help.Out;
  EXPECT_EQ(help.Err, "");

  testutil::TempDir dir;
  const struct {
    std::vector<std::string> args;
    const char* error;
  } wrong[] = {
      {{}, "nothing to do"},
      {{"--frobnicate"}, "unknown option \"--frobnicate\""},
      {{"stray"}, "unexpected argument \"stray\""},
      {{"--release"}, "--release needs a value"},
      {{"--release", dir.Path()}, "--release needs --version"},
      {{"--release", dir.Path(), "--version", "1.x"}, "--version \"1.x\" is not dotted decimal numbers such as 1.2.0.0"},
      {{"--release", dir.Path(), "--version=1", "--version=2"}, "--version is given twice"},
      {{"--release", dir.Path(), "--version=1", "--mode=3"}, "--mode is 0, 1 or 2"},
      {{"--release", dir.Path(), "--version=1", "--remote-url=http://h/u"},
       "--remote-url must end with '/': the updater appends file names to it"},
      {{"--release", dir.Path(), "--version=1", "--manifest=m"}, "--manifest does not go with --release"},
      {{"--keygen", dir / "k", "--version=1"}, "--version does not go with --keygen"},
      {{"--manifest", dir / "m"}, "--manifest needs --sign"},
  };
  for (const auto& w : wrong) {
    const TRun run = Publish(w.args);
    EXPECT_EQ(run.Status, 2) << w.error;
    EXPECT_EQ(run.Err, std::string("kivra-publish: ") + w.error + "\n\n" + help.Out);
    EXPECT_EQ(run.Out, "");
  }
}

TEST(PublishCommand, ErrorsNameTheFileAndWriteNothing) {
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
  EXPECT_FALSE(fs::exists(release / "KivraUpdate.ini"));
}

// Keys are made once, the secret one private; a signed release verifies
// with the public key, and only while the manifest is unchanged.
TEST(PublishCommand, KeygenPublishSignAndVerify) {
  testutil::TempDir keys, release;
  const std::string name = keys / "publisher";
  const TRun made = Publish({"--keygen", name});
  ASSERT_EQ(made.Status, 0) << made.Err;
  struct stat st {};
  ASSERT_EQ(stat((name + ".key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string secretKey = ReadFile(name + ".key");
  const std::string publicKey = Trim(ReadFile(name + ".pub"));
  EXPECT_TRUE(IsPublicKeyText(publicKey)) << publicKey;

  // Neither file is ever overwritten.
  for (const char* existing : {".key", ".pub"}) {
    testutil::TempDir other;
    WriteFile(other / std::string("k") + existing, "keep");
    const TRun again = Publish({"--keygen", other / "k"});
    EXPECT_EQ(again.Status, 1);
    EXPECT_EQ(again.Err, "kivra-publish: \"" + other / "k" + existing + "\" exists already; keys are never overwritten\n");
    EXPECT_EQ(ReadFile(other / std::string("k") + existing), "keep");
    EXPECT_FALSE(fs::exists(other / "k" + (std::string(existing) == ".key" ? ".pub" : ".key")));
  }
  EXPECT_EQ(ReadFile(name + ".key"), secretKey);

  WriteFile(release / "readme.txt", "hello");
  WriteFile(release / "KivraUpdate.ini.sig", "stale");
  const TRun published = Publish({"--release", release.Path(), "--version", "1.0.0.0", "--sign", name + ".key"});
  ASSERT_EQ(published.Status, 0) << published.Err;
  const std::string manifest = release / "KivraUpdate.ini";
  EXPECT_EQ(published.Out, "kivra-publish: wrote " + release.Path() + "KivraUpdate.ini: release 1.0.0.0, 1 files (1 new, 0 changed, 0 unchanged)\n" +
                               "kivra-publish: wrote " + manifest + ".sig\n");
  const std::string signature = ReadFile(manifest + ".sig");
  EXPECT_EQ(signature.substr(signature.size() - 2), "\r\n");
  EXPECT_TRUE(VerifyMessage(ReadFile(manifest), signature, publicKey));
  EXPECT_FALSE(VerifyMessage(ReadFile(manifest) + " ", signature, publicKey));

  // Signing alone: an existing manifest, changed by hand.
  WriteFile(manifest, ReadFile(manifest) + "; checked\r\n");
  EXPECT_FALSE(VerifyMessage(ReadFile(manifest), ReadFile(manifest + ".sig"), publicKey));
  const TRun signedAlone = Publish({"--sign", name + ".key", "--manifest", manifest});
  ASSERT_EQ(signedAlone.Status, 0) << signedAlone.Err;
  EXPECT_EQ(signedAlone.Out, "kivra-publish: wrote " + manifest + ".sig\n");
  EXPECT_TRUE(VerifyMessage(ReadFile(manifest), ReadFile(manifest + ".sig"), publicKey));

  const TRun missing = Publish({"--sign", name + ".key", "--manifest", keys / "none.ini"});
  EXPECT_EQ(missing.Status, 1);
  EXPECT_EQ(missing.Err, "kivra-publish: Cannot read \"" + keys / "none.ini" + "\": no such file\n");
}

}  // namespace
