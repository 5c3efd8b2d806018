/*
 * Joins string lists into text and takes item lists apart again. The reader's cursor rests on a
 * non-blank character or at the end of the text between calls, which lets Next tell a quoted item
 * from a plain one by a single look. SplitItems drains such a reader and copies each view before
 * the next call can overwrite the shared buffer.
 */
#include "base/Classes.h"

#include "base/SysUtils.h"

std::string StringsText(const TStringList& list) {
  std::string r;
  AppendStringsText(r, list);
  return r;
}

void AppendStringsText(std::string& out, const TStringList& list) {
  std::size_t size = out.size();
  for (const auto& s : list) size += s.size() + 2;
  out.reserve(size);
  for (const auto& s : list) out.append(s).append("\r\n");
}

TStringList SplitItems(std::string_view text, char separator) {
  TStringList items;
  TItemReader reader(text, separator);
  std::string_view item;
  std::string buffer;
  while (reader.Next(item, buffer)) items.emplace_back(item);
  return items;
}

TItemReader::TItemReader(std::string_view text, char separator) : FText(text), FSeparator(separator) { SkipBlanks(); }

void TItemReader::SkipBlanks() {
  while (FPos < FText.size() && IsItemBlank(FText[FPos])) ++FPos;
}

bool TItemReader::Next(std::string_view& item, std::string& buffer) {
  const std::size_t n = FText.size();
  // The text "a," yields "a" and then, through this flag, one empty item.
  if (FTrailingEmpty) {
    FTrailingEmpty = false;
    item = {};
    return true;
  }
  if (FPos >= n) return false;
  if (FText[FPos] == '"') {
    const std::size_t start = ++FPos;
    bool unquoted = false;  // the item lives in `buffer`
    while (FPos < n) {
      if (FText[FPos] == '"') {
        if (FPos + 1 < n && FText[FPos + 1] == '"') {
          // Views suffice until the first doubled quote; from there the item is built in the
          // buffer, so a""b becomes a"b.
          if (!unquoted) buffer.assign(FText.substr(start, FPos - start));
          unquoted = true;
          buffer += '"';
          FPos += 2;
          continue;
        }
        break;
      }
      if (unquoted) buffer += FText[FPos];
      ++FPos;
    }
    item = unquoted ? std::string_view(buffer) : FText.substr(start, FPos - start);
    // An unclosed quote has run to the end of the text and has nothing to step over.
    if (FPos < n) ++FPos;  // closing quote
  } else {
    const std::size_t start = FPos;
    while (FPos < n && FText[FPos] != FSeparator && !IsItemBlank(FText[FPos])) ++FPos;
    item = FText.substr(start, FPos - start);
  }
  SkipBlanks();
  if (FPos < n && FText[FPos] == FSeparator) {
    // Only a separator that is the text's very last character adds an empty
    // item; one followed by blanks alone adds none.
    if (++FPos == n) FTrailingEmpty = true;
    SkipBlanks();
  }
  return true;
}
