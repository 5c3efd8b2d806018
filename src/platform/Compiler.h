// Compiler-specific annotations, each expanding to nothing where the compiler
// lacks it.
#pragma once

// Lets the compiler check the arguments of a printf-style function against
// its format: `fmtIndex` is the 1-based position of the format, `firstArg`
// the position of the first argument it formats.
#if defined(__GNUC__) || defined(__clang__)
#define KIVRA_PRINTF_FORMAT(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))
#else
#define KIVRA_PRINTF_FORMAT(fmtIndex, firstArg)
#endif
