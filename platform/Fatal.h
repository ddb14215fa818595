#pragma once

#include <string_view>

namespace tessel {

/// Writes `text` exactly as given to the error stream, flushes it and ends the process with
/// `code`. Every fatal exit of the system goes through here, so death tests see one form.
[[noreturn]] void FatalExit(std::string_view text, int code);

}  // namespace tessel
