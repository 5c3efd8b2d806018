/*
 * Pins down how ini files are read and rewritten, by TIniFile, which notices changes on disk and
 * saves its own, by TIniFileSnapshot, and by the line streaming of ReadProfileLines. One fixture
 * with its table of expected values drives the first two, and the stream is then compared with the
 * snapshot, so the three must agree on the rules. Write tests compare the whole file byte for
 * byte, because what a write leaves alone matters as much as what it changes. Each test works in a
 * temporary directory of its own; some POSIX tests also fork children or lower a process limit.
 */
#include "base/IniFiles.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/Encoding.h"
#include "base/SysUtils.h"
#include "platform/Files.h"
#include "testlib/TestUtil.h"

namespace {

using namespace std::string_literals;

// No fixture line has this value, so getting it back proves that the read fell through to the
// default. It has no quotes or outer spaces, which a default would lose on its way back.
const std::string Def = "<default>";

// One line per rule; CR LF except where noted.
std::string Fixture() {
  // Some lines work only by their place. "[Broken" lacks its bracket and is no header, so
  // after=broken still belongs to Other; the second [main] must never be reached by a read of
  // Main; and the last line has no line end. In longutf8 the length limit falls between two
  // characters of two bytes each.
  return "top=before any section\r\n"
         "; comment=not a key\r\n"
         "\r\n"
         "[Main]\r\n"
         "Key=value\r\n"
         "  Spaced Key \t=  spaced value \t\r\n"
         "eq=a=b;c#d\r\n"
         "#hash=data\r\n"
         "  ;indented=comment\r\n"
         "empty=\r\n"
         "blank=   \r\n"
         "quoted=\"a b\"\r\n"
         "single='x y'\r\n"
         "inner=\" a \"\r\n"
         "mixed=\"a b\"|c\r\n"
         "onequote=\"abc\r\n"
         "unmatched=\"abc'\r\n"
         "noequals line\r\n"
         "KEY=duplicate key\r\n"
         "lf=only\n"
         "long=" +
         std::string(3000, 'x') +
         "\r\n"
         "longutf8=" +
         std::string(2046, 'x') +
         "\xC3\xA9\xC3\xA9\r\n"
         " \t[ Other ] trailing junk\r\n"
         "name=other\r\n"
         "[Broken\r\n"
         "after=broken\r\n"
         "[main]\r\n"
         "key=second section\r\n"
         "onlysecond=x\r\n"
         "[a]b]\r\n"
         "k=v";
}

struct ReadCase {
  // Section and key are given as a caller might type them, with other letter case and outer
  // blanks, not as the file spells them.
  const char* section;
  const char* key;
  // Def here means that the key must not be found; an empty string means a key that is there
  // without a value.
  std::string expected;
};

// The expectations for Fixture, shared by the TIniFile and the snapshot test. A change to a
// fixture line needs its row here, and often the key lists and counts in those tests too. The
// limit is 2047 characters, not bytes: longutf8 keeps 2046 x and one é, 2048 bytes in all, and
// never half a character.
std::vector<ReadCase> FixtureCases() {
  return {
      {"", "top", "before any section"},
      {"", "; comment", Def},
      {"Main", "Key", "value"},
      {" mAIN\t", "\tkEY ", "value"},
      {"Main", "Spaced Key", "spaced value"},
      {"Main", "eq", "a=b;c#d"},
      {"Main", "#hash", "data"},
      {"Main", ";indented", Def},
      {"Main", "empty", ""},
      {"Main", "blank", ""},
      {"Main", "quoted", "a b"},
      {"Main", "single", "x y"},
      {"Main", "inner", " a "},
      {"Main", "mixed", "\"a b\"|c"},
      {"Main", "onequote", "\"abc"},
      {"Main", "unmatched", "\"abc'"},
      {"Main", "noequals line", Def},
      {"Main", "lf", "only"},
      {"Main", "long", std::string(2047, 'x')},
      {"Main", "longutf8", std::string(2046, 'x') + "\xC3\xA9"},
      {"Main", "missing", Def},
      {"Main", "onlysecond", Def},
      {"Main", "name", Def},
      {"Other", "name", "other"},
      {"Other", "after", "broken"},
      {"Broken", "after", Def},
      {"a]b", "k", "v"},
      {"Missing", "Key", Def},
  };
}

TEST(IniFileRead, Rules) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "t.ini", Fixture());
  TIniFile ini(dir / "t.ini");
  const std::vector<ReadCase> cases = FixtureCases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ReadCase& c = cases[i];
    EXPECT_EQ(ini.ReadString(c.section, c.key, Def), c.expected) << "case " << i << ": [" << c.section << "] " << c.key;
    // Existence is judged apart from the value: "empty" and "blank" read as "" and still exist,
    // while a comment or a line without an equals sign does not.
    EXPECT_EQ(ini.ValueExists(c.section, c.key), c.expected != Def) << "case " << i;
  }

  // Keys before the first header read as the section "", which is no header to list.
  EXPECT_EQ(ini.ReadSections(), (TStringList{"Main", "Other", "main", "a]b"}));
  // Sixteen names from the first [Main] alone. The duplicate KEY is listed as well, although
  // reading it by name gives the value of the first Key.
  EXPECT_EQ(ini.ReadSection("MAIN"),
            (TStringList{"Key", "Spaced Key", "eq", "#hash", "empty", "blank", "quoted", "single", "inner", "mixed",
                         "onequote", "unmatched", "KEY", "lf", "long", "longutf8"}));
  EXPECT_EQ(ini.ReadSectionValues("other"), (TStringList{"name=other", "after=broken"}));
  EXPECT_TRUE(ini.SectionExists("OTHER"));
  EXPECT_TRUE(ini.SectionExists(""));
  EXPECT_FALSE(ini.SectionExists("Broken"));
  EXPECT_TRUE(ini.ReadSection("Broken").empty());
}

