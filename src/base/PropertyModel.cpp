/*
 * Describes properties, checks values against their kind and keeps both in tables, lists of
 * components and a process-wide list of forms. TPropertyTable passes each value through
 * CheckedPropValue before storing it, both when publishing and when setting. FindPropInfo ignores
 * letter case while the table's own lookups are exact, so a caller unsure of the spelling goes
 * through FindPropInfo and uses the name it returns, as the Caption methods do.
 */
#include "base/PropertyModel.h"

#include <algorithm>
#include <charconv>

#include "base/SysUtils.h"

namespace {

// tkEnumeration is left out because CheckedPropValue handles it earlier, against the list of
// identifiers.
bool IsStringKind(TTypeKind kind) {
  switch (kind) {
    case tkChar:
    case tkWChar:
    case tkString:
    case tkLString:
    case tkWString:
    case tkUString:
    case tkVariant:
    case tkSet:
      return true;
    default:
      return false;
  }
}

[[noreturn]] void BadValue(const TPropInfo& info) {
  throw EConvertError(Format("Invalid property value for %s", info.Name.c_str()));
}

}  // namespace

TPropValue CheckedPropValue(const TPropInfo& info, const TPropValue& value) {
  switch (info.Kind) {
    case tkInteger:
    case tkInt64:
      if (!std::holds_alternative<int64_t>(value)) BadValue(info);
      return value;
    case tkFloat:
      // An integer widens, so 3 is stored as 3.0; beyond 2^53 it may be rounded. The reverse is
      // refused: a double given for tkInteger throws.
      if (const auto* i = std::get_if<int64_t>(&value)) return static_cast<double>(*i);
      if (!std::holds_alternative<double>(value)) BadValue(info);
      return value;
    case tkEnumeration: {
      const auto* s = std::get_if<std::string>(&value);
      if (!s) BadValue(info);
      // With no identifiers to compare against, any string passes as it is.
      if (info.EnumNames.empty()) return value;
      auto it = std::find_if(info.EnumNames.begin(), info.EnumNames.end(),
                             [&](const std::string& n) { return SameText(n, *s); });
      if (it == info.EnumNames.end()) BadValue(info);
      // For a Boolean property, "true" comes back as "True", so later comparisons can be exact.
      return *it;
    }
    case tkClass:
      // The type name, matched exactly, chooses between lines and an object pointer. The test
      // looks at the alternative held, not at the pointer, so a null TPersistentModel* passes.
      if (info.TypeName == "TStrings") {
        if (!std::holds_alternative<TStringList>(value)) BadValue(info);
      } else if (!std::holds_alternative<TPersistentModel*>(value)) {
        BadValue(info);
      }
      return value;
    default:
      if (IsStringKind(info.Kind)) {
        if (!std::holds_alternative<std::string>(value)) BadValue(info);
        return value;
      }
      // The remaining kinds, such as methods, records and arrays, are passed on unchecked.
      return value;
  }
}

std::string PropValueToText(const TPropValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const {
      // The shortest form of a double needs at most 24 characters, so the conversion cannot run
      // out of room. 0.1 gives "0.1" and 3.0 gives "3".
      char buf[64];
      auto res = std::to_chars(buf, buf + sizeof buf, v);
      return std::string(buf, res.ptr);
    }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(const TStringList& v) const { return StringsText(v); }
    std::string operator()(TPersistentModel*) const { return {}; }
  };
  return std::visit(Visitor{}, value);
}

std::optional<TPropInfo> TPersistentModel::FindPropInfo(const std::string& name) const {
  // The match is copied out because the list is a temporary that dies with the loop.
  for (auto& info : PropList())
    if (SameText(info.Name, name)) return info;
  return std::nullopt;
}

TComponentModel* TComponentModel::FindComponent(const std::string& name) const {
  // Without this test an empty name would match the first unnamed component.
  if (name.empty()) return nullptr;
  for (TComponentModel* c : Components())
    if (c && SameText(c->Name(), name)) return c;
  return nullptr;
}

// RemoveForm compares pointers and does nothing for a form that was never added.
TFormModel::~TFormModel() { Screen().RemoveForm(this); }

std::string TFormModel::Caption() const {
  auto info = FindPropInfo("Caption");
  return info ? PropValueToText(GetPropValue(info->Name)) : std::string();
}

