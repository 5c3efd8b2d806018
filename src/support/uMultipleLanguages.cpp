#include "support/uMultipleLanguages.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "base/Encoding.h"
#include "base/IniFiles.h"
#include "base/Failure.h"
#include "base/SysUtils.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Status.h"
#include "platform/SystemInfo.h"
#include "support/uVxDbg.h"

namespace {

constexpr const char* kAppSection = "Application";
constexpr const char* kAppLanguageKey = "Language";
constexpr const char* kTextSection = "General";

std::atomic<int> gSystemLanguageOverride{0};

std::mutex gInstanceMutex;
std::unique_ptr<TMultipleLanguages> gInstance;

std::string AppsIniFileName() { return platform::ApplicationDir() + "Apps.ini"; }

std::string DefaultLanguageId() {
  int id = gSystemLanguageOverride.load();
  if (id == 0) id = platform::SystemDefaultLanguageId();
  switch (id) {
    case 0x0804:
      return "ChineseGB";
    case 0x0404:
      return "ChineseBig5";
    default:
      return "English";
  }
}

// The list's spelling of an identifier (letter case ignored), or nullptr.
// Language files are named after the list's spelling, so an identifier in
// other letter case still finds its file on a case-sensitive file system.
const std::string* FindListed(const TStringList& list, const std::string& id) {
  for (const auto& item : list)
    if (SameText(item, id)) return &item;
  return nullptr;
}

// A settings file that is there but cannot be used (too large, unreadable)
// is logged, and its reads count as a missing file's: the program goes on
// with its defaults. Returns false for such a file.
bool UsableSettings(const TIniFile& ini) {
  const TFailure failure = ini.ReadFailure();
  if (failure) DebugLog("读取设置失败：" + FailureLogText(failure));
  return !failure;
}

// Records the language in use in Apps.ini. A file that cannot be written (an
// installation this user may not change) keeps its old choice: the program
// goes on in the language it chose, and the log says why it is not kept.
void RememberLanguage(const std::string& id) {
  try {
    TIniFile(AppsIniFileName()).WriteString(kAppSection, kAppLanguageKey, id);
  } catch (const EFailure& e) {
    DebugLog("写入设置失败：" + FailureLogText(e.Failure()));
  }
}

// A string list property takes a value's lines from its "||"-separated parts;
// an empty value clears the list.
TStringList SplitLines(const std::string& value) {
  TStringList lines;
  if (value.empty()) return lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = value.find("||", start);
    if (at == std::string::npos) break;
    lines.push_back(value.substr(start, at - start));
    start = at + 2;
  }
  lines.push_back(value.substr(start));
  return lines;
}

void ApplyValue(TComponentModel* component, const std::string& property, const std::string& value) {
  if (!component) return;
  if (property == "EditLabel.Caption") {
    TPersistentModel* label = component->EditLabel();
    if (!label) throw EInvalidCast("Invalid class typecast");
    auto caption = label->FindPropInfo("Caption");
    if (caption) label->SetPropValue(caption->Name, value);
    return;
  }
  auto info = component->FindPropInfo(property);
  if (!info) return;
  switch (info->Kind) {
    case tkInteger:
      component->SetPropValue(info->Name, static_cast<int64_t>(StrToInt(value)));
      break;
    case tkString:
    case tkLString:
    case tkUString:
      component->SetPropValue(info->Name, value);
      break;
    case tkClass:
      if (info->TypeName == "TStrings") component->SetPropValue(info->Name, SplitLines(value));
      break;
    default:
      break;
  }
}

// A language file holds one line per key: line breaks inside a text would
// split it into bogus lines, so they become blanks.
std::string OneLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string BoundLabelCaption(const TComponentModel& component, const TPropInfo& info) {
  TPropValue value = component.GetPropValue(info.Name);
  auto* const* label = std::get_if<TPersistentModel*>(&value);
  if (!label || !*label) return {};
  auto caption = (*label)->FindPropInfo("Caption");
  return caption ? PropValueToText((*label)->GetPropValue(caption->Name)) : std::string();
}

void WriteWholeFile(const std::string& path, const std::string& data) {
  if (const platform::Status written = platform::WriteFileAtomic(path, data); !written)
    throw Exception(written.Message());
}

// Appends `text` (UTF-8, CR LF lines) at the end of an existing file,
// keeping its encoding and every byte already in it.
void AppendToTextFile(const std::string& path, const std::string& text) {
  auto data = platform::ReadFileBytes(path);
  if (!data) throw Exception(data.Error().Message());
  std::string& bytes = *data;
  const TByteOrderMark mark = ByteOrderMarkOf(bytes);
  if (mark == TByteOrderMark::Utf16Le) {
    const std::size_t n = bytes.size();
    if (n > 2 && !(n >= 4 && bytes[n - 2] == '\n' && bytes[n - 1] == '\0')) bytes += Utf8ToUtf16Le("\r\n");
    bytes += Utf8ToUtf16Le(text);
  } else {
    if (bytes.size() > ByteOrderMarkBytes(mark).size() && bytes.back() != '\n') bytes += "\r\n";
    bytes += text;
  }
  WriteWholeFile(path, bytes);
}

// Keeps the form's drawing suspended for the life of the guard.
class TUpdateGuard {
 public:
  explicit TUpdateGuard(TFormModel& form) : FForm(form) { FForm.BeginUpdate(); }
  ~TUpdateGuard() { FForm.EndUpdate(); }
  TUpdateGuard(const TUpdateGuard&) = delete;
  TUpdateGuard& operator=(const TUpdateGuard&) = delete;

