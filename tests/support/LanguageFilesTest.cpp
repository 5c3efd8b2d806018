// The shipped language files: every language has a text for every
// identifier and a replacement for every designed text, in its own encoding.
#include <gtest/gtest.h>
#include <iconv.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/IniFiles.h"
#include "support/uFailureText.h"

namespace {

const std::string kDir = KIVRA_SOURCE_DIR "/data/Languages/";
const char* const kLanguages[] = {"English", "ChineseGB", "ChineseBig5"};

// Section -> its keys.
std::map<std::string, std::set<std::string>> KeysOf(const std::string& language) {
  TIniFile file(kDir + language + ".lng");
  std::map<std::string, std::set<std::string>> keys;
  for (const auto& section : file.ReadSections()) {
    auto list = file.ReadSection(section);
    keys[section] = std::set<std::string>(list.begin(), list.end());
  }
  return keys;
}

bool EncodableIn(const char* charset, const std::string& utf8) {
  iconv_t cd = iconv_open(charset, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string in = utf8, out(utf8.size() * 4 + 4, '\0');
  char* inp = in.data();
  char* outp = out.data();
  size_t inLeft = in.size(), outLeft = out.size();
  const bool ok = iconv(cd, &inp, &inLeft, &outp, &outLeft) != static_cast<size_t>(-1) && inLeft == 0;
  iconv_close(cd);
  return ok;
}

TEST(LanguageFiles, AllLanguagesHaveTheSameKeys) {
  const auto english = KeysOf("English");
  ASSERT_TRUE(english.count("General"));
  // The texts the program asks for by identifier, in every language: the
  // built-in English failure texts are only a fallback.
  std::vector<std::string> required = FailureTextIds();
  for (const char* id : {"ProxyPortRange", "ProxyTestSiteReached", "ProxyTestSiteFailed", "ProxyTestServerReached",
                         "ProxyTestServerFailed", "ConnectProxySuccess", "ConnectProxyFailue", "AskElevation", "BCOK",
                         "BCYes", "BCNo", "MTConfirmation", "MTInformation"})
    required.emplace_back(id);
  for (const char* language : kLanguages) {
    const auto keys = KeysOf(language);
    for (const std::string& id : required) EXPECT_TRUE(keys.at("General").count(id)) << language << ": " << id;
    ASSERT_TRUE(keys.count("TKivraUpdateMainForm")) << language;
    EXPECT_TRUE(keys.at("TKivraUpdateMainForm").count("TKivraUpdateMainForm.Caption")) << language;
  }
  for (const char* language : kLanguages) {
    SCOPED_TRACE(language);
    EXPECT_EQ(KeysOf(language), english);
    TIniFile file(kDir + language + ".lng");
    for (const auto& [section, keys] : english)
      for (const auto& key : keys) EXPECT_FALSE(file.ReadString(section, key, "").empty()) << section << "." << key;
  }
}

// Traditional characters in the simplified file, or simplified ones in the
// traditional file, are mistakes that a reader sees at once.
TEST(LanguageFiles, ChineseTextsAreInTheirOwnCharacterSets) {
  for (const auto& [language, charset] : {std::pair{"ChineseBig5", "BIG5"}, std::pair{"ChineseGB", "GB2312"}}) {
    TIniFile file(kDir + language + ".lng");
    for (const auto& section : file.ReadSections())
      for (const auto& key : file.ReadSection(section)) {
        const std::string text = file.ReadString(section, key, "");
        EXPECT_TRUE(EncodableIn(charset, text)) << language << ": " << key << "=" << text;
      }
  }
}

// A message names what it is about: every failure text that the program
// fills with a URL, file or directory keeps the place holder in every
// language, and no language adds one the English text lacks.
TEST(LanguageFiles, FailureTextsKeepTheirPlaceHolders) {
  TIniFile english(kDir + "English.lng");
  for (const char* language : kLanguages) {
    TIniFile file(kDir + language + ".lng");
    for (const std::string& id : FailureTextIds()) {
      const std::string want = english.ReadString("General", id, ""), got = file.ReadString("General", id, "");
      for (const char* holder : {"%1", "%2", "%3"})
        EXPECT_EQ(got.find(holder) != std::string::npos, want.find(holder) != std::string::npos)
            << language << ": " << id << "=" << got;
    }
  }
}

}  // namespace
