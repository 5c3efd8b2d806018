// Published properties by name and kind: the small reflection model that the
// localisation and the form-layout store work on, without knowing any widget
// toolkit. A window toolkit supplies adapters that expose its widgets through
// these interfaces; TBasicComponent and TBasicForm are plain in-memory
// implementations.
//
// Value convention by kind (TPropValue alternative):
//   tkInteger, tkInt64                      int64_t
//   tkChar, tkWChar, tkString, tkLString,
//   tkWString, tkUString, tkVariant         std::string (UTF-8)
//   tkEnumeration                           std::string: the identifier ("True", "wsNormal")
//   tkSet                                   std::string: "[a,b]"
//   tkFloat                                 double
//   tkClass, type "TStrings"                TStringList (the lines)
//   tkClass, other types                    TPersistentModel* (may be null)
//   tkMethod and the rest                   std::monostate
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/Classes.h"

enum TTypeKind {
  tkUnknown,
  tkInteger,
  tkChar,
  tkEnumeration,
  tkFloat,
  tkString,  // short string
  tkSet,
  tkClass,
  tkMethod,
  tkWChar,
  tkLString,  // ANSI string
  tkWString,
  tkVariant,
  tkArray,
  tkRecord,
  tkInterface,
  tkInt64,
  tkDynArray,
  tkUString,  // Unicode string
};

struct TPropInfo {
  std::string Name;
  TTypeKind Kind = tkUnknown;
  std::string TypeName;                // "Integer", "string", "Boolean", "TStrings", "TBoundLabel", ...
  std::vector<std::string> EnumNames;  // identifiers of an enumeration type, in ordinal order
};

class TPersistentModel;
using TPropValue = std::variant<std::monostate, int64_t, double, std::string, TStringList, TPersistentModel*>;

// The value in the kind's convention (table above); an int64_t given for a
// float converts, an enumeration identifier takes the type's spelling.
// Anything else throws EConvertError naming the property.
[[nodiscard]] TPropValue CheckedPropValue(const TPropInfo& info, const TPropValue& value);

// The value as text: integers in decimal, floats in the shortest form that
// reads back the same, strings and identifiers unchanged, string lists as
// their lines each followed by CR LF, objects and methods as "".
[[nodiscard]] std::string PropValueToText(const TPropValue& value);

// An object with published properties.
class TPersistentModel {
 public:
  TPersistentModel() = default;
  TPersistentModel(const TPersistentModel&) = delete;
  TPersistentModel& operator=(const TPersistentModel&) = delete;
  virtual ~TPersistentModel() = default;

  [[nodiscard]] virtual std::string ClassName() const = 0;
  // The published properties in the order of the class's property list.
  [[nodiscard]] virtual std::vector<TPropInfo> PropList() const = 0;
  // `name` is spelled as in PropList. A value of another alternative than
  // the kind's convention, or an identifier that the enumeration lacks,
  // throws EConvertError.
  [[nodiscard]] virtual TPropValue GetPropValue(const std::string& name) const = 0;
  virtual void SetPropValue(const std::string& name, const TPropValue& value) = 0;

  // The published property of that name, letter case ignored.
  [[nodiscard]] std::optional<TPropInfo> FindPropInfo(const std::string& name) const;
};

// A named object that may own other components.
class TComponentModel : public TPersistentModel {
 public:
  [[nodiscard]] virtual std::string Name() const = 0;
  // Owned components in creation order (a form owns every component placed
  // on it, whatever control is its visual parent).
  [[nodiscard]] virtual std::vector<TComponentModel*> Components() const { return {}; }
  // The attached label of a labelled edit; null for every other component.
  [[nodiscard]] virtual TPersistentModel* EditLabel() const { return nullptr; }

  // The owned component of that name, letter case ignored; an empty name
  // finds none.
  [[nodiscard]] TComponentModel* FindComponent(const std::string& name) const;
};

// A top-level window. Its own geometry and state are published properties
// like any other ("Left", "Top", "Width", "Height", "WindowState").
class TFormModel : public TComponentModel {
 public:
  ~TFormModel() override;  // leaves the screen list

  // Default: the published property "Caption".
  [[nodiscard]] virtual std::string Caption() const;
  virtual void SetCaption(const std::string& value);

  // Suspend and resume drawing around a batch of changes; callers pair them
  // in every case.
  virtual void BeginUpdate() {}
  virtual void EndUpdate() {}
};

