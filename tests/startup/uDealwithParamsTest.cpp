/*
 * Tests command line handling at three levels: matching one parameter against a switch, walking a
 * whole argv into process-wide flags, and joining the parameters back into one string. Argv builds
 * the argument array that the parsing and joining tests pass in. ParseCommandLine leaves its
 * results in globals that outlive the call, so ResetParamsForTests has to run before each parse
 * and once more at the end.
 */
#include "startup/uDealwithParams.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// argv with the program's own path in front.
struct Argv {
  // The vector holds bare pointers, so the strings must outlive the Argv; the tests pass literals.
  explicit Argv(std::vector<const char*> params) : FArgs{"/opt/app/KivraUpdate.exe"} {
    FArgs.insert(FArgs.end(), params.begin(), params.end());
  }
  int argc() const { return static_cast<int>(FArgs.size()); }
  const char* const* argv() const { return FArgs.data(); }
  std::vector<const char*> FArgs;
};

}  // namespace

TEST(MatchSwitch, WholeParameterTrimmedEitherFormAnyLetterCase) {
  struct Case {
    const char* param;
    bool match;
  };
  // Blanks are cut only at the ends, so "/ q" fails while "\t/q\r\n" matches.
  const Case cases[] = {
      {"/q", true},       {"-q", true},   {"/Q", true},      {"-Q", true}, {" /q ", true},
      {"\t/q\r\n", true}, {"/qq", false}, {"/quiet", false}, {"q", false}, {"--q", false},
      {"\\q", false},     {"/ q", false}, {"x /q", false},   {"", false},  {"/s", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchSwitch(c.param, "/q"), c.match) << '"' << c.param << '"';
  EXPECT_TRUE(MatchSwitch("-AutoLogin", "/autologin"));
  EXPECT_FALSE(MatchSwitch("/autologinx", "/autologin"));
}

TEST(ParseCommandLine, Switches) {
  struct Case {
    std::vector<const char*> params;
    bool autoStart, debug, run, autoLogin;
    const char *value1, *value2;
  };
  // /autologin consumes the next two parameters: in the repeated case c and d replace a and b, and
  // /run after them is still read as a switch. Missing values end up empty, and " a " arrives as
  // "a".
  const Case cases[] = {
      {{}, false, false, false, false, "", ""},
      {{"/q", "/s", "other"}, false, false, false, false, "", ""},
      {{"/AUTOSTART", " -debug ", "-Run"}, true, true, true, false, "", ""},
      {{"/autologin", " a ", "b", "/q"}, false, false, false, true, "a", "b"},
      {{"/autologin", "/q", "x"}, false, false, false, true, "/q", "x"},
      // The two values are taken as values, not as switches.
      {{"-autologin", "/debug", "/run"}, false, false, false, true, "/debug", "/run"},
      {{"/autologin", "a"}, false, false, false, true, "a", ""},
      {{"/autologin"}, false, false, false, true, "", ""},
      {{"/autologin", "a", "b", "/autologin", "c", "d", "/run"}, false, false, true, true, "c", "d"},
      {{"/debug:1", "--debug", "debug"}, false, false, false, false, "", ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    ResetParamsForTests();
    const Argv a(c.params);
    ParseCommandLine(a.argc(), a.argv());
    EXPECT_EQ(AutoStart, c.autoStart) << "case " << i;
    EXPECT_EQ(DebugParam, c.debug) << "case " << i;
    EXPECT_EQ(RunParam, c.run) << "case " << i;
    EXPECT_EQ(AutoLogin, c.autoLogin) << "case " << i;
    EXPECT_EQ(AutoLoginValue1, c.value1) << "case " << i;
    EXPECT_EQ(AutoLoginValue2, c.value2) << "case " << i;
  }
  ResetParamsForTests();
}

TEST(GetAllParams, EachParameterAfterOneBlankNotQuotedAgain) {
  EXPECT_EQ(GetAllParams(Argv({}).argc(), Argv({}).argv()), "");
  const Argv q({"/q"});
  EXPECT_EQ(GetAllParams(q.argc(), q.argv()), " /q");
  // The empty parameter adds just its blank, which gives the two blanks before -debug.
  const Argv several({"/q", "a b", "", "-debug"});
  EXPECT_EQ(GetAllParams(several.argc(), several.argv()), " /q a b  -debug");
}
