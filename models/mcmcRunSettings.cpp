/*
 * Stores the optional layer path, keeping empty text distinct from null.
 */
#include "models/mcmcRunSettings.h"

void mcmcRunSettings::SetName(const char* s)
{
    name.clear();
    has_name = s != nullptr;
    if (has_name) {
        name = s;
    }
}
