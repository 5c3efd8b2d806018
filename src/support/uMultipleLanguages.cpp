#include "support/uMultipleLanguages.h"

std::string GetLngText(const std::string&) { return {}; }