// The snapshot reads by the same rules, in each encoding a file may have.
TEST(IniFileSnapshot, ReadsAsTheProfileClassDoes) {
  testutil::TempDir dir;
  // The same text in three encodings must give the same answers, so the byte order mark may not
  // end up in the first key, and the length limit must count alike for UTF-8 and UTF-16.
  const std::pair<const char*, std::string> files[] = {
      {"plain", Fixture()},
      {"UTF-8 mark", "\xEF\xBB\xBF" + Fixture()},
      {"UTF-16LE", "\xFF\xFE" + Utf8ToUtf16Le(Fixture())},
  };
  for (const auto& [encoding, bytes] : files) {
    SCOPED_TRACE(encoding);
    testutil::WriteFile(dir / "t.ini", bytes);
    const TIniFileSnapshot ini(dir / "t.ini");
    const std::vector<ReadCase> cases = FixtureCases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const ReadCase& c = cases[i];
      EXPECT_EQ(ini.ReadString(c.section, c.key, Def), c.expected)
          << "case " << i << ": [" << c.section << "] " << c.key;
    }
    EXPECT_TRUE(ini.SectionExists(" oTHER "));
    EXPECT_TRUE(ini.SectionExists(""));
    EXPECT_FALSE(ini.SectionExists("Broken"));
    // The unclosed "[Broken" line makes no section, so there is nothing to count; an unknown name
    // gives 0 and no error.
    EXPECT_EQ(ini.KeyCount("Broken"), 0u);

    // Every key of the first [Main] in file order; a duplicate shows its own value.
    TStringList lines;
    ini.ForEachValue("MAIN", [&](std::string_view name, std::string_view value) {
      lines.push_back(std::string(name) + "=" + std::string(value));
    });
    EXPECT_EQ(ini.KeyCount("main"), lines.size());
    // Checked with ASSERT because the fixed positions below would otherwise index past the end of
    // the list.
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines[1], "Spaced Key=spaced value");
    EXPECT_EQ(lines[6], "quoted=a b");
    EXPECT_EQ(lines[9], "mixed=\"a b\"|c");
    // KEY keeps "duplicate key" here, where ReadSectionValues of TIniFile would repeat the first
    // value. Code that moves from one to the other sees this difference.
    EXPECT_EQ(lines[12], "KEY=duplicate key");
    EXPECT_EQ(lines[14], "long=" + std::string(2047, 'x'));
  }
}

// A streaming read gives every key of the first section of each name with the
// value and line that a snapshot of the same bytes gives, also where the
// pieces it reads (1 MiB) end inside a CR LF, after a lone CR, or in the
// middle of a line.
TEST(IniFileStream, ReadsEachLineAsTheSnapshotDoes) {
  testutil::TempDir dir;
  // The comment line below takes 1 + (Piece - 2) + 1 bytes, exactly one piece. An LF added after
  // it is thus the first byte of the second piece, and the reader has to remember the CR to count
  // one line end and not two.
  constexpr std::size_t Piece = std::size_t{1} << 20;
  // A comment line whose CR is the last byte of the first piece.
  const std::string upToCr = ";" + std::string(Piece - 2, 'c') + "\r";
  // The value of k is longer than a whole piece, so the reader must carry a line over while it
  // cuts the value, and still number the lines after it correctly.
  const std::string longLine = "[Long]\r\nk=" + std::string(Piece + 100, 'y') + "\r\nafter=long\r\nlast=no line end";
  const std::pair<const char*, std::string> files[] = {
      {"plain", Fixture()},
      {"UTF-8 mark", "\xEF\xBB\xBF" + Fixture()},
      {"UTF-16LE", "\xFF\xFE" + Utf8ToUtf16Le(Fixture())},
      {"CR LF across pieces", upToCr + "\n" + Fixture() + longLine},
      {"lone CR at the end of a piece", upToCr + Fixture() + longLine},
      {"UTF-16LE across pieces", "\xFF\xFE" + Utf8ToUtf16Le(upToCr + "\n" + Fixture() + longLine)},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    testutil::WriteFile(dir / "t.ini", bytes);
    // The largest case holds about 2 MiB of characters and so about 4 MiB as UTF-16, well within a
    // limit of 16 pieces. Both readers get the same limit.
    const TIniFileSnapshot snapshot(dir / "t.ini", 16 * Piece);
    std::map<std::string, TStringList> streamed;  // lower-case section name -> "key=value@line"
    std::set<std::string> seen;
    std::string section;
    // Starts true with an empty section name, so that keys before any header are gathered under
    // "".
    bool first = true;
    ReadProfileLines(dir / "t.ini", 16 * Piece, [&](const TProfileLine& line) {
      if (line.Kind == TProfileLine::TKind::Header) {
        section = AsciiLower(std::string(line.Name));
        // The stream hands out every section, repeated ones too. insert reports false for a name
        // met before, as for the second [main], and its keys are then dropped to match the
        // snapshot, which knows only the first.
        first = seen.insert(section).second;
      } else if (first) {
        streamed[section].push_back(std::string(line.Name) + "=" + std::string(line.Value) + "@" +
                                    std::to_string(line.Line));
      }
      return true;
    });
    for (const char* s : {"", "main", "other", "a]b", "long"}) {
      TStringList expected;
      snapshot.ForEachValue(s, [&](std::string_view key, std::string_view value) {
        // The view itself goes to LineOf, since its text cannot identify a line: "empty" and
        // "blank" both have the value "" and stand on different lines.
        expected.push_back(std::string(key) + "=" + std::string(value) + "@" + std::to_string(snapshot.LineOf(value)));
      });
      // Indexing the map adds an empty list for a name the stream never met, so a section absent
      // from this file compares as empty on both sides.
      EXPECT_EQ(streamed[s], expected) << "[" << s << "]";
    }
  }
}

// The reader stops where it is asked to, and a file past the limit is
// refused before anything of it is handed out.
TEST(IniFileStream, StopsWhenAskedAndRefusesAFileLargerThanItsLimit) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "t.ini", "[A]\r\nk=1\r\n[B]\r\nk=2\r\n");
  TStringList names;
  ReadProfileLines(dir / "t.ini", 1000, [&](const TProfileLine& line) {
    names.emplace_back(line.Name);
    // Headers continue and the first key stops the read, so [B] and its key must not appear in the
    // names.
    return line.Kind != TProfileLine::TKind::Key;
  });
  EXPECT_EQ(names, (TStringList{"A", "k"}));

  names.clear();
  // The file has 20 bytes, and its first section would fit the limit of 10 exactly. Even so the
  // callback may not see that part, since a caller could take it for the whole file.
  EXPECT_THROW(ReadProfileLines(dir / "t.ini", 10,
                                [&](const TProfileLine& line) {
                                  names.emplace_back(line.Name);
                                  return true;
                                }),
               EIniFileException);
  EXPECT_TRUE(names.empty());
  // A missing file is neither an error nor a line: no exception, and the callback is never called.
  ReadProfileLines(dir / "none.ini", 10, [](const TProfileLine&) -> bool {
    ADD_FAILURE();
    return true;
  });
}