// The application's live forms, in the order they were added. Main thread only.
class TScreen {
 public:
  [[nodiscard]] const std::vector<TFormModel*>& Forms() const { return FForms; }
  void AddForm(TFormModel* form);     // once; adding again keeps the place
  void RemoveForm(TFormModel* form);  // a form removes itself when destroyed

 private:
  std::vector<TFormModel*> FForms;
};
[[nodiscard]] TScreen& Screen();

// ---- plain in-memory implementations -------------------------------------------

// A property table: published properties and their stored values.
class TPropertyTable {
 public:
  void Publish(TPropInfo info, TPropValue initial);
  [[nodiscard]] const std::vector<TPropInfo>& Infos() const { return FInfos; }
  [[nodiscard]] TPropValue Get(const std::string& name) const;
  // Checks the value against the kind's convention (EConvertError).
  void Set(const std::string& name, const TPropValue& value);

 private:
  std::size_t IndexOf(const std::string& name) const;  // exact spelling; throws when absent
  std::vector<TPropInfo> FInfos;
  std::vector<TPropValue> FValues;
};

// Shorthands for the usual property descriptions.
[[nodiscard]] TPropInfo IntegerProp(std::string name);
[[nodiscard]] TPropInfo StringProp(std::string name);   // tkUString, type "string"
[[nodiscard]] TPropInfo BooleanProp(std::string name);  // tkEnumeration, type "Boolean": False, True
[[nodiscard]] TPropInfo EnumProp(std::string name, std::string typeName, std::vector<std::string> names);
[[nodiscard]] TPropInfo StringsProp(std::string name);  // tkClass, type "TStrings"

class TBasicComponent;

// What the plain component and the plain form share: a class name, a name,
// a property table and the components they own.
template <class Derived, class Base>
class TBasicModel : public Base {
 public:
  TBasicModel(std::string className, std::string name) : FClassName(std::move(className)), FName(std::move(name)) {}
  ~TBasicModel() override;

  std::string ClassName() const override { return FClassName; }
  std::string Name() const override { return FName; }
  std::vector<TPropInfo> PropList() const override { return FProps.Infos(); }
  TPropValue GetPropValue(const std::string& name) const override { return FProps.Get(name); }
  void SetPropValue(const std::string& name, const TPropValue& value) override { FProps.Set(name, value); }
  std::vector<TComponentModel*> Components() const override;

  Derived& Publish(TPropInfo info, TPropValue initial) {
    FProps.Publish(std::move(info), std::move(initial));
    return static_cast<Derived&>(*this);
  }
  // Creates a component owned by this one.
  TBasicComponent& AddComponent(std::string className, std::string name);

 protected:
  TPropertyTable FProps;

 private:
  std::string FClassName, FName;
  std::vector<std::unique_ptr<TBasicComponent>> FComponents;
};

class TBasicComponent : public TBasicModel<TBasicComponent, TComponentModel> {
 public:
  TBasicComponent(std::string className, std::string name);
  ~TBasicComponent() override;

  TPersistentModel* EditLabel() const override { return FEditLabel.get(); }
  // Makes this a labelled edit: an attached "TBoundLabel" with a "Caption",
  // published as the property "EditLabel" at this point of the list.
  TBasicComponent& AttachEditLabel(const std::string& caption = "");

  // Typed reads for tests and callers that know the property.
  [[nodiscard]] std::string Str(const std::string& name) const;
  [[nodiscard]] int64_t Int(const std::string& name) const;
  [[nodiscard]] TStringList Lines(const std::string& name) const;

 private:
  std::unique_ptr<TBasicComponent> FEditLabel;
};

class TBasicForm : public TBasicModel<TBasicForm, TFormModel> {
 public:
  // Publishes "Caption" with the given text.
  TBasicForm(std::string className, std::string name, const std::string& caption = "");
};

template <class Derived, class Base>
TBasicModel<Derived, Base>::~TBasicModel() = default;

template <class Derived, class Base>
std::vector<TComponentModel*> TBasicModel<Derived, Base>::Components() const {
  std::vector<TComponentModel*> out;
  out.reserve(FComponents.size());
  for (const auto& c : FComponents) out.push_back(c.get());
  return out;
}

template <class Derived, class Base>
TBasicComponent& TBasicModel<Derived, Base>::AddComponent(std::string className, std::string name) {
  FComponents.push_back(std::make_unique<TBasicComponent>(std::move(className), std::move(name)));
  return *FComponents.back();
}
