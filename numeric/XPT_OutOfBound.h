#pragma once

#include <string>

/// The system's one exception: a partition pool is full or its topology is inconsistent.
/// Thrown by value and caught by reference, so no handler has to free it and none can leak it.
class XPT_OutOfBound {
public:
    /// Keeps its own copy of the text; a null text gives the empty message.
    explicit XPT_OutOfBound(const char* text);

    const char* Message() const noexcept { return message.c_str(); }

    std::string message;
};