TEST(IniFileSnapshot, MissingFileIsEmptyAndOversizedFileIsRefused) {
  testutil::TempDir dir;
  const TIniFileSnapshot missing(dir / "none.ini");
  // The unnamed section exists only when the file has keys before its first header, so an empty
  // snapshot has none.
  EXPECT_FALSE(missing.SectionExists(""));
  EXPECT_EQ(missing.ReadString("S", "k", Def), Def);
  EXPECT_EQ(missing.KeyCount("S"), 0u);
  EXPECT_FALSE(platform::FileExists(dir / "none.ini"));

  const std::string path = dir / "huge.ini";
  testutil::WriteFile(path, "[S]\r\nk=v\r\n");
  std::filesystem::resize_file(path, 65u << 20);  // past the read limit; sparse, so cheap
  try {
    const TIniFileSnapshot huge(path);
    ADD_FAILURE() << "no exception";
  } catch (const EIniFileException& e) {
    // The message must name the file, since it may be all that a log shows.
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
}

TEST(IniFileRead, DuplicateKeysListedWithFirstValue) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "t.ini", "[S]\r\na=1\r\nb=2\r\nA=3\r\n");
  TIniFile ini(dir / "t.ini");
  // The names come from the lines, but each value is looked up by name, where the first match
  // wins. The line A=3 is therefore listed as A=1.
  EXPECT_EQ(ini.ReadSectionValues("s"), (TStringList{"a=1", "b=2", "A=1"}));
}

TEST(IniFileRead, SectionNamedClosingBracketInAFileWithoutLeadingKeys) {
  testutil::TempDir dir;
  // The last bracket of the line closes the header, so the name is "]". Closing at the first one
  // would give an empty name and lose the key.
  testutil::WriteFile(dir / "t.ini", "[]]\r\nk=v\r\n");
  TIniFile ini(dir / "t.ini");
  EXPECT_EQ(ini.ReadString("]", "k", Def), "v");
  EXPECT_EQ(ini.ReadSections(), TStringList{"]"});
}

// The caller's default comes back as a value from the file would: trailing
// spaces (only spaces) dropped, then one pair of quotes, then the length cut.
TEST(IniFileRead, DefaultReadsAsAValueDoes) {
  struct DefaultCase {
    std::string def, expected;
  };
  // The order of the steps shows in "'a b'  ": only after the spaces are gone is the second quote
  // the last character, so that the pair can come off. Spaces inside the quotes then stay, as in
  // "\" a \"". Unlike a value in the file, a default keeps its leading spaces and its tabs.
  const std::vector<DefaultCase> cases = {
      {"x", "x"},
      {"x   ", "x"},
      {"  x   ", "  x"},
      {"x\t", "x\t"},
      {"   ", ""},
      {"", ""},
      {"\"a b\"", "a b"},
      {"'a b'  ", "a b"},
      {"\" a \"", " a "},
      {"\"a b\"|c", "\"a b\"|c"},
      {"\"x", "\"x"},
      {"\"x'", "\"x'"},
      {"\"", "\""},
      {"\"\"", ""},
      {std::string(3000, 'd'), std::string(2047, 'd')},
  };
  testutil::TempDir dir;
  testutil::WriteFile(dir / "t.ini", "[S]\r\nk=v\r\nnoequals\r\n");
  const TIniFile ini(dir / "t.ini");
  const TIniFile missing(dir / "none.ini");
  const TIniFileSnapshot snapshot(dir / "t.ini");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const DefaultCase& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i) + ": '" + c.def.substr(0, 20) + "'");
    EXPECT_EQ(ini.ReadString("S", "missing", c.def), c.expected);
    // A line without an equals sign holds no key, so asking for its text gives the default just as
    // a missing name does.
    EXPECT_EQ(ini.ReadString("S", "noequals", c.def), c.expected);
    EXPECT_EQ(ini.ReadString("Missing", "k", c.def), c.expected);
    EXPECT_EQ(missing.ReadString("S", "k", c.def), c.expected);
    EXPECT_EQ(snapshot.ReadString("S", "missing", c.def), c.expected);
    EXPECT_EQ(snapshot.ReadString("Missing", "k", c.def), c.expected);
  }
  EXPECT_EQ(ini.ReadString("S", "k", "\"d\""), "v") << "a present value is unaffected";
}

