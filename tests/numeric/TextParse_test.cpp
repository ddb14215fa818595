/*
 * Pins down how numeric text is read in two stages: ReadToken cuts a blank-delimited token from a
 * C++ stream or a C FILE, and ParseInt32 and ParseDouble accept it only if the whole token is a
 * number. The two stages are tested separately, so a failure points to either splitting or
 * conversion.
 */
#include "numeric/TextParse.h"

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

TEST(TextParse, ValuesMustFillTheirToken)
{
    struct Case {
        const char* token;
        bool is_int;
        std::int32_t int_value;
        bool is_double;
        double double_value;
    };
    const Case cases[] = {
        {"42", true, 42, true, 42},
        {"+7", true, 7, true, 7},
        {"-2147483648", true, -2147483647 - 1, true, -2147483648.0},
        {"2147483648", false, 0, true, 2147483648.0},
        {"1.5", false, 0, true, 1.5},
        {"-0.50000000000000", false, 0, true, -0.5},
        {"1.23457e+08", false, 0, true, 1.23457e+08},
        {"1e-400", false, 0, true, 0.0},  // underflows as "%lf" reads it
        {"1.5x", false, 0, false, 0},
        {"1e", false, 0, false, 0},
        {"+-1", false, 0, false, 0},
        {"0,5", false, 0, false, 0},  // never the user's decimal comma
        {"abc", false, 0, false, 0},
        {"", false, 0, false, 0},
    };
    for (const Case& c : cases) {
        // The -99 sentinels prove that a rejected token leaves the output untouched: "2147483648"
        // is one past the int32 maximum, so i stays -99 while d becomes 2147483648.0.
        std::int32_t i = -99;
        double d = -99;
        EXPECT_EQ(tessel::ParseInt32(c.token, i), c.is_int) << c.token;
        EXPECT_EQ(i, c.is_int ? c.int_value : -99) << c.token;
        EXPECT_EQ(tessel::ParseDouble(c.token, d), c.is_double) << c.token;
        EXPECT_EQ(d, c.is_double ? c.double_value : -99) << c.token;
    }
    double d = 0;
    EXPECT_TRUE(tessel::ParseDouble("nan", d));
    // NaN compares unequal even to itself, so it cannot go through the table's EXPECT_EQ.
    EXPECT_TRUE(std::isnan(d));
    EXPECT_TRUE(tessel::ParseDouble("-inf", d));
    EXPECT_EQ(d, -INFINITY);
}

TEST(TextParse, TokensSkipBlanksAndLeaveTheNextOneUnread)
{
    std::istringstream in("  12\t\n-3.5\r\nlast");
    std::string token;
    ASSERT_TRUE(tessel::ReadToken(in, token));
    EXPECT_EQ(token, "12");
    // The blank that ends a token must stay in the stream; the next call skips it as leading
    // space.
    EXPECT_EQ(in.peek(), '\t');
    ASSERT_TRUE(tessel::ReadToken(in, token));
    EXPECT_EQ(token, "-3.5");
    ASSERT_TRUE(tessel::ReadToken(in, token));
    EXPECT_EQ(token, "last");
    EXPECT_FALSE(tessel::ReadToken(in, token));

    std::istringstream blank(" \n ");
    EXPECT_FALSE(tessel::ReadToken(blank, token));
    std::istringstream huge(std::string(tessel::kMaxTokenLength + 1, '7'));
    EXPECT_FALSE(tessel::ReadToken(huge, token));
    // A token of exactly kMaxTokenLength still passes; one more character makes the read fail.
    std::istringstream longest(std::string(tessel::kMaxTokenLength, '7') + " 8");
    EXPECT_TRUE(tessel::ReadToken(longest, token));

    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fputs(" 5\n6", f);
    std::rewind(f);
    ASSERT_TRUE(tessel::ReadToken(f, token));
    EXPECT_EQ(token, "5");
    // This fgetc consumes the newline, so the next token starts directly at "6" and is ended by
    // end of file, which still counts as success.
    EXPECT_EQ(std::fgetc(f), '\n');
    ASSERT_TRUE(tessel::ReadToken(f, token));
    EXPECT_EQ(token, "6");
    EXPECT_FALSE(tessel::ReadToken(f, token));
    std::fclose(f);
}
