// Localisation: texts by identifier from the language file in use, and
// translation of forms from their section of that file.
#pragma once

#include <string>

// The text for an identifier from the language file in use; "" when none.
[[nodiscard]] std::string GetLngText(const std::string& id);