// The section "" is the keys before the first header and nothing else: keys
// under an empty header ("[]", "[ ]") are read under no name, and no empty
// name is listed.
TEST(IniFileRead, EmptyHeaderIsNoSectionOfItsOwn) {
  struct EmptyHeaderCase {
    const char* file;
    // The null pointer tells "no such key" from an empty value, and the checks on existence below
    // rest on it.
    const char* topK;  // ReadString("", "k"), Def when none
    TStringList sections;
    TStringList topKeys;  // ReadSection("")
  };
  // The cases put the empty header first, after keys, between named sections and twice in a row.
  // What follows it must never leak into the unnamed section or into the named one before it.
  const std::vector<EmptyHeaderCase> cases = {
      {"[]\r\nk=under\r\n", nullptr, {}, {}},
      {"[ \t]\r\nk=under\r\n[A]\r\na=1\r\n", nullptr, {"A"}, {}},
      {"k=top\r\n[]\r\nk=under\r\nj=under\r\n", "top", {}, {"k"}},
      {"[A]\r\na=1\r\n[]\r\nk=under\r\n[B]\r\nb=1\r\n", nullptr, {"A", "B"}, {}},
      {"; only a comment\r\n[]\r\n[]\r\nk=under\r\n", nullptr, {}, {}},
  };
  testutil::TempDir dir;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const EmptyHeaderCase& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    testutil::WriteFile(dir / "t.ini", c.file);
    const TIniFile ini(dir / "t.ini");
    const std::string top = c.topK ? c.topK : Def;
    EXPECT_EQ(ini.ReadString("", "k", Def), top);
    // A blank name is trimmed to "". The third case has a j, but only under the empty header, so
    // it must not be found.
    EXPECT_EQ(ini.ReadString(" ", "j", Def), Def);
    EXPECT_EQ(ini.ValueExists("", "k"), c.topK != nullptr);
    // No case has a key other than k before its first header, so the section exists exactly when k
    // does. A comment alone, as in the last case, does not make it exist.
    EXPECT_EQ(ini.SectionExists(""), c.topK != nullptr);
    EXPECT_EQ(ini.ReadSections(), c.sections);
    EXPECT_EQ(ini.ReadSection(""), c.topKeys);
    EXPECT_EQ(ini.ReadString("\n", "k", Def), Def) << "a line break names no unnamed section";
    const TIniFileSnapshot snapshot(dir / "t.ini");
    EXPECT_EQ(snapshot.ReadString("", "k", Def), top);
    EXPECT_EQ(snapshot.SectionExists(""), c.topK != nullptr);
  }

  // Writing and erasing the section "" touch the keys before the first header only.
  const std::string path = dir / "w.ini";
  testutil::WriteFile(path, "[]\r\nk=under\r\n");
  TIniFile ini(path);
  // The new key has to go above the "[]" line. Put below it, the key would be under the empty
  // header, where it cannot be read back.
  ini.WriteString("", "k", "top");
  EXPECT_EQ(testutil::ReadFile(path), "k=top\r\n[]\r\nk=under\r\n");
  EXPECT_EQ(ini.ReadString("", "k", Def), "top");
  ini.EraseSection("");
  EXPECT_EQ(testutil::ReadFile(path), "[]\r\nk=under\r\n");
  // With nothing left before the header, erasing again must change nothing and must not fall on
  // the keys under "[]".
  ini.EraseSection("");
  EXPECT_EQ(testutil::ReadFile(path), "[]\r\nk=under\r\n");
}

TEST(IniFileRead, Integers) {
  struct IntCase {
    const char* value;
    int32_t expected;
  };
  // 99 is the default and marks text that is no 32-bit integer. Decimals must fit the signed
  // range, so 2147483648 is refused, while hex may fill all 32 bits: 0xFFFFFFFF reads as -1, and
  // 0x100000000 needs a 33rd bit. Trailing text spoils the whole number, so "12abc" is not 12.
  const std::vector<IntCase> cases = {
      {"42", 42},
      {"-1", -1},
      {"+7", 7},
      {"0x50", 80},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0xFFFFFFFF", -1},
      {"70000", 70000},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"2147483648", 99},
      {"0x100000000", 99},
      {"abc", 99},
      {"12abc", 99},
      {"", 99},
      {"$50", 99},
      {"x50", 99},
      {"0x", 99},
      {"-", 99},
      {"  7  ", 7},
      {"\"5\"", 5},
      {"1 2", 99},
  };
  testutil::TempDir dir;
  std::string text = "[I]\r\n";
  // Each case gets a key of its own, k0, k1 and so on. The values pass through the ordinary
  // reading rules first, which is why "  7  " and the quoted 5 count as numbers.
  for (std::size_t i = 0; i < cases.size(); ++i) text += "k" + std::to_string(i) + "=" + cases[i].value + "\r\n";
  text += "yes=yes\r\ntwo=2\r\nzero=0\r\n";
  testutil::WriteFile(dir / "t.ini", text);
  TIniFile ini(dir / "t.ini");
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(ini.ReadInteger("I", "k" + std::to_string(i), 99), cases[i].expected)
        << "case " << i << ": '" << cases[i].value << "'";
  EXPECT_EQ(ini.ReadInteger("I", "missing", 8080), 8080);
  // A bool is read as an integer, with any value but zero true. "yes" is no integer, so it gives
  // whichever default the caller passed, as the next two lines show.
  EXPECT_TRUE(ini.ReadBool("I", "two", false));
  EXPECT_FALSE(ini.ReadBool("I", "yes", false));
  EXPECT_TRUE(ini.ReadBool("I", "yes", true));
  EXPECT_FALSE(ini.ReadBool("I", "zero", true));
}

TEST(IniFileRead, MissingFileGivesDefaultsAndIsNotCreated) {
  testutil::TempDir dir;
  const std::string path = dir / "none.ini";
  TIniFile ini(path);
  EXPECT_EQ(ini.ReadString("S", "k", "d"), "d");
  EXPECT_EQ(ini.ReadInteger("S", "k", 8080), 8080);
  EXPECT_TRUE(ini.ReadSections().empty());
  EXPECT_TRUE(ini.ReadSection("S").empty());
  EXPECT_FALSE(ini.SectionExists("S"));
  // Removing from a file that does not exist is a quiet no-op; it must not create an empty file on
  // the way.
  ini.EraseSection("S");
  ini.DeleteKey("S", "k");
  EXPECT_FALSE(platform::FileExists(path));
  // An empty directory also rules out a lock or temporary file left behind.
  EXPECT_TRUE(platform::ListDirectory(dir.Path()).Value().empty());
}

