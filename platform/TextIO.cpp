/*
 * Opens text streams and formats strings so that numbers look the same whatever locale the process
 * runs in. The openers imbue the stream itself, while the formatter switches the calling thread's
 * C locale for the length of one call.
 */
#include "platform/TextIO.h"

#include <clocale>
#include <cstdio>
#include <locale.h>
#include <locale>
#include <vector>

namespace tessel {

std::ofstream OpenTextOut(const std::string& path)
{
    std::ofstream out;
    out.imbue(std::locale::classic());
    out.open(path, std::ios::out | std::ios::trunc);
    return out;
}

std::ifstream OpenTextIn(const std::string& path)
{
    std::ifstream in;
    in.imbue(std::locale::classic());
    in.open(path);
    return in;
}

std::string FormatStringV(const char* format, std::va_list args)
{
    // Format under the C locale of this thread only, leaving the process locale alone.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    locale_t previous = uselocale(c_locale);
    std::va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string result;
    if (n > 0) {
        std::vector<char> buffer(static_cast<std::size_t>(n) + 1);
        // The measuring pass consumed the copy, so args is still unread here. The buffer's extra
        // byte takes the terminator, which assign leaves out.
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        result.assign(buffer.data(), static_cast<std::size_t>(n));
    }
    uselocale(previous);
    return result;
}

std::string FormatString(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::string s = FormatStringV(format, args);
    va_end(args);
    return s;
}

std::string PathWithoutExtension(const std::string& path)
{
    std::size_t slash = path.find_last_of("/\\");
    std::size_t dot = path.rfind('.');
    // A dot before the last separator belongs to a folder: "a.b/c" has its dot at 1 and its slash
    // at 3, and comes back whole.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return path;
    }
    return path.substr(0, dot);
}

}  // namespace tessel
