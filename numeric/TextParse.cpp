/*
 * Splits text into blank-separated tokens and converts whole tokens to numbers. One template does
 * the splitting for both C files and streams, given a way to get and to put back a char. The
 * parsers assign their output only on success, so a refused token leaves the caller's value as it
 * was.
 */
#include "numeric/TextParse.h"

#include <charconv>
#include <cstdlib>
#include <locale.h>

namespace tessel {

namespace {

bool IsBlank(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A leading '+' is accepted as the C library's readers accept it; from_chars does not.
std::string_view WithoutPlus(std::string_view token)
{
    if (!token.empty() && token[0] == '+') {
        token.remove_prefix(1);
        // Without this, "+-5" would lose its plus and pass as -5.
        if (!token.empty() && token[0] == '-') {
            return {};
        }
    }
    return token;
}

template <class GetChar, class UngetChar>
bool ReadTokenWith(GetChar get, UngetChar unget, std::string& token)
{
    token.clear();
    int c = get();
    while (c != EOF && IsBlank(c)) {
        c = get();
    }
    while (c != EOF && !IsBlank(c)) {
        // Tested before the append, so a token of exactly the limit still passes.
        if (token.size() == kMaxTokenLength) {
            return false;
        }
        token.push_back(static_cast<char>(c));
        c = get();
    }
    if (c != EOF) {
        unget(c);
    }
    return !token.empty();
}

}  // namespace

bool ReadToken(std::FILE* f, std::string& token)
{
    return ReadTokenWith([f] { return std::getc(f); }, [f](int c) { std::ungetc(c, f); }, token);
}

bool ReadToken(std::istream& in, std::string& token)
{
    auto get = [&in]() -> int {
        const auto c = in.get();
        // Going through unsigned char keeps a 0xFF byte distinct from EOF.
        return in ? static_cast<int>(static_cast<unsigned char>(c)) : EOF;
    };
    auto unget = [&in](int) { in.unget(); };
    const bool ok = ReadTokenWith(get, unget, token);
    // Reading past the end also sets failbit, which would make a last token with nothing after it
    // look like a failure.
    if (in.eof()) {
        in.clear(std::ios::eofbit);
    }
    return ok;
}

bool ParseInt32(std::string_view token, std::int32_t& value)
{
    token = WithoutPlus(token);
    std::int32_t v = 0;
    const char* end = token.data() + token.size();
    const auto [ptr, ec] = std::from_chars(token.data(), end, v);
    // A partial match such as "12abc" stops short of the end and is refused.
    if (token.empty() || ec != std::errc() || ptr != end) {
        return false;
    }
    value = v;
    return true;
}

bool ParseDouble(std::string_view token, double& value)
{
    // strtod in the C locale reads what "%lf" reads (out-of-range values become 0 or inf, as
    // there); only a value that does not fill the token is refused.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    // strtod skips leading blanks by itself, so they are refused here.
    if (token.empty() || token.size() > kMaxTokenLength || IsBlank(token[0])) {
        return false;
    }
    // strtod needs a terminated string, which a view does not promise.
    const std::string text(token);
    char* end = nullptr;
    const double v = strtod_l(text.c_str(), &end, c_locale);
    if (end != text.c_str() + text.size()) {
        return false;
    }
    value = v;
    return true;
}

}  // namespace tessel
