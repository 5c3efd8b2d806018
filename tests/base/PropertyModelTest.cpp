/*
 * Checks three contracts of the property model: name lookup disregards case but reports the
 * declared spelling, assigned values must match the property's kind, and the screen list follows
 * form lifetime. Each test builds its own objects, while the list behind Screen() persists across
 * calls, so form counts are taken relative to a starting size.
 */
#include "base/PropertyModel.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/SysUtils.h"

namespace {

TEST(PropertyModel, LookupsIgnoreLetterCase) {
  TBasicForm form("TMyForm", "MyForm", "Caption text");
  form.AddComponent("TLabel", "lblTitle").Publish(StringProp("Caption"), std::string("x"));
  // ASSERT rather than EXPECT, since a null result must end the test before the next line
  // dereferences it.
  ASSERT_NE(form.FindComponent("LBLTITLE"), nullptr);
  EXPECT_EQ(form.FindComponent("LBLTITLE")->Name(), "lblTitle");
  EXPECT_EQ(form.FindComponent(""), nullptr);
  EXPECT_EQ(form.FindComponent("lblOther"), nullptr);

  auto info = form.FindComponent("lbltitle")->FindPropInfo("caption");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Name, "Caption");
  EXPECT_EQ(form.Caption(), "Caption text");
}

TEST(PropertyModel, ValuesFollowTheKindConvention) {
  TBasicComponent c("TCheckBox", "chk");
  c.Publish(BooleanProp("Checked"), std::string("False"))
      .Publish(IntegerProp("Tag"), int64_t{0})
      .Publish({"Ratio", tkFloat, "Double", {}}, 0.5)
      .Publish(StringsProp("Items"), TStringList{});

  c.SetPropValue("Checked", std::string("true"));  // identifiers take the type's spelling
  EXPECT_EQ(c.Str("Checked"), "True");
  EXPECT_THROW(c.SetPropValue("Checked", std::string("Maybe")), EConvertError);
  // Text is not parsed into a number: "12" is refused because Tag holds an int64_t.
  EXPECT_THROW(c.SetPropValue("Tag", std::string("12")), EConvertError);
  EXPECT_THROW(c.SetPropValue("Items", std::string("a")), EConvertError);
  EXPECT_THROW(c.SetPropValue("Missing", int64_t{1}), EConvertError);

  c.SetPropValue("Tag", int64_t{-7});
  EXPECT_EQ(PropValueToText(c.GetPropValue("Tag")), "-7");
  EXPECT_EQ(PropValueToText(c.GetPropValue("Ratio")), "0.5");
  c.SetPropValue("Items", TStringList{"a", "b"});
  // Every item ends with CR LF, the last included.
  EXPECT_EQ(PropValueToText(c.GetPropValue("Items")), "a\r\nb\r\n");
}

TEST(PropertyModel, ScreenListKeepsLiveFormsInOrder) {
  auto first = std::make_unique<TBasicForm>("TA", "A");
  auto second = std::make_unique<TBasicForm>("TB", "B");
  const std::size_t before = Screen().Forms().size();
  Screen().AddForm(first.get());
  Screen().AddForm(second.get());
  // Adding the same form twice must neither grow the list nor move its entry.
  Screen().AddForm(first.get());
  ASSERT_EQ(Screen().Forms().size(), before + 2);
  EXPECT_EQ(Screen().Forms()[before], first.get());
  // The unique_ptr owns the form; afterwards second shifts from index before + 1 to before.
  first.reset();  // a destroyed form leaves the list
  ASSERT_EQ(Screen().Forms().size(), before + 1);
  EXPECT_EQ(Screen().Forms()[before], second.get());
  second.reset();
  EXPECT_EQ(Screen().Forms().size(), before);
}

}  // namespace