TEST(IniFileRead, JunkAndHugeLineReadWithoutHarm) {
  testutil::TempDir dir;
  std::string junk;
  // 7919 is odd, so every run of 256 steps yields each byte value once: NUL, line ends, brackets
  // and invalid UTF-8 among them.
  for (int i = 0; i < 65536; ++i) junk += static_cast<char>((i * 7919) & 0xFF);
  junk += "\n[S]\nk=v\n";
  junk += "big=" + std::string(1 << 20, 'y') + "\r\n" + "after=ok\r\n";
  testutil::WriteFile(dir / "t.ini", junk);
  TIniFile ini(dir / "t.ini");
  EXPECT_EQ(ini.ReadString("S", "k", ""), "v");
  // The value is cut at the limit, but the rest of its 1 MiB line must still be skipped as one
  // line, or "after" would not be found.
  EXPECT_EQ(ini.ReadString("S", "big", "").size(), TIniFile::MaxValueLength);
  EXPECT_EQ(ini.ReadString("S", "after", ""), "ok");
  (void)ini.ReadSections();

  // Junk in a UTF-16 file: unpaired surrogates and an odd last byte survive a rewrite.
  std::string utf16 = "\xFF\xFE[\0S\0]\0\r\0\n\0a\0=\0\x00\xD8\x01\xDC\x00\xDC\x01\xD8!\0\r\0\n\0\x7F"s;
  testutil::WriteFile(dir / "u.ini", utf16);
  TIniFile u(dir / "u.ini");
  u.WriteString("S", "b", "2");
  // The new line goes in front of the odd last byte, so the 16-bit units before it stay aligned.
  // The s suffix keeps the NULs in the literal, and \0002 is a NUL followed by the digit 2,
  // because an octal escape ends after three digits.
  std::string expected = utf16.substr(0, utf16.size() - 1) + "b\0=\0002\0\r\0\n\0\x7F"s;
  EXPECT_EQ(testutil::ReadFile(dir / "u.ini"), expected);
}

// ---- writing ----------------------------------------------------------------

TEST(IniFileWrite, UpdateInPlaceKeepsEveryOtherByte) {
  testutil::TempDir dir;
  const std::string path = dir / "Options.ini";
  const std::string before =
      "; settings\n"
      "[Kivra]\r\n"
      "NeedUpdate = 0\r\n"
      "\r\n"
      "[Proxy]\n"
      "  HOST =  old.example \n"
      "Port=8080\r\n"
      "host=duplicate\r\n"
      "; trailing comment";
  testutil::WriteFile(path, before);
  TIniFile ini(path);
  // Only the first matching line changes, and host=duplicate stays. The key keeps the file's
  // spelling HOST and the line its bare LF, while the blanks around name and value go.
  ini.WriteString("proxy", "Host", "127.0.0.1");
  std::string expected = before;
  // 22 is the length of the old line without its LF: 2 blanks, HOST, " =", 2 blanks, 11 characters
  // of value and 1 blank.
  expected.replace(expected.find("  HOST =  old.example "), 22, "HOST=127.0.0.1");
  EXPECT_EQ(testutil::ReadFile(path), expected);
  EXPECT_EQ(ini.ReadString("Proxy", "host", ""), "127.0.0.1");

  ini.WriteInteger("Kivra", "needupdate", 1);
  ini.WriteBool("Proxy", "Port", false);
  // The name was passed as "needupdate", yet the line keeps its own letter case. A bool is stored
  // as a digit, so false makes Port=0.
  expected.replace(expected.find("NeedUpdate = 0"), 14, "NeedUpdate=1");
  expected.replace(expected.find("Port=8080"), 9, "Port=0");
  EXPECT_EQ(testutil::ReadFile(path), expected);
}

TEST(IniFileWrite, NewKeysAndSectionsGoWhereTheyBelong) {
  testutil::TempDir dir;
  const std::string path = dir / "t.ini";
  // Covers the places a key can go: a section that ends in a comment and blank lines, a section
  // with no keys, and a last line without a line end.
  testutil::WriteFile(path, "; head\r\n[A]\r\nx=1\r\n; note\r\n\r\n\r\n[Empty]\r\n[B]\r\ny=2");
  TIniFile ini(path);
  ini.WriteString("a", "z", "3");
  ini.WriteString("B", "w", "4");
  ini.WriteString("empty", "e", "5");
  ini.WriteString("C", "k", "v");
  ini.WriteString("", "top", "t");
  // z follows the last line of [A] that is not blank, so the gap before [Empty] stays. y=2 first
  // gets the line end it lacked, or w=4 would be joined to it. An unknown section goes to the end
  // of the file, and an unnamed key goes after the leading comment but before the first header.
  EXPECT_EQ(testutil::ReadFile(path),
            "; head\r\ntop=t\r\n[A]\r\nx=1\r\n; note\r\nz=3\r\n\r\n\r\n[Empty]\r\ne=5\r\n[B]\r\ny=2\r\nw=4\r\n"
            "[C]\r\nk=v\r\n");
  EXPECT_EQ(ini.ReadString("", "top", ""), "t");
  EXPECT_EQ(ini.ReadString("C", "k", ""), "v");
}

TEST(IniFileWrite, NewFileHasNoMarkAndCrLf) {
  testutil::TempDir dir;
  const std::string path = dir / "new.ini";
  TIniFile ini(path);
  // Outer blanks are dropped from the names before they are written, so the second write finds the
  // same [Proxy] and adds to it.
  ini.WriteString(" Proxy ", " Host ", "h");
  ini.WriteString("Proxy", "Port", "1");
  EXPECT_EQ(testutil::ReadFile(path), "[Proxy]\r\nHost=h\r\nPort=1\r\n");
}

TEST(IniFileWrite, UnchangedValueLeavesFileUntouched) {
  testutil::TempDir dir;
  const std::string path = dir / "t.ini";
  testutil::WriteFile(path, "[S]\nk = v\nb= x \n");
  // Comparing bytes alone would miss a file replaced by an equal copy; the signature shows that it
  // was not written at all.
  const platform::FileSignature before = platform::StatFile(path);
  TIniFile ini(path);
  // The test for a change compares values as they are read, not lines: "k = v" already gives v, so
  // the line is not even tidied. The " x " below equals the stored x in the same way.
  ini.WriteString("s", "K", "v");
  ini.WriteString("S", "b", " x ");
  ini.EraseSection("nothing");
  ini.DeleteKey("S", "nothing");
  EXPECT_EQ(platform::StatFile(path), before);
  EXPECT_EQ(testutil::ReadFile(path), "[S]\nk = v\nb= x \n");
}

