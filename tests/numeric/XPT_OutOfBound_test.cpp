/*
 * Checks that the exception owns its text and survives a throw by value, with a null or empty
 * message read back as an empty string.
 */
#include "numeric/XPT_OutOfBound.h"

#include <cstring>
#include <gtest/gtest.h>

TEST(XPT_OutOfBound, KeepsItsOwnCopyOfTheMessage)
{
    char text[] = "Out of nodes";
    const XPT_OutOfBound e(text);
    // An exception that kept only the pointer would now report "changed".
    std::strcpy(text, "changed");
    EXPECT_STREQ(e.Message(), "Out of nodes");
    EXPECT_STREQ(XPT_OutOfBound(nullptr).Message(), "");
    EXPECT_STREQ(XPT_OutOfBound("").Message(), "");
}

TEST(XPT_OutOfBound, ThrownByValueReachesAReferenceHandlerIntact)
{
    try {
        throw XPT_OutOfBound("segment id");
    } catch (const XPT_OutOfBound& e) {
        EXPECT_EQ(e.message, "segment id");
        return;
    }
    ADD_FAILURE() << "not caught";
}