void TFormModel::SetCaption(const std::string& value) {
  // A form that publishes no Caption ignores the new text.
  if (auto info = FindPropInfo("Caption")) SetPropValue(info->Name, value);
}

void TScreen::AddForm(TFormModel* form) {
  if (form && std::find(FForms.begin(), FForms.end(), form) == FForms.end()) FForms.push_back(form);
}

void TScreen::RemoveForm(TFormModel* form) { std::erase(FForms, form); }

TScreen& Screen() {
  // Created on the first call, so it is ready even for code that runs during static
  // initialisation.
  static TScreen screen;
  return screen;
}

// ---- TPropertyTable ----------------------------------------------------------

void TPropertyTable::Publish(TPropInfo info, TPropValue initial) {
  // Checked before either vector is touched, so a refused value leaves the table as it was.
  TPropValue value = CheckedPropValue(info, initial);
  for (std::size_t i = 0; i < FInfos.size(); ++i) {
    if (FInfos[i].Name == info.Name) {
      // Publishing a name again replaces its description and value but keeps its place in the
      // list.
      FInfos[i] = std::move(info);
      FValues[i] = std::move(value);
      return;
    }
  }
  // The two vectors run in parallel: an index found in FInfos also selects the value in FValues.
  FInfos.push_back(std::move(info));
  FValues.push_back(std::move(value));
}

std::size_t TPropertyTable::IndexOf(const std::string& name) const {
  for (std::size_t i = 0; i < FInfos.size(); ++i)
    if (FInfos[i].Name == name) return i;
  throw EConvertError(Format("Unknown property: %s", name.c_str()));
}

TPropValue TPropertyTable::Get(const std::string& name) const { return FValues[IndexOf(name)]; }

void TPropertyTable::Set(const std::string& name, const TPropValue& value) {
  std::size_t i = IndexOf(name);
  FValues[i] = CheckedPropValue(FInfos[i], value);
}

TPropInfo IntegerProp(std::string name) { return {std::move(name), tkInteger, "Integer", {}}; }
TPropInfo StringProp(std::string name) { return {std::move(name), tkUString, "string", {}}; }
TPropInfo BooleanProp(std::string name) { return {std::move(name), tkEnumeration, "Boolean", {"False", "True"}}; }
TPropInfo EnumProp(std::string name, std::string typeName, std::vector<std::string> names) {
  return {std::move(name), tkEnumeration, std::move(typeName), std::move(names)};
}
TPropInfo StringsProp(std::string name) { return {std::move(name), tkClass, "TStrings", {}}; }

// ---- TBasicComponent / TBasicForm -------------------------------------------------

TBasicComponent::TBasicComponent(std::string className, std::string name)
    : TBasicModel(std::move(className), std::move(name)) {}

TBasicComponent::~TBasicComponent() = default;

TBasicComponent& TBasicComponent::AttachEditLabel(const std::string& caption) {
  // The label is owned here and is not among Components(), so FindComponent does not find it. The
  // table holds a plain pointer to it; a second call frees the old label, and Publish then
  // overwrites that pointer.
  FEditLabel = std::make_unique<TBasicComponent>("TBoundLabel", "SubLabel");
  FEditLabel->Publish(StringProp("Caption"), caption);
  FProps.Publish({"EditLabel", tkClass, "TBoundLabel", {}}, static_cast<TPersistentModel*>(FEditLabel.get()));
  return *this;
}

std::string TBasicComponent::Str(const std::string& name) const { return PropValueToText(GetPropValue(name)); }

// A value of another kind reads as 0, while an unpublished name throws.
int64_t TBasicComponent::Int(const std::string& name) const {
  TPropValue v = GetPropValue(name);
  const auto* i = std::get_if<int64_t>(&v);
  return i ? *i : 0;
}

TStringList TBasicComponent::Lines(const std::string& name) const {
  TPropValue v = GetPropValue(name);
  const auto* l = std::get_if<TStringList>(&v);
  return l ? *l : TStringList();
}

TBasicForm::TBasicForm(std::string className, std::string name, const std::string& caption)
    : TBasicModel(std::move(className), std::move(name)) {
  // Published during construction, so Caption comes first in the property list.
  FProps.Publish(StringProp("Caption"), caption);
}
