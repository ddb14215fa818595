/*
 * Substitutes an empty literal for null, because constructing a std::string from a null pointer is
 * undefined.
 */
#include "numeric/XPT_OutOfBound.h"

XPT_OutOfBound::XPT_OutOfBound(const char* text)
    : message(text != nullptr ? text : "")
{}