TEST(IniFileRead, OversizedFileIsNeverUsedInPartNorCut) {
  testutil::TempDir dir;
  const std::string path = dir / "huge.ini";
  // The first section stays readable at the start of the file, so a reader that took only the part
  // within its limit would seem to work.
  testutil::WriteFile(path, "[S]\r\nk=v\r\n");
  const std::uintmax_t size = 65u << 20;  // past the 64 MiB read limit; sparse, so cheap
  std::filesystem::resize_file(path, size);
  TIniFile ini(path);
  const std::vector<std::function<void()>> uses = {
      [&] { (void)ini.ReadString("S", "k", ""); },
      [&] { (void)ini.ReadSections(); },
      [&] { (void)ini.ReadSectionValues("S"); },
      [&] { ini.WriteString("S", "k", "w"); },
  };
  for (std::size_t i = 0; i < uses.size(); ++i) {
    try {
      uses[i]();
      ADD_FAILURE() << "use " << i << ": no exception";
    } catch (const EIniFileException& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
      // The write fails with ReadFailed as well, because it stops while reading the file it would
      // have to change.
      EXPECT_EQ(e.Failure().Kind, TFailureKind::ReadFailed) << e.what();
      EXPECT_EQ(e.Failure().Subject, path);
    }
  }
  EXPECT_EQ(ini.ReadFailure().Kind, TFailureKind::ReadFailed);
  EXPECT_EQ(std::filesystem::file_size(path), size);
}

// A manifest may be larger than a settings file: its reader sets the limit.
TEST(IniFileRead, TheLimitIsTheReadersOwn) {
  testutil::TempDir dir;
  const std::string path = dir / "big.ini";
  testutil::WriteFile(path, "[S]\r\nk=v\r\n");
  std::filesystem::resize_file(path, 65u << 20);  // sparse: the rest is one line of NULs
  // 80 MiB, above the 65 MiB of the file, while the default limit lies below it.
  const std::size_t wide = 80u << 20;
  EXPECT_EQ(TIniFile(path, wide).ReadString("S", "k", "d"), "v");
  EXPECT_EQ(TIniFileSnapshot(path, wide).ReadString("S", "k", "d"), "v");
  EXPECT_EQ(TIniFile(path, wide).ReadFailure().Kind, TFailureKind::None);
  EXPECT_THROW(TIniFileSnapshot{path}, EIniFileException);  // the default stays 64 MiB

  // Past a limit that is no whole number of MiB, the message gives bytes.
  testutil::WriteFile(path, "[S]\r\nk=v\r\n" + std::string(1000, ';'));
  // The file now has 10 + 1000 bytes, 10 more than this limit.
  const std::vector<std::function<void()>> reads = {
      [&] { (void)TIniFile(path, 1000).ReadString("S", "k", ""); },
      [&] { (void)TIniFileSnapshot(path, 1000); },
  };
  for (std::size_t i = 0; i < reads.size(); ++i) {
    try {
      reads[i]();
      ADD_FAILURE() << "read " << i << ": no exception";
    } catch (const EIniFileException& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot read \"" + path + "\": the file is larger than 1000 bytes");
      EXPECT_EQ(e.Failure().Kind, TFailureKind::ReadFailed);
      EXPECT_EQ(e.Failure().Subject, path);
    }
  }
}

TEST(IniFileWrite, KeyNamesThatWouldNotReadBackAreRefused) {
  testutil::TempDir dir;
  const std::string path = dir / "t.ini";
  testutil::WriteFile(path, "[S]\r\nk=v\r\n");
  TIniFile ini(path);
  // Written out, these lines would mean something else: a comment, a header, or the key a with the
  // value "b=v". A leading blank does not help, as names are trimmed first.
  for (const char* name : {";k", " ;k", "[k]", "[k", "a=b"}) {
    EXPECT_THROW(ini.WriteString("S", name, "v"), EIniFileException) << name;
    // Asked a second time because the first refusal must leave nothing in the object that would
    // let the same name through.
    EXPECT_THROW(ini.WriteString("S", name, "v"), EIniFileException) << name;
  }
  EXPECT_EQ(testutil::ReadFile(path), "[S]\r\nk=v\r\n");
  // Such characters elsewhere in a name are fine.
  ini.WriteString("S", "k;1", "v");
  ini.WriteString("S", "k[1]", "v");
  EXPECT_EQ(ini.ReadString("S", "k;1", ""), "v");
  EXPECT_EQ(ini.ReadString("S", "k[1]", ""), "v");
}

