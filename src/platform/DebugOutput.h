// The debugger-output channel of the log's debug mode. POSIX writes to
// standard error; Windows hands the text to OutputDebugStringW (its source
// undefines windows.h's OutputDebugString macro before including this).
#pragma once

#include <string>

namespace platform {

// Sends the text unchanged plus a line end. Best effort: there is nowhere to
// report a failure of it.
void OutputDebugString(const std::string& text);

}  // namespace platform
