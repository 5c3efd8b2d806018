/*
 * Turns the command line into the process-wide switch values. ParseCommandLine tests each
 * parameter with MatchSwitch and only ever turns a flag on, so a second call adds to the first
 * until ResetParamsForTests clears them.
 */
#include "startup/uDealwithParams.h"

#include "base/SysUtils.h"

bool AutoStart = false;
bool DebugParam = false;
bool RunParam = false;
bool AutoLogin = false;
std::string AutoLoginValue1;
std::string AutoLoginValue2;

bool MatchSwitch(const std::string& param, const std::string& aSwitch) {
  const std::string name = !aSwitch.empty() && (aSwitch[0] == '/' || aSwitch[0] == '-') ? aSwitch.substr(1) : aSwitch;
  const std::string p = Trim(param);
  return SameText(p, "/" + name) || SameText(p, "-" + name);
}

void ParseCommandLine(int argc, const char* const* argv) {
  const auto param = [argc, argv](int i) { return i < argc && argv[i] ? std::string(argv[i]) : std::string(); };
  for (int i = 1; i < argc; ++i) {
    const std::string p = param(i);
    if (MatchSwitch(p, "/autostart")) AutoStart = true;
    if (MatchSwitch(p, "/debug")) DebugParam = true;
    if (MatchSwitch(p, "/run")) RunParam = true;
    if (MatchSwitch(p, "/autologin")) {
      AutoLogin = true;
      // The increment consumes the value, so "/autologin /debug x" gives "/debug" and "x" and
      // leaves DebugParam alone; past the last parameter the lambda yields "".
      AutoLoginValue1 = Trim(param(++i));
      AutoLoginValue2 = Trim(param(++i));
    }
  }
}

std::string GetAllParams(int argc, const char* const* argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    text += ' ';
    if (argv[i]) text += argv[i];
  }
  return text;
}

void ResetParamsForTests() {
  AutoStart = DebugParam = RunParam = AutoLogin = false;
  AutoLoginValue1.clear();
  AutoLoginValue2.clear();
}
