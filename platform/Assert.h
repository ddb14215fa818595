#pragma once

/// Always-on invariant check, kept in release builds: a broken invariant of the partition or
/// the numeric layer must stop the program where it happens, not corrupt a later step.
#define TESSEL_ASSERT(expr)                                                                        \
    ((expr) ? static_cast<void>(0) : ::tessel::AssertFailed(#expr, __FILE__, __LINE__))

/// The same check where the message must read as `text` rather than as the formatted source,
/// because a fixed assertion message (spacing included) is part of what the program prints.
#define TESSEL_ASSERT_TEXT(expr, text)                                                             \
    ((expr) ? static_cast<void>(0) : ::tessel::AssertFailed(text, __FILE__, __LINE__))

namespace tessel {

/// Prints "Assertion failed: <expr>, file <file>, line <line>" to the error stream and aborts.
[[noreturn]] void AssertFailed(const char* expr, const char* file, int line);

}  // namespace tessel
