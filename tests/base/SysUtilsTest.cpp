/*
 * Tables of inputs and expected results drive the conversion, escaping and splitting helpers of
 * the base library through one loop per table, and a mismatch prints the input that caused it. The
 * two number parsers are checked in both styles: the Try form reports failure through its result,
 * the plain form throws an EConvertError whose message quotes the text. The remaining helpers get
 * direct checks. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "base/Classes.h"
#include "base/SysUtils.h"

namespace {

// A $, x or 0x prefix selects hexadecimal, whose digits may fill all 32 bits: $FFFFFFFF becomes
// -1, while decimal 2147483648 is one past the maximum and is refused. Leading zeros do not mean
// octal.
TEST(StrToInt, ConvertsTheAcceptedForms) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"+7", true, 7},
      {"-15", true, -15},
      {"007", true, 7},
      {"$1F", true, 31},
      {"x1f", true, 31},
      {"X10", true, 16},
      {"0x50", true, 80},
      {"0X50", true, 80},
      {"-0x10", true, -16},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"$FFFFFFFF", true, -1},
      {"  12", true, 12},
      {"2147483648", false, 0},
      {"$100000000", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"0x", false, 0},
      {"12a", false, 0},
      {"1.5", false, 0},
      {"abc", false, 0},
      {"12 ", false, 0},
  };
  for (const auto& c : cases) {
    int32_t v = 0;
    EXPECT_EQ(TryStrToInt(c.text, v), c.ok) << "text: '" << c.text << "'";
    // The 0 in a refused row is only filler: what v holds after a failure is left open.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << "text: '" << c.text << "'";
    }
  }
}

TEST(StrToInt, ErrorNamesTheText) {
  try {
    (void)StrToInt("1b");
    FAIL() << "no error";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'1b' is not a valid integer value");
  }
  EXPECT_EQ(StrToIntDef("zz", 8080), 8080);
}

// Blanks are allowed on both sides here, while StrToInt refuses a trailing one. One side of the
// point may lack digits, but not both.
TEST(StrToFloat, ConvertsTheDefaultNumberFormat) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"0", true, 0},        {"1.5", true, 1.5},  {"-2.25", true, -2.25},
      {"+3", true, 3},       {".5", true, 0.5},   {"5.", true, 5},
      {"2E-3", true, 0.002}, {"1e+2", true, 100}, {" 45123.75 ", true, 45123.75},
      {"", false, 0},        {".", false, 0},     {"-", false, 0},
      {"1,5", false, 0},     {"1.2.3", false, 0}, {"1e", false, 0},
      {"INF", false, 0},     {"nan", false, 0},   {"0x10", false, 0},
      {"--1", false, 0},     {"1e999", false, 0}, {"12abc", false, 0},
  };
  for (const auto& c : cases) {
    // No row expects -1, so a call that reports success without storing a value fails even for
    // "0".
    double v = -1;
    EXPECT_EQ(TryStrToFloat(c.text, v), c.ok) << "text: '" << c.text << "'";
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.value) << "text: '" << c.text << "'";
    }
  }
  try {
    (void)StrToFloat("1,5");
    FAIL() << "no error";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'1,5' is not a valid floating point value");
  }
}

TEST(Trim, RemovesControlCharactersAndBlanks) {
  EXPECT_EQ(Trim(std::string("\t\r\n a b \x01\0", 9)), "a b");
  EXPECT_EQ(TrimLeft("  x "), "x ");
  EXPECT_EQ(TrimRight("  x "), "  x");
  EXPECT_TRUE(SameText("KivraUpdate.INI", "kivraupdate.ini"));
  EXPECT_FALSE(SameText("\xC3\x84", "\xC3\xA4"));  // only A..Z fold
}

TEST(EscapeControlChars, MakesTerminalControlsVisible) {
  // The NUL row gives its length, 5, because a plain literal would end at the NUL. The csi row
  // breaks its literal before 2J, because a hex escape takes in every hex digit that follows.
  const std::pair<std::string, std::string> cases[] = {
      {"plain 中文", "plain 中文"},
      {"tab\tand\r\nline\n", "tab\tand\r\nline\n"},
      {"bare\rCR", "bare\\x0DCR"},
      {"\x1B[31mred", "\\x1B[31mred"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7F", "del\\x7F"},
      {"csi\xC2\x9B"
       "2J",
       "csi\\x9B"
       "2J"},  // U+009B, a one-character CSI
      {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EscapeControlChars(in), out) << in;
}

// Blanks separate items as the separator does, but only separators make empty ones: "a||b" has one
// in the middle. A separator at the very end adds one too, yet "a| " does not.
TEST(SplitItems, FollowsTheItemListRule) {
  struct Case {
    const char* text;
    char sep;
    TStringList items;
  } cases[] = {
      {"", '|', {}},
      {" \t ", '|', {}},
      {"one|two", '|', {"one", "two"}},
      {"one two|three", '|', {"one", "two", "three"}},
      {"\"one two\"|three", '|', {"one two", "three"}},
      {"a|", '|', {"a", ""}},
      {"a| ", '|', {"a"}},
      {"|a", '|', {"", "a"}},
      {"a||b", '|', {"a", "", "b"}},
      {"a | b", '|', {"a", "b"}},
      {"\"say \"\"hi\"\"\"|x", '|', {"say \"hi\"", "x"}},
      {"\"open end", '|', {"open end"}},
      // Doubled quotes in items next to each other, and one at an open end.
      {"\"a\"\"b\"|\"\"\"c\"|\"d\"\"", '|', {"a\"b", "\"c", "d\""}},
      {"\"a\"b|c", '|', {"a", "b", "c"}},
      {"plugins\\x.dll|1.0.0.2", '|', {"plugins\\x.dll", "1.0.0.2"}},
      {" 1.0.0.1", '.', {"1", "0", "0", "1"}},
      {"1..2", '.', {"1", "", "2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitItems(c.text, c.sep), c.items) << "text: '" << c.text << "'";
}

TEST(Format, FormatsLongTexts) {
  // Far longer than a small fixed buffer: the result must hold all 5004 characters.
  const std::string big(5000, 'x');
  EXPECT_EQ(Format("[%s] %d", big.c_str(), 7), "[" + big + "] 7");
  EXPECT_EQ(StringReplaceAll("a\\b\\c", "\\", "/"), "a/b/c");
  EXPECT_EQ(StringsText({"a", "b"}), "a\r\nb\r\n");
}

}  // namespace
