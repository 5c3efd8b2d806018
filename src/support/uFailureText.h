// The words for a failure, in the language in use: what went wrong, naming
// the URL, file or directory, and what the user can do. Chosen by the
// failure's kind alone.
//
// Texts come from the language file, identifier "Fail_<kind>" for the
// message and "FailHead_<class>" for the heading of the failure page, where
// <kind> is the kind's stable word in CamelCase ("Fail_NotFound") and <class>
// one of Network, Server, Trust, Write, Other. In a text, "%1" stands for the
// URL, file or directory, "%2" for the code and "%3" for the library's or
// the OS's own words (English); nothing else is expanded, so
// a language file cannot make the program read what it should not. A text
// missing from the language file falls back to the built-in English one.
#pragma once

#include <string>
#include <vector>

#include "base/Failure.h"

// The message for `failure`; "" for no failure.
[[nodiscard]] std::string FailureMessage(const TFailure& failure);
// A short heading for the failure page ("The update server could not be
// reached"); "" for no failure.
[[nodiscard]] std::string FailureHeading(const TFailure& failure);
// The identifier of the message text of `kind` ("Fail_NotFound").
[[nodiscard]] std::string FailureTextId(TFailureKind kind);
// Every identifier of a failure text, messages and headings: each language
// file should have them all.
[[nodiscard]] std::vector<std::string> FailureTextIds();
