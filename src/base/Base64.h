// Base64 text of binary data (standard alphabet, with padding).
#pragma once

#include <optional>
#include <string>

[[nodiscard]] std::string Base64Encode(const std::string& bytes);
// std::nullopt when `text` is no valid base64.
[[nodiscard]] std::optional<std::string> Base64Decode(const std::string& text);
