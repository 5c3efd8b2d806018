// What the system says about the machine and the user's language. Each OS
// asks its own sources (uname/gethostname/locale here; GetComputerNameW and
// GetUserDefaultUILanguage on Windows).
#pragma once

#include <string>

namespace platform {

// The computer's name; "" when the system cannot tell.
[[nodiscard]] std::string ComputerName();
// The operating system and the machine's architecture as a user agent names
// them ("Linux x86_64"); "" when the system cannot tell.
[[nodiscard]] std::string OsDescription();
// System default language as a Windows language id: zh_CN -> 2052,
// zh_TW/zh_HK -> 1028, anything else 1033.
[[nodiscard]] int SystemDefaultLanguageId();

}  // namespace platform
