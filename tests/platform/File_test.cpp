/*
 * Checks File's on-disk byte layout and its failure results through real files in a scratch
 * folder. The first two tests write with one File, then reopen the path with another to read it
 * back; the last uses paths that cannot be opened.
 */
#include "platform/File.h"
#include "tests/support/ScratchFolder.h"

#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>

using tessel::File;

namespace {}  // namespace

TEST(File, FieldsAreLittleEndianWithNoPadding)
{
    const tessel::test::ScratchFolder scratch;
    std::string path = scratch.Path("tessel_file_fields.bin");
    {
        // The inner scope destroys the writer before the path is reopened, so its data must be on
        // disk by then.
        File f;
        ASSERT_TRUE(f.Open(path, File::Mode::Create));
        EXPECT_TRUE(f.WriteU8(0xAB));
        EXPECT_TRUE(f.WriteI16(-2));
        EXPECT_TRUE(f.WriteI32(0x01020304));
        EXPECT_TRUE(f.WriteF64(1.0));
    }
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(tessel::ReadWholeFile(path, bytes));
    // Low byte first: -2 is 0xFFFE, stored FE FF; 1.0 is 0x3FF0000000000000, stored as six zeros,
    // F0, 3F.
    const std::vector<std::uint8_t> expected = {0xAB, 0xFE, 0xFF, 0x04, 0x03, 0x02, 0x01, 0,
                                                0,    0,    0,    0,    0,    0xF0, 0x3F};
    EXPECT_EQ(bytes, expected);

    File f;
    ASSERT_TRUE(f.Open(path, File::Mode::Read));
    // 1 + 2 + 4 + 8 bytes; alignment padding would make it larger.
    EXPECT_EQ(f.Length(), 15);
    std::uint8_t u8 = 0;
    std::int16_t i16 = 0;
    std::int32_t i32 = 0;
    double d = 0;
    EXPECT_TRUE(f.ReadU8(u8) && f.ReadI16(i16) && f.ReadI32(i32) && f.ReadF64(d));
    EXPECT_EQ(u8, 0xAB);
    EXPECT_EQ(i16, -2);
    EXPECT_EQ(i32, 0x01020304);
    EXPECT_EQ(d, 1.0);
    std::filesystem::remove(path);
}

TEST(File, ShortReadFailsAndLeavesValue)
{
    const tessel::test::ScratchFolder scratch;
    std::string path = scratch.Path("tessel_file_short.bin");
    {
        File f;
        ASSERT_TRUE(f.Open(path, File::Mode::Create));
        f.WriteU16(7);
    }
    File f;
    ASSERT_TRUE(f.Open(path, File::Mode::Read));
    // Only two bytes exist but ReadI32 needs four; 42 would reveal a partial or zeroed result.
    std::int32_t v = 42;
    EXPECT_FALSE(f.ReadI32(v));
    EXPECT_EQ(v, 42);
    std::filesystem::remove(path);
}

TEST(File, OpenFailures)
{
    File f;
    EXPECT_FALSE(f.Open("/nonexistent-folder/x.bin", File::Mode::Create));
    EXPECT_FALSE(f.Open("/nonexistent-folder/x.bin", File::Mode::Read));
    EXPECT_FALSE(f.IsOpen());
    EXPECT_FALSE(f.Write("x", 1));
    // Starts non-empty so that clearing it on failure would show.
    std::vector<std::uint8_t> bytes = {1};
    EXPECT_FALSE(tessel::ReadWholeFile("/nonexistent-folder/x.bin", bytes));
    EXPECT_EQ(bytes.size(), 1u);
}
