#pragma once

#include <cstdarg>
#include <fstream>
#include <string>

namespace tessel {

/// Text files are written and read in the "C" numeric locale whatever the process locale
/// (a GUI toolkit installs the user's, which would write "0,5").
std::ofstream OpenTextOut(const std::string& path);
std::ifstream OpenTextIn(const std::string& path);

/// printf-style formatting into a std::string, in the "C" numeric locale, with no fixed
/// buffer: used for file names built from patterns such as "%s_%d.edg" and for status texts.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatStringV(const char* format, std::va_list args);

/// The path without its extension (the last '.' after the last '/'), as cache names use.
std::string PathWithoutExtension(const std::string& path);

}  // namespace tessel
