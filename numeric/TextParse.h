#pragma once

#include <cstdint>
#include <cstdio>
#include <istream>
#include <string>
#include <string_view>

namespace tessel {

// Strict, locale-independent parsing for the system's text readers: a value must fill its
// whole whitespace-separated token, so a truncated or garbage file is noticed instead of
// leaving stale or half-read fields.

/// Longest token a reader accepts. "%.14lf" writes -DBL_MAX in full (325 chars), so
/// anything below that would refuse values the system's own writers produce.
inline constexpr std::size_t kMaxTokenLength = 512;

/// Skips white space, then reads one token, leaving the white space after it unread (as
/// fscanf does). False at the end of the input or for a token longer than kMaxTokenLength.
bool ReadToken(std::FILE* f, std::string& token);
bool ReadToken(std::istream& in, std::string& token);

/// Decimal integer with an optional sign; false when out of the 32-bit range.
bool ParseInt32(std::string_view token, std::int32_t& value);
/// A real as "%lf" reads it (sign, exponent, "inf", "nan" accepted), filling the token.
bool ParseDouble(std::string_view token, double& value);

}  // namespace tessel
