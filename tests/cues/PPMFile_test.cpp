/*
 * Checks how colour and grey rasters are stored as plain-text P3 pictures and how they are read
 * back. Each test works in its own scratch folder: it puts a file there through the writers or as
 * raw text, then compares either the text on disk or the raster that a reader fills in. Colour and
 * grey share one file format, so a file from one writer can be read by either reader. The
 * parameterised suite gives both readers text that they must refuse, with rasters filled
 * beforehand so that a change to them shows.
 */
#include "cues/PPMFile.h"
#include "tests/support/ClusterSpaceFixtures.h"
#include "tests/support/ScratchFolder.h"
#include "tests/support/TestImages.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using tessel::test::FileBytes;
using tessel::test::Rgb;
using tessel::test::ScratchFolder;

// Takes the bytes over one by one, so a trailing blank or line end counts in the comparisons.
std::string FileText(const std::string& path)
{
    const auto bytes = FileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

void WriteText(const std::string& path, const std::string& text)
{
    tessel::test::WriteFileBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

TEST(PPMFile, WritesTheExactText)
{
    ScratchFolder folder("text");
    ColorRaster<unsigned char> image;
    tessel::test::FillColorImage(image, 2, 3, [](int r, int c) {
        return Rgb{10 * r + c, 100 + c, 255 - r};
    });
    ASSERT_TRUE(WritePPM(image, folder.Path("a.ppm").c_str()));
    // The header gives columns before rows, and each row ends with a blank and a newline. Pixel
    // (1, 2) shows the channel order: 10 * 1 + 2 = 12, 100 + 2 = 102, 255 - 1 = 254.
    EXPECT_EQ(FileText(folder.Path("a.ppm")), "P3 3 2 255\n"
                                              "0 100 255 1 101 255 2 102 255 \n"
                                              "10 100 254 11 101 254 12 102 254 \n");

    Raster<unsigned char> grey(1, 2);
    grey.Data(0, 0) = 7;
    grey.Data(0, 1) = 255;
    ASSERT_TRUE(WritePPMGray(grey, folder.Path("g.ppm").c_str()));
    // Each grey value is written three times, once per channel, which makes the file an ordinary
    // colour picture.
    EXPECT_EQ(FileText(folder.Path("g.ppm")), "P3 2 1 255\n7 7 7 255 255 255 \n");

    ColorRaster<unsigned char> empty;
    empty.SetSize(0, 4);
    ASSERT_TRUE(WritePPM(empty, folder.Path("e.ppm").c_str()));
    // With no rows the column count of 4 is still written, and the header alone is a complete
    // file.
    EXPECT_EQ(FileText(folder.Path("e.ppm")), "P3 4 0 255\n");

    // An existing file is emptied first.
    ASSERT_TRUE(WritePPMGray(Raster<unsigned char>(), folder.Path("a.ppm").c_str()));
    EXPECT_EQ(FileText(folder.Path("a.ppm")), "P3 0 0 255\n");
}

TEST(PPMFile, RoundTripsColourAndGrey)
{
    ScratchFolder folder("round");
    ColorRaster<unsigned char> image;
    // The three formulas differ so that swapped channels or swapped axes would show. The remainder
    // keeps values in a byte: at (4, 6), 4 * 6 * 13 = 312 becomes 56.
    tessel::test::FillColorImage(image, 5, 7, [](int r, int c) {
        return Rgb{(37 * r + 11 * c) % 256, (r * c * 13) % 256, 255 - 9 * c};
    });
    const std::string path = folder.Path("c.ppm");
    ASSERT_TRUE(WritePPM(image, path.c_str()));
    ColorRaster<unsigned char> back;
    ASSERT_TRUE(ReadPPM(back, path.c_str()));
    ASSERT_EQ(back.rows, 5);
    ASSERT_EQ(back.cols, 7);
    EXPECT_EQ(tessel::test::Elements(back.R), tessel::test::Elements(image.R));
    EXPECT_EQ(tessel::test::Elements(back.G), tessel::test::Elements(image.G));
    EXPECT_EQ(tessel::test::Elements(back.B), tessel::test::Elements(image.B));

    // A grey reader keeps the first value of each triple.
    Raster<unsigned char> red;
    ASSERT_TRUE(ReadPPMGray(red, path.c_str()));
    EXPECT_EQ(tessel::test::Elements(red), tessel::test::Elements(image.R));

    // A grey plane written and read as colour gives equal channels.
    Raster<unsigned char> grey(1, 1);
    grey.Data(0, 0) = 7;
    ASSERT_TRUE(WritePPMGray(grey, path.c_str()));
    // `back` still has the 5 x 7 size from the earlier read, so the reader must also resize its
    // target.
    ASSERT_TRUE(ReadPPM(back, path.c_str()));
    ASSERT_EQ(back.rows, 1);
    EXPECT_EQ(back.R.Data(0, 0), 7);
    EXPECT_EQ(back.G.Data(0, 0), 7);
    EXPECT_EQ(back.B.Data(0, 0), 7);
}

TEST(PPMFile, ReadsValuesTheWayAScanDoes)
{
    ScratchFolder folder("scan");
    const std::string path = folder.Path("p.ppm");
    // Any blanks between tokens; values keep their low byte; trailing text is ignored.
    WriteText(path, "P3\n2\t1   255\n300 -1 +20\n\n10 20 30 trailing words");
    ColorRaster<unsigned char> image;
    ASSERT_TRUE(ReadPPM(image, path.c_str()));
    ASSERT_EQ(image.rows, 1);
    ASSERT_EQ(image.cols, 2);
    // 300 is 256 + 44, so 44 remains; -1 becomes 255; a leading plus sign is accepted.
    EXPECT_EQ(image.R.Data(0, 0), 44);
    EXPECT_EQ(image.G.Data(0, 0), 255);
    EXPECT_EQ(image.B.Data(0, 0), 20);
    EXPECT_EQ(image.R.Data(0, 1), 10);
    Raster<unsigned char> grey;
    ASSERT_TRUE(ReadPPMGray(grey, path.c_str()));
    EXPECT_EQ(tessel::test::Elements(grey), (std::vector<unsigned char>{44, 10}));

    // A picture with no rows (what the writers leave for an empty image) reads as empty.
    WriteText(path, "P3 4 0 255\n");
    // Both rasters hold pixels from the reads above, so the null data pointers show that the old
    // buffers are given up, not just the sizes changed.
    ASSERT_TRUE(ReadPPM(image, path.c_str()));
    EXPECT_EQ(image.rows, 0);
    EXPECT_EQ(image.cols, 4);
    EXPECT_EQ(image.R.data, nullptr);
    ASSERT_TRUE(ReadPPMGray(grey, path.c_str()));
    EXPECT_EQ(grey.rows, 0);
    EXPECT_EQ(grey.data, nullptr);
}

// The name is used both for the scratch folder and as the suffix of the test name, so it must be
// unique and made of letters, digits and underscores.
struct MalformedCase {
    const char* name;
    std::string text;
};

class MalformedPPM : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedPPM, IsRefusedAndLeavesTheImageAlone)
{
    ScratchFolder folder(GetParam().name);
    const std::string path = folder.Path("bad.ppm");
    WriteText(path, GetParam().text);

    ColorRaster<unsigned char> image;
    tessel::test::FillColorImage(image, 1, 2, [](int, int c) { return Rgb{1 + c, 2, 3}; });
    EXPECT_FALSE(ReadPPM(image, path.c_str()));
    ASSERT_EQ(image.rows, 1);
    ASSERT_EQ(image.cols, 2);
    EXPECT_EQ(image.R.Data(0, 1), 2);

    Raster<unsigned char> grey(1, 1);
    grey.Data(0, 0) = 9;
    EXPECT_FALSE(ReadPPMGray(grey, path.c_str()));
    ASSERT_EQ(grey.rows, 1);
    EXPECT_EQ(grey.Data(0, 0), 9);
}

// Several cases turn on their numbers. 4294967297 is 2^32 + 1 and would pass as width 1 if cut to
// 32 bits; 100000 x 100000 is 10^10 pixels; the glued maximum reads as 2551; two pixels need 6
// values and the incomplete triple leaves 5.
INSTANTIATE_TEST_SUITE_P(
    PPMFile, MalformedPPM,
    testing::Values(MalformedCase{"empty", ""}, MalformedCase{"binary_magic", "P6 1 1 255\n1 2 3 "},
                    MalformedCase{"magic_glued", "P31 1 255\n1 2 3 "},
                    MalformedCase{"comment", "P3\n# made by hand\n1 1 255\n1 2 3 "},
                    MalformedCase{"no_maximum", "P3 1 1"},
                    MalformedCase{"maximum_65535", "P3 1 1 65535\n1 2 3 "},
                    MalformedCase{"maximum_glued", "P3 1 1 2551 2 3 "},
                    MalformedCase{"negative_width", "P3 -1 1 255\n1 2 3 "},
                    MalformedCase{"huge_size", "P3 100000 100000 255\n1 2 3 "},
                    MalformedCase{"size_beyond_32_bits", "P3 4294967297 1 255\n1 2 3 "},
                    MalformedCase{"too_short_for_its_size", "P3 1000 1000 255\n1 2 3 "},
                    MalformedCase{"last_triple_incomplete", "P3 2 1 255\n1 2 3 4 5 "},
                    MalformedCase{"letter_in_pixels", "P3 2 1 255\n1 2 3 4 x 6 "},
                    MalformedCase{"value_beyond_32_bits", "P3 1 1 255\n99999999999 2 3 "}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

TEST(PPMFile, MissingFilesAndFoldersAreFailures)
{
    ScratchFolder folder("missing");
    ColorRaster<unsigned char> image;
    Raster<unsigned char> grey;
    EXPECT_FALSE(ReadPPM(image, folder.Path("none.ppm").c_str()));
    EXPECT_FALSE(ReadPPMGray(grey, folder.Path("none.ppm").c_str()));
    // A filled image makes sure that the write fails because of the path and not for lack of
    // pixels.
    tessel::test::FillColorImage(image, 1, 1, [](int, int) { return Rgb{1, 2, 3}; });
    EXPECT_FALSE(WritePPM(image, folder.Path("no/such/folder.ppm").c_str()));
    EXPECT_FALSE(WritePPMGray(grey, folder.Path("no/such/folder.ppm").c_str()));
    // A failed read or write must not leave a file behind.
    EXPECT_EQ(folder.FileCount(), 0);
}

}  // namespace