// Each writer is a forked child: POSIX only (the Windows build has no fork).
#ifndef _WIN32
TEST(IniFileWrite, WritersInSeveralProcessesLoseNoChange) {
  // The updater and the host application both write Options.ini; each save
  // is a read, a change and a replacement of the whole file.
  testutil::TempDir dir;
  const std::string path = dir / "Options.ini";
  testutil::WriteFile(path, "[Kivra]\r\nNeedUpdate=0\r\n");
  // 4 writers with 40 keys each must leave 160 keys in the file.
  constexpr int Writers = 4, Keys = 40;
  std::vector<pid_t> children;
  for (int w = 0; w < Writers; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      try {
        TIniFile ini(path);
        // The names differ for each process and each step, such as w2k17, so no writer replaces
        // another's key. A save based on an outdated read then shows up as a missing key.
        for (int k = 0; k < Keys; ++k) ini.WriteInteger("Proxy", "w" + std::to_string(w) + "k" + std::to_string(k), k);
      } catch (...) {
        status = 1;
      }
      // _exit runs no destructors or exit handlers, so the child does not clean up its copy of the
      // temporary directory while the others still write there.
      _exit(status);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The status is tested for a normal exit first, since a child killed by a signal has no exit
    // code to compare.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  TIniFile ini(path);
  EXPECT_EQ(ini.ReadSection("Proxy").size(), static_cast<std::size_t>(Writers * Keys));
  // The key that was there before must outlive 160 replacements of the whole file.
  EXPECT_EQ(ini.ReadString("Kivra", "NeedUpdate", ""), "0");
}

#endif

TEST(IniFileWrite, UnchangedWriteTakesNoLock) {
  testutil::TempDir dir;
  const std::string path = dir / "t.ini";
  testutil::WriteFile(path, "[S]\r\nk=v\r\n");
  TIniFile ini(path);
  ini.WriteString("S", "k", "v");
  ini.DeleteKey("S", "none");
  ini.EraseSection("none");
  EXPECT_EQ(platform::ListDirectory(dir.Path()).Value().size(), 1u) << "no lock file was made";
}

TEST(IniFileWrite, EraseSectionAndDeleteKey) {
  testutil::TempDir dir;
  const std::string path = dir / "t.ini";
  testutil::WriteFile(path, "[A]\r\na=1\r\n[B]\r\nb=1\r\n; b's comment\r\n[a]\r\nc=1\r\n[C]\r\nk=1\r\nK=2\r\n");
  TIniFile ini(path);
  // Erasing removes every section of that name whatever its letter case, both [A] and [a]. Were
  // the second one left, its keys would come into view, since reads take the first match.
  ini.EraseSection("A");
  EXPECT_EQ(testutil::ReadFile(path), "[B]\r\nb=1\r\n; b's comment\r\n[C]\r\nk=1\r\nK=2\r\n");
  // K matches k=1 first, and only that line goes. The duplicate K=2 then becomes the value read,
  // so deleting a key does not guarantee that it is gone.
  ini.DeleteKey("c", "K");
  EXPECT_EQ(testutil::ReadFile(path), "[B]\r\nb=1\r\n; b's comment\r\n[C]\r\nK=2\r\n");
  EXPECT_EQ(ini.ReadString("C", "k", ""), "2");
}

TEST(IniFileWrite, ByteOrderMarksAreKept) {
  testutil::TempDir dir;
  // Builds the expected file by hand, mark first and then each unit with its low byte first, so
  // that the result does not depend on the converter used by the code under test.
  auto utf16 = [](const std::u16string& s) {
    std::string out = "\xFF\xFE";
    for (char16_t c : s) {
      out += static_cast<char>(c & 0xFF);
      out += static_cast<char>(c >> 8);
    }
    return out;
  };
  const std::string path16 = dir / "u16.ini";
  testutil::WriteFile(path16, utf16(u"[Version]\r\nVer=1.0\r\n[Description]\r\nStr=\u4E2D\u6587 \U0001F600\r\n"));
  TIniFile ini16(path16);
  // Callers get UTF-8 whatever the file holds. The last character is a surrogate pair in the file
  // and four bytes here.
  EXPECT_EQ(ini16.ReadString("Description", "Str", ""), "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80");
  ini16.WriteString("version", "Ver", "\u00E9");
  // A section made by the write must also be stored as UTF-16 with CR LF; UTF-8 bytes here would
  // spoil the rest of the file.
  ini16.WriteString("New", "k", "\U0001F600");
  EXPECT_EQ(testutil::ReadFile(path16), utf16(u"[Version]\r\nVer=\u00E9\r\n[Description]\r\nStr=\u4E2D\u6587 "
                                              u"\U0001F600\r\n[New]\r\nk=\U0001F600\r\n"));

  const std::string path8 = dir / "u8.ini";
  testutil::WriteFile(path8, "\xEF\xBB\xBF[S]\r\nk=1\r\n");
  TIniFile ini8(path8);
  // If the mark were taken as text, the first line would not start with a bracket and the section
  // would not be found.
  EXPECT_EQ(ini8.ReadSections(), TStringList{"S"});
  ini8.WriteString("S", "k", "2");
  EXPECT_EQ(testutil::ReadFile(path8), "\xEF\xBB\xBF[S]\r\nk=2\r\n");
}

TEST(IniFileWrite, LineBreaksAreRefused) {
  testutil::TempDir dir;
  const std::string path = dir / "t.ini";
  TIniFile ini(path);
  // A line break in any part would add lines of its own: the first value would set another key b,
  // the last would open a section.
  const std::vector<std::vector<std::string>> cases = {
      {"S", "k", "a\r\nb=c"}, {"S", "k\n", "v"}, {"S\r", "k", "v"}, {"S", "k", "\n[Other]"}};
  for (const auto& c : cases) EXPECT_THROW(ini.WriteString(c[0], c[1], c[2]), EIniFileException);
  // The arguments are checked before anything is written, so a refused write does not create the
  // file.
  EXPECT_FALSE(platform::FileExists(path));
}

TEST(IniFileWrite, FailedWriteThrowsNamingTheFile) {
  testutil::TempDir dir;
  const std::string path = dir / "Options.ini";
  ASSERT_TRUE(platform::ForceDirectories(path).Ok());  // a directory where the file should be
  TIniFile ini(path);
  // Read as a missing file is, but told apart by ReadFailure.
  EXPECT_EQ(ini.ReadString("S", "k", "d"), "d");
  // Each system has its own number for it (EISDIR on POSIX, access denied on
  // Windows); the failure carries the number and the system's words for it.
  const TFailure failure = ini.ReadFailure();
#ifdef _WIN32
  EXPECT_NE(failure.Code, 0);
  EXPECT_FALSE(failure.Detail.empty());
#else
  EXPECT_EQ(failure.Code, EISDIR);
  EXPECT_EQ(failure.Detail, "Is a directory");
#endif
  EXPECT_EQ(failure.Kind, TFailureKind::ReadFailed);
  EXPECT_EQ(failure.Subject, path);
  try {
    ini.WriteString("S", "k", "v");
    FAIL() << "no exception";
  } catch (const EIniFileException& e) {
    // The write has to read first, so it reports the reading error: the system's words go into the
    // message, and the failure value is the same one.
    EXPECT_EQ(std::string(e.what()), "Cannot write \"" + path + "\": the file cannot be read (" + failure.Detail + ")");
    EXPECT_EQ(e.Failure(), failure);
  }
  EXPECT_TRUE(platform::DirectoryExists(path));
  EXPECT_EQ(TIniFile(dir / "none.ini").ReadFailure(), TFailure{}) << "a missing file is no failure";

  // Here the file is merely missing, which a read accepts. The error comes from saving into a
  // directory that does not exist, so the kind is WriteFailed this time.
  const std::string orphan = dir / "missing/Options.ini";
  TIniFile noDir(orphan);
  try {
    noDir.WriteString("S", "k", "v");
    FAIL() << "no exception";
  } catch (const EIniFileException& e) {
    EXPECT_EQ(e.Failure().Kind, TFailureKind::WriteFailed) << e.what();
    EXPECT_EQ(e.Failure().Subject, orphan);
    EXPECT_NE(e.Failure().Code, 0);
  }
}

// The child processes below are forked, and the faults they make (another
// user, a small mounted file system) are POSIX ones.
#ifndef _WIN32
// Runs `fn` in a child process and returns its exit code (or -1).
int InChild(const std::function<int()>& fn) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Left at 99 when the function throws, so that an unexpected exception is told apart from the
    // codes the function returns.
    int code = 99;
    try {
      code = fn();
    } catch (...) {
    }
    _exit(code);
  }
  int status = 0;
  // A failed fork, a failed wait and a child ended by a signal all give -1, which no exit code can
  // equal.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The kind of the EIniFileException that writing `path` throws, as a number;
