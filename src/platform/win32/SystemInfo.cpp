// Computer name, system description and language on Windows.
#include "platform/SystemInfo.h"

#include "platform/win32/WinUtil.h"

namespace platform {

std::string ComputerName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buf, &size)) return {};
  return win32::Narrow(std::wstring_view(buf, size));
}

std::string OsDescription() {
  // GetVersionEx reports what the program's manifest claims to support;
  // RtlGetVersion reports the system's own version.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return {};
  const auto rtlGetVersion =
      reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (!rtlGetVersion || rtlGetVersion(&version) != 0) return {};
  std::string text =
      "Windows NT " + std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion);
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      text += " x86_64";
      break;
    case PROCESSOR_ARCHITECTURE_ARM64:
      text += " aarch64";
      break;
    case PROCESSOR_ARCHITECTURE_INTEL:
      text += " i686";
      break;
    default:
      break;
  }
  return text;
}

int SystemDefaultLanguageId() {
  // The same three answers as from a locale name elsewhere: zh-CN, zh-TW or
  // zh-HK, anything else English.
  switch (GetUserDefaultUILanguage()) {
    case MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED):
      return 2052;
    case MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_TRADITIONAL):
    case MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_HONGKONG):
      return 1028;
    default:
      return 1033;
  }
}

}  // namespace platform
