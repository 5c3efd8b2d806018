// Objects, events and string lists: what the non-visual toolkit classes gave.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Root of every object that is passed as an event's Sender.
class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

// A list of strings. Lines are plain std::strings in UTF-8.
using TStringList = std::vector<std::string>;

// Each entry followed by CR LF (a string list's Text).
[[nodiscard]] std::string StringsText(const TStringList& list);
// Appends StringsText(list) to `out`, growing it once.
void AppendStringsText(std::string& out, const TStringList& list);

// The item-list rule: splits `text` into items at `separator`; blanks (codes
// 1..32) outside double quotes also end an item; a double-quoted item runs to
// the next undoubled quote, "" inside standing for one quote; a separator as
// the last character adds one empty item; an empty or blank text has no items.
[[nodiscard]] TStringList SplitItems(std::string_view text, char separator);

// The item-list rule one item at a time, without copying: each item is a
// view into the text, except a quoted item holding a doubled quote, which is
// unquoted into a buffer the caller gives. Reading a list of a million
// entries this way allocates nothing per entry.
class TItemReader {
 public:
  TItemReader(std::string_view text, char separator);
  // Moves to the next item; false past the last one. `item` then views the
  // text, or `buffer` (overwritten) for a quoted item with a doubled quote.
  [[nodiscard]] bool Next(std::string_view& item, std::string& buffer);

 private:
  void SkipBlanks();

  std::string_view FText;
  char FSeparator;
  std::size_t FPos = 0;
  bool FTrailingEmpty = false;  // a separator ended the text: one empty item follows
};
