#include "support/uFormAutoConfig.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Failure.h"
#include "base/SysUtils.h"
#include "platform/Paths.h"
#include "support/uVxDbg.h"

namespace {

constexpr const char* kStoreFileName = "fac.dat";

// Properties saved on every class; letter case counts.
constexpr std::string_view kAlwaysSaved[] = {"Text", "Checked", "Value", "Date", "Time"};
// Properties saved on one class only.
constexpr std::pair<std::string_view, std::string_view> kClassSpecific[] = {
    {"TRzSizePanel", "Width"},
    {"TRzSizePanel", "Height"},
    {"TRzSplitter", "Position"},
};

// The window state numbers are the ordinals of these identifiers.
constexpr int kNormal = 0, kMinimized = 1, kMaximized = 2;
const std::vector<std::string> kWindowStates{"wsNormal", "wsMinimized", "wsMaximized"};

struct TBoundKey {
  const char* name;
  int32_t fallback;  // when the stored value is no integer
};
constexpr TBoundKey kBoundKeys[] = {{"Left", 0}, {"Top", 0}, {"Width", 400}, {"Height", 300}};

bool IsExcluded(const TStringList& excluded, std::string_view name) {
  return std::any_of(excluded.begin(), excluded.end(), [&](const std::string& e) { return SameText(e, name); });
}

bool IsSaved(const std::string& className, const std::string& property) {
  if (std::find(std::begin(kAlwaysSaved), std::end(kAlwaysSaved), property) != std::end(kAlwaysSaved)) return true;
  const std::string cls = Trim(className), prop = Trim(property);
  return std::any_of(std::begin(kClassSpecific), std::end(kClassSpecific),
                     [&](const auto& entry) { return entry.first == cls && entry.second == prop; });
}

// Each owned component followed by what it owns in turn, depth first.
void Collect(const TComponentModel& owner, std::vector<TComponentModel*>& out) {
  for (TComponentModel* c : owner.Components()) {
    if (!c) continue;
    out.push_back(c);
    Collect(*c, out);
  }
}

// The form's property of that name (letter case ignored); a form that lacks
// one breaks the TFormModel contract.
TPropInfo FormProp(const TFormModel& form, const char* name) {
  auto info = form.FindPropInfo(name);
  if (!info) throw EConvertError(Format("Unknown property: %s", name));
  return *info;
}

int64_t FormInt(const TFormModel& form, const char* name) {
  const TPropValue v = form.GetPropValue(FormProp(form, name).Name);
  const auto* i = std::get_if<int64_t>(&v);
  return i ? *i : 0;
}

int WindowStateOf(const TFormModel& form) {
  const TPropInfo info = FormProp(form, "WindowState");
  const std::string id = PropValueToText(form.GetPropValue(info.Name));
  for (int n = kNormal; n <= kMaximized; ++n)
    if (SameText(id, kWindowStates[n])) return n;
  return kNormal;
}

void SetWindowState(TFormModel& form, int state) {
  form.SetPropValue(FormProp(form, "WindowState").Name, kWindowStates[state]);
}

// Applies one stored text to a property by its kind; kinds that take no
// text are left alone.
void ApplyValue(TComponentModel& component, const TPropInfo& info, const std::string& value) {
  switch (info.Kind) {
    case tkInteger:
      component.SetPropValue(info.Name, static_cast<int64_t>(StrToInt(value)));
      return;
    case tkEnumeration:
      component.SetPropValue(info.Name, value);
      return;
    case tkFloat:
      component.SetPropValue(info.Name, StrToFloat(value));
      return;
    case tkString:
    case tkLString:
    case tkUString:
      component.SetPropValue(info.Name, value);
      return;
    default:
      return;
  }
}

std::unique_ptr<TFormAutoConfig> gStore;

}  // namespace

TFormAutoConfig::TFormAutoConfig(std::string fileName, std::string exeName)
    : FIni(std::move(fileName)),
      FExeName(exeName.empty() ? platform::ExtractFileName(platform::ExecutablePath()) : std::move(exeName)) {}

std::string TFormAutoConfig::SectionOf(const TFormModel& AForm) const { return FExeName + "." + AForm.Name(); }

void TFormAutoConfig::SaveFormConfig(TFormModel& AForm, const TStringList& Excluded) {
  std::vector<TComponentModel*> components;
  Collect(AForm, components);

  const std::string section = SectionOf(AForm);
  for (const TBoundKey& key : kBoundKeys) FIni.WriteString(section, key.name, std::to_string(FormInt(AForm, key.name)));
  FIni.WriteInteger(section, "WindowState", WindowStateOf(AForm));

  for (TComponentModel* component : components) {
    const std::string className = component->ClassName();
    const std::string name = component->Name();
    if (className == "TAction" || className == "TMenuItem" || IsExcluded(Excluded, name)) continue;
    if (name.empty()) continue;
    for (const TPropInfo& info : component->PropList()) {
      if (info.Kind == tkSet || info.Kind == tkClass || info.Kind == tkMethod) continue;
      if (!IsSaved(className, info.Name)) continue;
      FIni.WriteString(section, name + "." + info.Name, PropValueToText(component->GetPropValue(info.Name)));
    }
  }
}

void TFormAutoConfig::LoadFormConfig(TFormModel& AForm, const TStringList& Excluded) {
  // A store that is there but cannot be used restores nothing, as a missing
  // one does; the form keeps its designed layout.
  if (const TFailure failure = FIni.ReadFailure()) {
    DebugLog("读取设置失败：" + FailureLogText(failure));
    return;
  }
  const std::string section = SectionOf(AForm);

  int state = FIni.ReadInteger(section, "WindowState", kNormal);
  // Only a hand-edited file holds another number; normal is the state whose
  // stored bounds make sense on their own.
  if (state < kNormal || state > kMaximized) state = kNormal;
  SetWindowState(AForm, state);
  if (state == kNormal) {
    for (const TBoundKey& key : kBoundKeys) {
      if (!FIni.ValueExists(section, key.name)) continue;
      const int32_t v = FIni.ReadInteger(section, key.name, key.fallback);
      AForm.SetPropValue(FormProp(AForm, key.name).Name, static_cast<int64_t>(v));
    }
  } else if (state == kMinimized) {
    // A window that opens minimized is easily lost; it opens maximized.
    SetWindowState(AForm, kMaximized);
  }

  for (const std::string& key : FIni.ReadSection(section)) {
    const std::size_t dot = key.find('.');
    if (dot == std::string::npos) continue;
    const std::string componentName = key.substr(0, dot);
    const std::string property = key.substr(dot + 1);
    if (IsExcluded(Excluded, componentName)) continue;
    const std::string value = FIni.ReadString(section, key, "");
    TComponentModel* component = AForm.FindComponent(componentName);
    if (!component) continue;
    // A property part holding a further "." names no property.
    auto info = component->FindPropInfo(property);
    if (!info) continue;
    ApplyValue(*component, *info, value);
  }
}

TFormAutoConfig& FormAutoConfig() {
  if (!gStore) gStore = std::make_unique<TFormAutoConfig>(platform::ApplicationDir() + kStoreFileName);
  return *gStore;
}

void ResetFormAutoConfig() { gStore.reset(); }

void SaveFormConfig(TFormModel& AForm, const TStringList& Excluded) {
  FormAutoConfig().SaveFormConfig(AForm, Excluded);
}

void LoadFormConfig(TFormModel& AForm, const TStringList& Excluded) {
  FormAutoConfig().LoadFormConfig(AForm, Excluded);
}
