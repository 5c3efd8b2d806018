#include "base/Classes.h"

#include "base/SysUtils.h"

std::string StringsText(const TStringList& list) {
  std::string r;
  for (const auto& s : list) {
    r += s;
    r += "\r\n";
  }
  return r;
}

TStringList SplitItems(std::string_view text, char separator) {
  TStringList items;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto skipBlanks = [&] {
    while (i < n && IsItemBlank(text[i])) ++i;
  };
  skipBlanks();
  while (i < n) {
    std::string item;
    if (text[i] == '"') {
      ++i;
      while (i < n) {
        if (text[i] == '"') {
          if (i + 1 < n && text[i + 1] == '"') {
            item += '"';
            i += 2;
            continue;
          }
          ++i;  // closing quote
          break;
        }
        item += text[i++];
      }
    } else {
      const std::size_t start = i;
      while (i < n && text[i] != separator && !IsItemBlank(text[i])) ++i;
      item.assign(text.substr(start, i - start));
    }
    items.push_back(std::move(item));
    skipBlanks();
    if (i < n && text[i] == separator) {
      // Only a separator that is the text's very last character adds an empty
      // item; one followed by blanks alone adds none.
      if (++i == n) items.emplace_back();
      skipBlanks();
    }
  }
  return items;
}
