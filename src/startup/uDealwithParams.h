// The command-line switches "/autostart", "/debug", "/run" and "/autologin"
// (each also with "-"), read once at start-up into process-wide values.
#pragma once

#include <string>

extern bool AutoStart;
extern bool DebugParam;
extern bool RunParam;
extern bool AutoLogin;
extern std::string AutoLoginValue1;  // the parameter after "/autologin", trimmed
extern std::string AutoLoginValue2;  // the second parameter after it, trimmed

// Reads argv[1..argc-1]. The two parameters after "/autologin" are its values
// and are not examined as switches; a missing one reads as "".
void ParseCommandLine(int argc, const char* const* argv);

// True when `param`, trimmed of codes 0..32, is the switch in its "/" or "-"
// form, ignoring the letter case of A..Z. `aSwitch` is written "/x".
[[nodiscard]] bool MatchSwitch(const std::string& param, const std::string& aSwitch);

// Parameters 1 to the last, each preceded by one blank, not quoted again:
// "" without parameters, " /q" for the single switch "/q".
[[nodiscard]] std::string GetAllParams(int argc, const char* const* argv);

// Tests: every value back to false / empty.
void ResetParamsForTests();
