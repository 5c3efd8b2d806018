// Compiler-specific annotations, each expanding to nothing where the compiler
// lacks it.
#pragma once

// Lets the compiler check the arguments of a printf-style function against
// its format: `fmtIndex` is the 1-based position of the format, `firstArg`
// the position of the first argument it formats.
// mingw-w64's C++ library formats as C99 does (%zu, %lld): its checks are
// gnu_printf's, not those of the system's msvcrt that plain printf means there.
#if defined(__MINGW32__) && defined(__GNUC__) && !defined(__clang__)
#define KIVRA_PRINTF_FORMAT(fmtIndex, firstArg) __attribute__((format(gnu_printf, fmtIndex, firstArg)))
#elif defined(__GNUC__) || defined(__clang__)
#define KIVRA_PRINTF_FORMAT(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))
#else
#define KIVRA_PRINTF_FORMAT(fmtIndex, firstArg)
#endif