// 0 when the write succeeded, 98 when it threw no such failure.
int KindOfWriteFailure(const std::string& path) {
  try {
    TIniFile(path).WriteString("S", "k", "v");
    return 0;
  } catch (const EIniFileException& e) {
    // The number travels as an exit code, so a kind has to fit in 8 bits and stay clear of 97, 98
    // and 99. A failure with another subject or without a system code counts as 98, even if its
    // kind is right.
    return e.Failure().Subject == path && e.Failure().Code != 0 ? static_cast<int>(e.Failure().Kind) : 98;
  }
}

// A write that the OS refuses says why by its kind: no right to the
// directory, or no space left on the file system.
TEST(IniFileWrite, FailedWriteKindsFollowTheOsError) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: to drop to another user and to mount a small file system";
  testutil::TempDir dir;

  // Another user, in a directory that only root may write.
  const std::string locked = dir / "locked";
  std::filesystem::create_directories(locked);
  // Others may pass through the directory but not write to it. The missing file can then be looked
  // up normally, and what is refused is creating it.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_exec);
  // The other user must be able to pass through the parent too, or the error would come from the
  // path and not from the locked directory.
  std::filesystem::permissions(dir.Path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  // Giving up root cannot be undone, so it happens in a child and this process keeps its rights.
  // 97 means that the setup failed and no write was tried.
  EXPECT_EQ(InChild([&] { return setuid(65534) == 0 ? KindOfWriteFailure(locked + "/Options.ini") : 97; }),
            static_cast<int>(TFailureKind::NoPermission));

  // A file system with no space left, mounted in a namespace of the child's own.
  const std::string full = dir / "full";
  std::filesystem::create_directories(full);
  EXPECT_EQ(InChild([&] {
              // The mounts are made private before the new one is added, so it does not spread to
              // the parent's namespace; it disappears with the child and needs no unmounting.
              if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                  mount("tmpfs", full.c_str(), "tmpfs", 0, "size=8k") != 0)
                return 97;
              if (FILE* f = fopen((full + "/filler").c_str(), "wb")) {
                const std::string block(4096, 'x');
                // fwrite may only fill a buffer, so each block is flushed to make the lack of
                // space show. The loop ends with the first block that the 8k have no room for.
                while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
                }
                fclose(f);
              }
              return KindOfWriteFailure(full + "/Options.ini");
            }),
            static_cast<int>(TFailureKind::DiskFull));
}

#endif

TEST(IniFileWrite, FailedWriteLeavesNoPhantomValue) {
  testutil::TempDir dir;
  const std::string path = dir / "sub/t.ini";
  TIniFile ini(path);
  EXPECT_THROW(ini.WriteString("S", "k", "v"), EIniFileException);
  // The value that could not be saved must not stay in the object either, or this program would go
  // on with a setting that is not on disk.
  EXPECT_EQ(ini.ReadString("S", "k", "d"), "d");
}

// The read fails for want of a free descriptor, a POSIX resource limit.
#ifndef _WIN32
TEST(IniFileWrite, FileThatCouldNotBeReadIsNeverRewrittenFromNothing) {
  testutil::TempDir dir;
  const std::string path = dir / "Options.ini";
  testutil::WriteFile(path, "[S]\r\nk=1\r\nkeep=me\r\n");
  // Past the window in which a fresh file is checked by content on every read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  TIniFile ini(path);
  {
    // Every descriptor in use: the file exists but cannot be opened for now.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // dup takes the lowest free number, which is given back at once and used as the limit. If 0 to
    // 4 are open it returns 5, and a limit of 5 allows no number above 4, so nothing more can be
    // opened.
    const int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    // The result is kept and checked only after the old limit is back, since reporting a failure
    // may itself need a descriptor.
    const std::string read = ini.ReadString("S", "k", "d");
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(read, "d");
  }
  // The earlier read came back as if the file were missing. The write must read again and not
  // build on that empty state, or it would save k alone and lose keep=me.
  ini.WriteString("S", "k", "2");
  EXPECT_EQ(testutil::ReadFile(path), "[S]\r\nk=2\r\nkeep=me\r\n");
}

#endif

TEST(IniFileCache, ExternalChangeIsSeen) {
  testutil::TempDir dir;
  const std::string path = dir / "t.ini";
  testutil::WriteFile(path, "[Kivra]\r\nNeedUpdate=1\r\n");
  TIniFile ini(path);
  EXPECT_TRUE(ini.ReadBool("Kivra", "NeedUpdate", false));
  // Same size, rewritten in place at once: the change may share the file's
  // time stamp with the first version.
  testutil::WriteFile(path, "[Kivra]\r\nNeedUpdate=0\r\n");
  // The default is the opposite of the expected value here and in the other bool reads of this
  // test, so a read that falls back to it cannot pass.
  EXPECT_FALSE(ini.ReadBool("Kivra", "NeedUpdate", true));
  testutil::WriteFile(path, "[Kivra]\r\nNeedUpdate=1\r\nNoWarningVersion=2.0\r\n");
  EXPECT_EQ(ini.ReadString("Kivra", "NoWarningVersion", ""), "2.0");
  ASSERT_TRUE(platform::RemoveFile(path));
  // Once the file is gone the contents read before may not be used any more, and the default comes
  // back.
  EXPECT_EQ(ini.ReadString("Kivra", "NoWarningVersion", "gone"), "gone");

  // A second object's write is seen by the first.
  TIniFile other(path);
  // The file was removed above, so this write creates it anew, and the first object has to notice
  // a file that was missing at its last read.
  other.WriteString("Kivra", "NeedUpdate", "1");
  EXPECT_TRUE(ini.ReadBool("Kivra", "NeedUpdate", false));
}

}  // namespace