 private:
  TFormModel& FForm;
};

}  // namespace

TMultipleLanguages::TMultipleLanguages() {
  FLanguageFileDir = platform::ApplicationDir() + "Languages/";
  FLanguageFile = FLanguageFileDir + "English.lng";
  FLngConfigFileName = FLanguageFileDir + "Language.ini";
  if (const TIniFile list(FLngConfigFileName); UsableSettings(list)) FLanguages = list.ReadSections();

  TIniFile apps(AppsIniFileName());
  // An Apps.ini that cannot be read is not rewritten: its choice is unknown,
  // and the write would be refused anyway.
  const bool appsUsable = UsableSettings(apps);
  std::string id = appsUsable ? apps.ReadString(kAppSection, kAppLanguageKey, "") : std::string();
  if (Trim(id).empty()) {
    id = DefaultLanguageId();
    if (appsUsable) RememberLanguage(id);
  }
  if (const std::string* listed = FindListed(FLanguages, id)) FLanguageFile = FLanguageFileDir + *listed + ".lng";
  if (platform::FileExists(FLanguageFile)) {
    LoadTextTable();
    FLanguageID = id;
  }
}

void TMultipleLanguages::LoadTextTable() {
  const TIniFile file(FLanguageFile);
  FMultipleLanguageValues = UsableSettings(file) ? file.ReadSectionValues(kTextSection) : TStringList();
}

std::string TMultipleLanguages::GetText(const std::string& AID) const {
  for (const auto& line : FMultipleLanguageValues) {
    std::size_t eq = line.find('=');
    if (eq != std::string::npos && SameText(std::string_view(line).substr(0, eq), AID)) return line.substr(eq + 1);
  }
  return {};
}

bool TMultipleLanguages::TranslateForm(TFormModel& AForm) {
  bool result = true;
  TUpdateGuard suspended(AForm);
  try {
    const std::string className = AForm.ClassName();
    const TStringList lines = TIniFile(FLanguageFile).ReadSectionValues(className);
    for (const auto& line : lines) {
      std::size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      const std::string value = line.substr(eq + 1);
      std::size_t dot = key.find('.');
      const std::string componentName = dot == std::string::npos ? std::string() : key.substr(0, dot);
      const std::string property = dot == std::string::npos ? key : key.substr(dot + 1);
      if (componentName == className)
        AForm.SetCaption(value);
      else
        ApplyValue(AForm.FindComponent(componentName), property, value);
    }
  } catch (const std::exception&) {
    result = false;
  }
  return result;
}

void TMultipleLanguages::SetLanguageID(const std::string& value) {
  if (value == FLanguageID) return;
  FLanguageID = value;
  std::string file = FLanguageFile;
  if (const std::string* listed = FindListed(FLanguages, value)) file = FLanguageFileDir + *listed + ".lng";
  // Without its file the old language stays in force, for the forms opened
  // later as well: the path moves only together with the text table.
  if (!platform::FileExists(file)) return;
  FLanguageFile = file;
  LoadTextTable();
  // A form may close while another is translated: work on a snapshot.
  const std::vector<TFormModel*> forms = Screen().Forms();
  for (TFormModel* form : forms) TranslateForm(*form);
  RememberLanguage(value);
}

void TMultipleLanguages::GetLanguageInfo(const std::string& LanguageID, TStringList& MenuItems) const {
  MenuItems.clear();
  TIniFile list(FLngConfigFileName);
  for (const auto& key : list.ReadSection(LanguageID)) MenuItems.push_back(list.ReadString(LanguageID, key, ""));
}

std::string TMultipleLanguages::BuildLanguageFile(const std::string& ALanguageFile, TFormModel& AForm) {
  const std::string className = AForm.ClassName();
  TStringList lines{"[" + className + "]", className + ".Caption=" + OneLine(AForm.Caption())};
  for (TComponentModel* component : AForm.Components()) {
    if (!component) continue;
    const std::string name = component->Name();
    for (const TPropInfo& info : component->PropList()) {
      if (info.TypeName == "TBoundLabel") {
        lines.push_back(name + ".EditLabel.Caption=" + OneLine(BoundLabelCaption(*component, info)));
        continue;
      }
      if (info.Kind == tkEnumeration || info.Kind == tkSet || info.Kind == tkClass || info.Kind == tkMethod) continue;
      if (info.Name != "Caption" && info.Name != "Hint" && info.Name != "Text") continue;
      std::string text = PropValueToText(component->GetPropValue(info.Name));
      if (!text.empty()) lines.push_back(name + "." + info.Name + "=" + OneLine(text));
    }
  }

  const std::string text = StringsText(lines);
  if (!platform::FileExists(ALanguageFile)) {
    WriteWholeFile(ALanguageFile, text);
  } else {
    {
      TIniFile file(ALanguageFile);
      if (file.SectionExists(className)) file.EraseSection(className);
    }
    AppendToTextFile(ALanguageFile, text);
  }
  return text;
}

TMultipleLanguages& MultipleLanguages() {
  std::lock_guard lock(gInstanceMutex);
  if (!gInstance) gInstance = std::make_unique<TMultipleLanguages>();
  return *gInstance;
}

void ResetMultipleLanguages() {
  std::lock_guard lock(gInstanceMutex);
  gInstance.reset();
}

void SetSystemLanguageIdOverride(int languageId) { gSystemLanguageOverride.store(languageId); }

std::string GetLngText(const std::string& id) { return MultipleLanguages().GetText(id); }
