/*
 * Checks CDib against BMP files assembled byte by byte in the test itself, so that reading,
 * clamping, cropping, writing and drawing are held to a layout the class did not produce. Most
 * tests fill an image from a pixel function, pass it through a scratch file or a raster, and
 * compare single pixels or the whole file image, padding included. Failure tests install recording
 * message boxes and progress controls, then check that the held image is still the old one byte
 * for byte. Storage failures come from a process-wide countdown that is set back to 0 after each
 * use.
 */
#include "app/CDib.h"
#include "platform/File.h"
#include "platform/MessageBox.h"
#include "platform/ProgressCtrl.h"
#include "platform/Storage.h"
#include "tests/support/ScratchFolder.h"

#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using tessel::File;
using tessel::RecordingMessageBox;
using tessel::RecordingProgressCtrl;
using tessel::ScopedMessageBoxService;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Defaulted equality lets one EXPECT_EQ compare a whole pixel. The members stand in r, g, b order,
// whereas the files store blue first.
struct Rgb {
    unsigned char r, g, b;
    bool operator==(const Rgb&) const = default;
};

// ASSERT returns from this helper only: a failed write marks the test as failed, but the caller
// goes on.
void WriteFile(const std::string& path, const Bytes& bytes)
{
    File f;
    ASSERT_TRUE(f.Open(path, File::Mode::Create));
    ASSERT_TRUE(f.Write(bytes.data(), bytes.size()));
}

// Uses EXPECT because ASSERT needs a function returning void. After a failure the caller still
// receives the vector as the read left it.
Bytes ReadBack(const std::string& path)
{
    Bytes bytes;
    EXPECT_TRUE(tessel::ReadWholeFile(path, bytes));
    return bytes;
}

// Stores the low byte first and drops everything above 16 bits. The vector must already reach past
// at + 1, since nothing is appended.
void Put16(Bytes& b, std::size_t at, std::uint32_t v)
{
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Low byte first, so 0xFFFFFFFE is stored as FE FF FF FF; this is how the fault cases below put -2
// into a signed header field.
void Put32(Bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

std::uint32_t Get32(const Bytes& b, std::size_t at)
{
    // The top byte is made unsigned before its shift, because a value such as 255 << 24 does not
    // fit a signed int.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

using PixelFn = std::function<Rgb(int row, int col)>;

// A BMP file built independently of the class under test: 24-bit with no colour table, or
// 8-bit with the given palette (grey when empty). 8-bit pixels store pixel(row, col).r.
Bytes MakeBmp(int width, int height, int bits, const PixelFn& pixel,
              const std::vector<Rgb>& palette = {})
{
    // Rows are padded to a multiple of four bytes: 3 columns at 24 bits take 9 bytes, and (9 + 3)
    // / 4 * 4 gives 12. The division by 8 is exact for the two depths built here.
    const int stride = ((width * bits / 8) + 3) / 4 * 4;
    const std::uint32_t table = bits == 8 ? 1024 : 0;
    // 54 is the 14-byte file header plus the 40-byte info header, so the pixels start at byte 54
    // in a 24-bit file and at 54 + 1024 = 1078 in an 8-bit one.
    const std::uint32_t offset = 54 + table;
    // Everything starts at zero, so the row padding and the header fields not set below need no
    // further step.
    Bytes b(offset + static_cast<std::size_t>(stride) * height, 0);
    b[0] = 'B';
    b[1] = 'M';
    Put32(b, 2, static_cast<std::uint32_t>(b.size()));
    Put32(b, 10, offset);
    Put32(b, 14, 40);
    Put32(b, 18, static_cast<std::uint32_t>(width));
    Put32(b, 22, static_cast<std::uint32_t>(height));
    Put16(b, 26, 1);
    Put16(b, 28, static_cast<std::uint32_t>(bits));
    Put32(b, 34, static_cast<std::uint32_t>(stride * height));
    for (std::uint32_t i = 0; i < table / 4; ++i) {
        // A short palette repeats: with four entries, index 6 takes entry 2. The fourth byte of
        // each table entry stays zero.
        Rgb c = palette.empty() ? Rgb{static_cast<unsigned char>(i), static_cast<unsigned char>(i),
                                      static_cast<unsigned char>(i)}
                                : palette[i % palette.size()];
        b[54 + 4 * i] = c.b;
        b[54 + 4 * i + 1] = c.g;
        b[54 + 4 * i + 2] = c.r;
    }
    for (int row = 0; row < height; ++row) {
        // BMP rows are stored bottom up: with a height of 3, row 0 goes two strides past the
        // offset and row 2 right at it.
        std::size_t base = offset + static_cast<std::size_t>(height - 1 - row) * stride;
        for (int col = 0; col < width; ++col) {
            Rgb c = pixel(row, col);
            if (bits == 8) {
                b[base + col] = c.r;
            } else {
                b[base + 3 * col] = c.b;
                b[base + 3 * col + 1] = c.g;
                b[base + 3 * col + 2] = c.r;
            }
        }
    }
    return b;
}

// Distinct, never dark, so that reading changes nothing.
Rgb Pattern(int row, int col)
{
    // The step of 13 keeps the reds of different rows apart while there are at most 13 columns:
    // (0, 12) gives 112 and (1, 0) gives 113. The casts wrap modulo 256, which matters only for
    // large images such as the 300 x 400 one, where whole images are compared and not pixels.
    return {static_cast<unsigned char>(100 + 13 * row + col),
            static_cast<unsigned char>(200 - 7 * col), static_cast<unsigned char>(90 + row + col)};
}

// A file that cannot be opened is recorded as a failure of its own; otherwise the callers that
// expect false would pass without the reader having run.
bool ReadPath(CDib& dib, const std::string& path, tessel::ProgressCtrl* progress = nullptr)
{
    File f;
    if (!f.Open(path, File::Mode::Read)) {
        ADD_FAILURE() << "cannot open " << path;
        return false;
    }
    return dib.Read(&f, progress);
}

// The file is removed before the result is returned, so the checks that follow rely on the image
// being held wholly in memory.
bool ReadBytes(CDib& dib, const Bytes& bytes, const std::string& name = "in.bmp")
{
    const tessel::test::ScratchFolder scratch;
    std::string path = scratch.Path(name);
    WriteFile(path, bytes);
    bool ok = ReadPath(dib, path);
    std::remove(path.c_str());
    return ok;
}

Bytes SaveRegionBytes(CDib& dib, int x0, int y0, int x1, int y1, bool* ok,
                      tessel::ProgressCtrl* progress = nullptr)
{
    const tessel::test::ScratchFolder scratch;
    std::string path = scratch.Path("out.bmp");
    {
        // The inner scope ends this File before the bytes are read back, so the comparison does
        // not depend on output still waiting in a buffer.
        File f;
        EXPECT_TRUE(f.Open(path, File::Mode::Create));
        *ok = dib.SaveRegion(&f, x0, y0, x1, y1, progress);
    }
    Bytes bytes = ReadBack(path);
    std::remove(path.c_str());
    return bytes;
}

// Takes a copy, so that it can serve as the "before" state while the object is written, cropped or
// given a bad file.
Bytes FileImageOf(const CDib& dib)
{
    return Bytes(dib.FileImage(), dib.FileImage() + dib.FileImageLength());
}

// Callers pass a raster that has just been constructed and has no cells yet, so SetSize has to
// come before the loop. Only the R, G and B planes are filled.
void FillRaster(ColorRaster<unsigned char>& image, int rows, int cols, const PixelFn& pixel)
{
    image.SetSize(rows, cols);
    image.num_colors = 3;
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            Rgb c = pixel(i, j);
            image.R.Data(i, j) = c.r;
            image.G.Data(i, j) = c.g;
            image.B.Data(i, j) = c.b;
        }
    }
}

// The raster is gone when the call returns, so the tests rely on the image having pixels of its
// own.
void CreateDib(CDib& dib, int rows, int cols, const PixelFn& pixel)
{
    ColorRaster<unsigned char> image;
    FillRaster(image, rows, cols, pixel);
    ASSERT_TRUE(dib.CreateFromImage(&image));
}

// A refused position fails the expectation and comes back as black, because GetPixel is expected
// to leave its outputs alone then.
Rgb PixelOf(CDib& dib, int row, int col)
{
    Rgb c{0, 0, 0};
    EXPECT_TRUE(dib.GetPixel(row, col, c.r, c.g, c.b));
    return c;
}

// Progress expected from a ten-chunk transfer that ends after `last_chunk`.
std::vector<RecordingProgressCtrl::Event> TenChunkEvents(int last_chunk)
{
    using K = RecordingProgressCtrl::Kind;
    // The comparison with this list is exact. A full transfer passes 9 and yields 3 opening
    // events, 10 positions and 3 closing ones, 16 in all; a transfer that ends after its first
    // chunk passes 0 and yields 7.
    std::vector<RecordingProgressCtrl::Event> e = {
        {K::Range, 0, 10}, {K::Pos, 0, 0}, {K::Show, 1, 0}};
    for (int i = 0; i <= last_chunk; ++i) {
        e.push_back({K::Pos, i, 0});
    }
    e.push_back({K::Pos, 10, 0});
    e.push_back({K::Pos, 10, 0});
    e.push_back({K::Show, 0, 0});
    return e;
}

}  // namespace

// Widths 1 to 5 meet every row remainder modulo four at both depths: the 24-bit rows of 3, 6, 9,
// 12 and 15 bytes need 1, 2, 3, 0 and 1 bytes of padding. Each file is read, checked pixel by
// pixel, saved and read again.
TEST(CDib, RoundTripsEveryRowPaddingIn8And24Bits)
{
    struct Case {
        int width;
        int bits;
        int read_stride;  // after reading every image is 24-bit
    };
    // The stride is that of the widened image, not of the file: 5 columns at 8 bits fill 8-byte
    // rows on disk, but 15 bytes padded to 16 once read.
    const Case cases[] = {{1, 24, 4}, {2, 24, 8}, {3, 24, 12}, {4, 24, 12}, {5, 24, 16},
                          {1, 8, 4},  {2, 8, 8},  {3, 8, 12},  {4, 8, 12},  {5, 8, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " columns, " << c.bits << " bits");
        const int height = 3;
        Bytes file = MakeBmp(c.width, height, c.bits, Pattern);
        CDib dib;
        ASSERT_TRUE(ReadBytes(dib, file));
        EXPECT_EQ(dib.Width(), c.width);
        EXPECT_EQ(dib.Height(), height);
        EXPECT_EQ(dib.BitsPerPixel(), 24);
        EXPECT_EQ(dib.RowStride(), c.read_stride);
        EXPECT_EQ(dib.BytesPerPixel(), 3);
        for (int i = 0; i < height; ++i) {
            for (int j = 0; j < c.width; ++j) {
                Rgb want = Pattern(i, j);
                if (c.bits == 8) {
                    // An 8-bit file stores only the red value of the pattern, and widening repeats
                    // it in all three channels.
                    want = {want.r, want.r, want.r};
                }
                EXPECT_EQ(PixelOf(dib, i, j), want) << "at " << i << ", " << j;
            }
        }
        bool ok = false;
        // The corners are inclusive, so width - 1 and height - 1 ask for the whole image.
        Bytes saved = SaveRegionBytes(dib, 0, 0, c.width - 1, height - 1, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(saved, FileImageOf(dib));
        if (c.bits == 24) {
            EXPECT_EQ(saved, file);  // nothing dark, so the file comes back unchanged
        } else {
            // Widened: the layout of a created image, every padding byte zero.
            EXPECT_EQ(saved.size(), 1078u + height * c.read_stride);
            EXPECT_EQ(Get32(saved, 10), 1078u);
            for (int row = 0; row < height; ++row) {
                // Padding begins after the last pixel: with 2 columns and a stride of 8, bytes 6
                // and 7 of each row are checked.
                for (int k = 3 * c.width; k < c.read_stride; ++k) {
                    EXPECT_EQ(saved[1078 + row * c.read_stride + k], 0);
                }
            }
        }
        CDib again;
        // A second reading must change nothing, since the saved file is already 24-bit and holds
        // no dark pixel.
        ASSERT_TRUE(ReadBytes(again, saved));
        EXPECT_EQ(FileImageOf(again), saved);
    }
}

// Pins the layout of an image made from a raster: 54 header bytes, a 1024-byte colour table that
// is present although the pixels are 24-bit, then the padded rows. Two rows of 12 bytes make 1102
// bytes in all.
TEST(CDib, CreatedImageHasTheWrittenHeaderAndGreyTable)
{
    CDib dib;
    CreateDib(dib, 2, 3, Pattern);
    const Bytes b = FileImageOf(dib);
    const std::uint32_t stride = 12;
    ASSERT_EQ(b.size(), 1078u + 2 * stride);
    struct Field {
        std::size_t offset;
        int width;
        std::uint32_t value;
    };
    // The entries cover bytes 0 to 53 without a gap, so no header byte goes unchecked. 0x4D42 read
    // low byte first is the signature 'B', 'M'.
    const Field fields[] = {{0, 2, 0x4D42}, {2, 4, 1078 + 2 * stride},
                            {6, 2, 0},      {8, 2, 0},
                            {10, 4, 1078},  {14, 4, 40},
                            {18, 4, 3},     {22, 4, 2},
                            {26, 2, 1},     {28, 2, 24},
                            {30, 4, 0},     {34, 4, 2 * stride},
                            {38, 4, 2834},  {42, 4, 2834},
                            {46, 4, 0},     {50, 4, 0}};
    for (const Field& f : fields) {
        std::uint32_t v =
            f.width == 2 ? (b[f.offset] | (b[f.offset + 1] << 8)) : Get32(b, f.offset);
        EXPECT_EQ(v, f.value) << "field at " << f.offset;
    }
    for (int i = 0; i < 256; ++i) {
        // Entry i is grey level i with a zero fourth byte: multiplying by 0x010101 repeats the
        // level, so entry 2 reads as 0x020202.
        EXPECT_EQ(Get32(b, 54 + 4 * i), static_cast<std::uint32_t>(i * 0x010101)) << i;
    }
    // Bottom row first, blue-green-red, padded with zeros.
    for (int row = 0; row < 2; ++row) {
        const std::size_t base = 1078 + static_cast<std::size_t>(1 - row) * stride;
        for (int col = 0; col < 3; ++col) {
            Rgb c = Pattern(row, col);
            EXPECT_EQ(b[base + 3 * col], c.b);
            EXPECT_EQ(b[base + 3 * col + 1], c.g);
            EXPECT_EQ(b[base + 3 * col + 2], c.r);
        }
        // Three pixels fill bytes 0 to 8 of a 12-byte row, which leaves three padding bytes.
        for (int k = 9; k < 12; ++k) {
            EXPECT_EQ(b[base + k], 0);
        }
    }
    // Pixels points into the block of the file image, past headers and table, so a write through
    // the pixels also shows in the saved file.
    EXPECT_EQ(dib.Pixels(), dib.FileImage() + 1078);
}

TEST(CDib, EightBitFileReadsItsStoredBytesWhateverThePalette)
{
    // A palette that maps every index to pure colours: the reader must ignore it.
    const std::vector<Rgb> palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {10, 200, 90}};
    auto stored = [](int row, int col) {
        // The values run from 70 to 70 + 120 + 18 = 208, so they fit a byte and lie above the dark
        // limit; clamping cannot blur the comparison.
        unsigned char v = static_cast<unsigned char>(70 + 40 * row + 9 * col);
        return Rgb{v, 0, 0};
    };
    CDib dib;
    ASSERT_TRUE(ReadBytes(dib, MakeBmp(3, 4, 8, stored, palette)));
    EXPECT_EQ(dib.BitsPerPixel(), 24);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 3; ++j) {
            unsigned char v = stored(i, j).r;
            EXPECT_EQ(PixelOf(dib, i, j), (Rgb{v, v, v}));
        }
    }
    // The channels of every pixel are equal, so the image counts as grey although its palette
    // holds pure red, green and blue.
    EXPECT_FALSE(dib.IsColor());
}

// The limit is a squared norm of 3 * 35 * 35 = 3675, and a pixel below it becomes 35, 35, 35. {5,
// 25, 55} gives 25 + 625 + 3025 = 3675 and stays, while {5, 25, 54} gives 3566 and is lifted. {0,
// 0, 61} shows that one bright channel is enough, as 3721 is over the limit.
TEST(CDib, ClampDarkLiftsOnlyPixelsBelowTheNormOfGrey35)
{
    struct Case {
        Rgb in;
        Rgb out;
    };
    const Case cases[] = {
        {{0, 0, 0}, {35, 35, 35}},   {{34, 35, 35}, {35, 35, 35}}, {{35, 35, 35}, {35, 35, 35}},
        {{60, 0, 10}, {60, 0, 10}},  {{5, 25, 55}, {5, 25, 55}},  // norm exactly 35 sqrt 3
        {{5, 25, 54}, {35, 35, 35}}, {{0, 0, 61}, {0, 0, 61}},     {{0, 0, 60}, {35, 35, 35}},
    };
    const int n = static_cast<int>(std::size(cases));
    // One image row holds all the cases, one to a column, so the row argument is ignored.
    auto pixel = [&](int, int col) { return cases[col].in; };
    auto check = [&](CDib& dib, const char* how) {
        for (int j = 0; j < n; ++j) {
            EXPECT_EQ(PixelOf(dib, 0, j), cases[j].out)
                << how << ": " << int(cases[j].in.r) << " " << int(cases[j].in.g) << " "
                << int(cases[j].in.b);
        }
    };
    CDib created;
    CreateDib(created, 1, n, pixel);
    created.ClampDark();
    check(created, "ClampDark");
    // No ClampDark call here: reading a file is expected to lift the dark pixels by itself.
    CDib read;
    ASSERT_TRUE(ReadBytes(read, MakeBmp(n, 1, 24, pixel)));
    check(read, "Read");
}

// What counts is the largest difference between two channels, and 5 is still grey. {100, 95, 105}
// is colour although green and blue are each only 5 away from red, because they are 10 away from
// each other.
TEST(CDib, IsColorWhenTwoChannelsDifferByMoreThanFive)
{
    struct Case {
        Rgb odd;
        bool color;
    };
    const Case cases[] = {{{100, 100, 100}, false}, {{100, 105, 100}, false},
                          {{100, 106, 100}, true},  {{106, 100, 100}, true},
                          {{100, 100, 106}, true},  {{100, 95, 105}, true},
                          {{100, 95, 100}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << int(c.odd.r) << " " << int(c.odd.g) << " " << int(c.odd.b));
        CDib dib;
        // The odd pixel last in the scan, so that the whole image is looked at.
        CreateDib(dib, 3, 4, [&](int r, int col) {
            return r == 2 && col == 3 ? c.odd : Rgb{100, 100, 100};
        });
        EXPECT_EQ(dib.IsColor(), c.color);
    }
    // With no pixels to look at, the answer is false.
    CDib empty;
    EXPECT_FALSE(empty.IsColor());
}

TEST(CDib, ReadAndWriteInTenChunksWithProgress)
{
    const tessel::test::ScratchFolder scratch;
    // 54 + 4 * 3 bytes = 66: not a multiple of ten, so the last chunk is longer.
    const Bytes file = MakeBmp(1, 3, 24, Pattern);
    // Chunks are a tenth of the length, rounded down: nine of 6 bytes, then a last one of 66 - 54
    // = 12.
    ASSERT_EQ(file.size() % 10, 6u);
    std::string path = scratch.Path("chunks.bmp");
    WriteFile(path, file);
    CDib dib;
    RecordingProgressCtrl read_progress;
    ASSERT_TRUE(ReadPath(dib, path, &read_progress));
    EXPECT_EQ(read_progress.events, TenChunkEvents(9));
    EXPECT_EQ(FileImageOf(dib), file);

    RecordingProgressCtrl write_progress;
    bool ok = false;
    Bytes saved = SaveRegionBytes(dib, 0, 0, 0, 2, &ok, &write_progress);
    EXPECT_TRUE(ok);
    EXPECT_EQ(saved, file);
    EXPECT_EQ(write_progress.events, TenChunkEvents(9));

    // Shorter than ten bytes: chunks of zero, then all of it in the last one.
    const Bytes tiny = {1, 2, 3, 4, 5, 6, 7};
    {
        File f;
        ASSERT_TRUE(f.Open(path, File::Mode::Create));
        RecordingProgressCtrl p;
        EXPECT_TRUE(dib.WriteBits(&f, tiny.data(), static_cast<std::uint32_t>(tiny.size()), &p));
        EXPECT_EQ(p.events, TenChunkEvents(9));
    }
    EXPECT_EQ(ReadBack(path), tiny);
    {
        RecordingMessageBox boxes;
        ScopedMessageBoxService scope(&boxes);
        RecordingProgressCtrl p;
        CDib small;
        // The seven bytes are read to the end before they are judged, so the progress shows a
        // complete transfer although the result is false.
        EXPECT_FALSE(ReadPath(small, path, &p));
        EXPECT_EQ(p.events, TenChunkEvents(9));
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.boxes[0].text, "Invalid bitmap file");
    }
    std::remove(path.c_str());

    // An empty transfer is complete after its first chunk.
    File f;
    ASSERT_TRUE(f.Open(path, File::Mode::Create));
    RecordingProgressCtrl p;
    // A null buffer is accepted together with length 0. The seven-byte transfer above goes through
    // nine empty chunks because data is still due; here nothing is due, so the first chunk is also
    // the last.
    EXPECT_TRUE(dib.WriteBits(&f, nullptr, 0, &p));
    EXPECT_EQ(p.events, TenChunkEvents(0));
    // Closed by hand, because this File is still in scope when its path is removed.
    f.Close();
    std::remove(path.c_str());
}

// Cuts rectangles with inclusive corners out of a 5 x 4 image: {1, 1, 3, 2} is 3 columns by 2
// rows, so its file has 1078 + 2 * 12 = 1102 bytes. The crop's sizes appear in the written header
// only; after each case the held image is compared with the copy taken at the start.
TEST(CDib, SaveRegionWritesTheCropBottomUpAndRestoresTheHeaders)
{
    CDib dib;
    CreateDib(dib, 4, 5, Pattern);
    const Bytes before = FileImageOf(dib);

    struct Case {
        int x0, y0, x1, y1;
        int stride;
    };
    const Case cases[] = {{1, 1, 3, 2, 12}, {2, 3, 2, 3, 4}, {0, 1, 4, 3, 16}, {3, 0, 4, 3, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x0 << "," << c.y0 << " - " << c.x1 << "," << c.y1);
        RecordingProgressCtrl progress;
        bool ok = false;
        Bytes out = SaveRegionBytes(dib, c.x0, c.y0, c.x1, c.y1, &ok, &progress);
        ASSERT_TRUE(ok);
        const int w = c.x1 - c.x0 + 1;
        const int h = c.y1 - c.y0 + 1;
        const std::uint32_t size = static_cast<std::uint32_t>(h * c.stride);
        ASSERT_EQ(out.size(), 1078u + size);
        EXPECT_EQ(Get32(out, 2), 1078u + size);
        EXPECT_EQ(Get32(out, 18), static_cast<std::uint32_t>(w));
        EXPECT_EQ(Get32(out, 22), static_cast<std::uint32_t>(h));
        EXPECT_EQ(Get32(out, 34), size);
        // Everything else of the header and the colour table as held.
        for (std::size_t k = 0; k < 1078; ++k) {
            // The skipped ranges are the fields that depend on the crop: the file size at 2, width
            // and height from 18 to 25, and the size of the pixel block at 34.
            if (!(k >= 2 && k < 6) && !(k >= 18 && k < 26) && !(k >= 34 && k < 38)) {
                ASSERT_EQ(out[k], before[k]) << "header byte " << k;
            }
        }
        for (int k = 0; k < h; ++k) {
            const std::size_t base = 1078 + static_cast<std::size_t>(h - 1 - k) * c.stride;
            for (int i = 0; i < w; ++i) {
                // Crop pixel (k, i) comes from the source at (y0 + k, x0 + i), while its stored
                // row counts from the bottom: for {1, 1, 3, 2}, source row 1 is crop row 0 and
                // lies one stride after byte 1078.
                Rgb p = Pattern(c.y0 + k, c.x0 + i);
                EXPECT_EQ((Rgb{out[base + 3 * i + 2], out[base + 3 * i + 1], out[base + 3 * i]}),
                          p);
            }
            for (int pad = 3 * w; pad < c.stride; ++pad) {
                EXPECT_EQ(out[base + pad], 0);
            }
        }
        CDib crop;
        ASSERT_TRUE(ReadBytes(crop, out, "crop.bmp"));
        EXPECT_EQ(crop.Width(), w);
        EXPECT_EQ(crop.Height(), h);
        EXPECT_EQ(PixelOf(crop, 0, 0), Pattern(c.y0, c.x0));
        EXPECT_EQ(FileImageOf(dib), before);
        // Rows y0..y1 on the progress, then the ten chunks of the pixel block.
        using K = RecordingProgressCtrl::Kind;
        ASSERT_GE(progress.events.size(), 3u);
        EXPECT_EQ(progress.events[0], (RecordingProgressCtrl::Event{K::Range, c.y0, c.y1}));
        // Strictly greater, because the last check of this loop reads index 3 + h, the Range event
        // that opens the second pass.
        ASSERT_GT(progress.events.size(), 3u + h);
        for (int k = 0; k < h; ++k) {
            EXPECT_EQ(progress.events[3 + k], (RecordingProgressCtrl::Event{K::Pos, c.y0 + k, 0}));
        }
        EXPECT_EQ(progress.events[2 + h + 1], (RecordingProgressCtrl::Event{K::Range, 0, 10}));
    }
}

// Three ways of writing, each to a file opened for reading only, must end alike: false, exactly
// one message box, the progress hidden as the last event, and the held image as before.
TEST(CDib, WriteFailuresAreReportedAndRestoreTheHeaders)
{
    const tessel::test::ScratchFolder scratch;
    CDib dib;
    CreateDib(dib, 300, 400, Pattern);  // large enough to overrun any stream buffer
    const Bytes before = FileImageOf(dib);
    const std::string path = scratch.Path("readonly.bmp");
    // The file has to exist beforehand, since each case opens it in Read mode.
    WriteFile(path, {1, 2, 3});

    struct Case {
        const char* what;
        std::function<bool(File&, tessel::ProgressCtrl*)> write;
    };
    const Case cases[] = {
        {"WriteBits",
         [&](File& f, tessel::ProgressCtrl* p) {
             return dib.WriteBits(&f, dib.FileImage(), dib.FileImageLength(), p);
         }},
        {"whole image",
         [&](File& f, tessel::ProgressCtrl* p) { return dib.SaveRegion(&f, 0, 0, 399, 299, p); }},
        {"crop",
         [&](File& f, tessel::ProgressCtrl* p) { return dib.SaveRegion(&f, 1, 2, 30, 20, p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingMessageBox boxes;
        ScopedMessageBoxService scope(&boxes);
        RecordingProgressCtrl progress;
        File f;
        ASSERT_TRUE(f.Open(path, File::Mode::Read));  // a stream that refuses every write
        EXPECT_FALSE(c.write(f, &progress));
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.boxes[0].text, "Write error--possible disk full condition");
        ASSERT_FALSE(progress.events.empty());
        EXPECT_EQ(progress.events.back(),
                  (RecordingProgressCtrl::Event{RecordingProgressCtrl::Kind::Show, 0, 0}));
        EXPECT_EQ(FileImageOf(dib), before);
    }
    std::remove(path.c_str());

    // The headers go out, then the pixel block fails part way: the crop is no success.
    File full;
    // On Linux this device can be opened, but writing to it fails as if the disk were full. Where
    // it cannot be opened, the rest is skipped after the cases above have run.
    if (!full.Open("/dev/full", File::Mode::Create)) {
        GTEST_SKIP() << "no /dev/full";
    }
    RecordingMessageBox boxes;
    ScopedMessageBoxService scope(&boxes);
    // Columns 0 to 398 leave out the last one, so this is a crop. Its rows take 1197 bytes, padded
    // to 1200, and 300 of them make a block of 360000 bytes.
    EXPECT_FALSE(dib.SaveRegion(&full, 0, 0, 398, 299, nullptr));
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "Write error--possible disk full condition");
    EXPECT_EQ(FileImageOf(dib), before);
}

// A rectangle that does not fit is refused, not cut to size. Valid columns are 0 to 4 and valid
// rows 0 to 3, so {0, 0, 5, 3} and {0, 0, 4, 4} each miss by one, and {3, 0, 2, 2} has its corners
// reversed. The output must stay empty, so the check has to precede the first byte written.
TEST(CDib, SaveRegionRefusesRectanglesOutsideTheImage)
{
    CDib dib;
    CreateDib(dib, 4, 5, Pattern);
    struct Case {
        int x0, y0, x1, y1;
    };
    const Case cases[] = {{-1, 0, 2, 2}, {0, -1, 2, 2}, {-3, -3, 4, 3}, {3, 0, 2, 2},
                          {0, 3, 2, 2},  {0, 0, 5, 3},  {0, 0, 4, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x0 << "," << c.y0 << " - " << c.x1 << "," << c.y1);
        // Starts as true, so the false expected below can only come from the call.
        bool ok = true;
        Bytes out = SaveRegionBytes(dib, c.x0, c.y0, c.x1, c.y1, &ok);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(out.empty());
    }
    CDib empty;
    bool ok = true;
    EXPECT_TRUE(SaveRegionBytes(empty, 0, 0, 0, 0, &ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_FALSE(dib.SaveRegion(nullptr, 0, 0, 1, 1, nullptr));
}

// Every fault is read into an object that already holds a sound image. A rejected file must bring
// exactly one message, hide the progress and leave pixels, sizes and L*u*v* alone, so new data may
// replace the old only once all checks have passed.
TEST(CDib, MalformedFilesFailWithAMessageAndLeaveTheImageUnchanged)
{
    const tessel::test::ScratchFolder scratch;
    const Bytes good = MakeBmp(2, 2, 24, Pattern);
    // Works on a fresh copy of the good file each time, so the changes do not add up from case to
    // case.
    auto with = [&](std::function<void(Bytes&)> change) {
        Bytes b = good;
        change(b);
        return b;
    };
    struct Case {
        const char* fault;
        Bytes file;
        const char* message;
    };
    // These strings must outlive the case table, which keeps only pointers into them.
    const std::string huge = "Invalid bitmap file: the image size is out of range";
    const std::string outside = "Invalid bitmap file: the pixels lie outside the file";
    const std::string too_many =
        "Unsupported bitmap file: the image is too large to segment (more than 8192 x 8192 pixels)";
    // Some files break more than one rule, so the expected texts also fix the order of the checks.
    // The 8193 x 8192 case claims far more pixels than its 70 bytes hold, yet the pixel limit must
    // be reported and not the missing data.
    const Case cases[] = {
        {"empty file", {}, "Invalid bitmap file"},
        {"wrong signature", with([](Bytes& b) { b[1] = 'A'; }), "Invalid bitmap file"},
        {"truncated header", Bytes(good.begin(), good.begin() + 30),
         "Invalid bitmap file: the file is too short for its headers"},
        {"core header", with([](Bytes& b) { Put32(b, 14, 12); }),
         "Invalid bitmap file: unknown header"},
        {"zero width", with([](Bytes& b) { Put32(b, 18, 0); }), huge.c_str()},
        {"negative width", with([](Bytes& b) { Put32(b, 18, 0xFFFFFFFEu); }), huge.c_str()},
        {"zero height", with([](Bytes& b) { Put32(b, 22, 0); }), huge.c_str()},
        {"top-down", with([](Bytes& b) { Put32(b, 22, 0xFFFFFFFEu); }),
         "Unsupported bitmap file: top-down images cannot be read"},
        {"huge width", with([](Bytes& b) { Put32(b, 18, 0x7FFFFFFF); }), huge.c_str()},
        {"huge height", with([](Bytes& b) { Put32(b, 22, 0x40000000); }), huge.c_str()},
        {"one column more than 8192 x 8192", with([](Bytes& b) {
             // 8193 * 8192 is 67117056 pixels, one column of 8192 over the limit of 67108864.
             Put32(b, 18, 8193);
             Put32(b, 22, 8192);
         }),
         too_many.c_str()},
        {"largest sides", with([](Bytes& b) {
             // 268435456 pixels: these sides must get past the range check and be stopped by the
             // pixel limit, as the expected text shows.
             Put32(b, 18, 16384);
             Put32(b, 22, 16384);
         }),
         too_many.c_str()},
        {"16-bit", with([](Bytes& b) { Put16(b, 28, 16); }),
         "Unsupported bitmap file: only 8-bit and 24-bit images can be read"},
        {"32-bit", with([](Bytes& b) { Put16(b, 28, 32); }),
         "Unsupported bitmap file: only 8-bit and 24-bit images can be read"},
        {"offset past the end", with([](Bytes& b) { Put32(b, 10, 0xFFFFFFF0u); }), outside.c_str()},
        {"offset into the header", with([](Bytes& b) { Put32(b, 10, 20); }), outside.c_str()},
        {"offset one byte late", with([](Bytes& b) { Put32(b, 10, 55); }), outside.c_str()},
        {"pixels cut short", Bytes(good.begin(), good.end() - 1), outside.c_str()},
        {"1 x 1 with wrong size",
         [] {
             Bytes b = MakeBmp(1, 1, 24, Pattern);
             b.resize(b.size() - 2);  // two bytes of its one 4-byte row missing
             return b;
         }(),
         outside.c_str()},
        {"8-bit claiming a wider image",
         [] {
             Bytes b = MakeBmp(4, 2, 8, Pattern);
             Put32(b, 18, 5);  // 5 columns need 8 bytes a row, the file has 4
             return b;
         }(),
         outside.c_str()},
    };
    CDib dib;
    ASSERT_TRUE(ReadBytes(dib, good));
    const Bytes image = FileImageOf(dib);
    int L0 = 0, u0 = 0, v0 = 0;
    // Taken before the first bad file, so that a failed read which had already replaced the L*u*v*
    // values would show up below.
    ASSERT_TRUE(dib.GetLuv(1, 1, L0, u0, v0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // New recorders for each case, so the single box and the final event belong to this file
        // alone.
        RecordingMessageBox boxes;
        ScopedMessageBoxService scope(&boxes);
        RecordingProgressCtrl progress;
        std::string path = scratch.Path("bad.bmp");
        WriteFile(path, c.file);
        EXPECT_FALSE(ReadPath(dib, path, &progress));
        std::remove(path.c_str());
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.boxes[0].text, c.message);
        EXPECT_EQ(boxes.boxes[0].caption, "TESSEL");
        EXPECT_EQ(boxes.boxes[0].buttons, tessel::MsgButtons::Ok);
        ASSERT_FALSE(progress.events.empty());
        // Kind Show with a equal to 0 hides the control, and this is required even where the
        // header already ends the reading.
        EXPECT_EQ(progress.events.back().kind, RecordingProgressCtrl::Kind::Show);
        EXPECT_EQ(progress.events.back().a, 0);
        EXPECT_EQ(FileImageOf(dib), image);
        EXPECT_EQ(dib.Width(), 2);
        EXPECT_EQ(dib.BitsPerPixel(), 24);
        EXPECT_EQ(PixelOf(dib, 1, 1), Pattern(1, 1));
        int L = 0, u = 0, v = 0;
        EXPECT_TRUE(dib.GetLuv(1, 1, L, u, v));
        EXPECT_EQ(L, L0);
    }
}

TEST(CDib, ReadFailuresOfTheFileAndOfMemoryLeaveTheImageUnchanged)
{
    const tessel::test::ScratchFolder scratch;
    CDib dib;
    ASSERT_TRUE(ReadBytes(dib, MakeBmp(2, 2, 24, Pattern)));
    const Bytes image = FileImageOf(dib);
    // One recorder serves all the steps, so the count rises by one with each reported failure and
    // the index tells which step a text belongs to.
    RecordingMessageBox boxes;
    ScopedMessageBoxService scope(&boxes);

    // A null file is refused silently, without a message box.
    EXPECT_FALSE(dib.Read(nullptr, nullptr));
    EXPECT_TRUE(boxes.boxes.empty());

    File closed;  // its length cannot be had
    EXPECT_FALSE(dib.Read(&closed, nullptr));
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "Read error");

    std::string path = scratch.Path("good.bmp");
    WriteFile(path, MakeBmp(3, 3, 24, Pattern));
    // Set only after the test's own file has been written, so that the next TryNewArray call is
    // one made by the read. The 0 afterwards clears a countdown that was not used up, which would
    // otherwise strike a later allocation.
    tessel::FailNthAllocation(1);
    EXPECT_FALSE(ReadPath(dib, path));
    tessel::FailNthAllocation(0);
    std::remove(path.c_str());
    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_EQ(boxes.boxes[1].text, "Unable to allocate DIB memory");

    ColorRaster<unsigned char> raster;
    FillRaster(raster, 3, 3, Pattern);
    tessel::FailNthAllocation(1);
    EXPECT_FALSE(dib.CreateFromImage(&raster));
    tessel::FailNthAllocation(0);
    ASSERT_EQ(boxes.boxes.size(), 3u);
    EXPECT_EQ(boxes.boxes[2].text, "Unable to allocate DIB memory");

    tessel::FailNthAllocation(1);
    bool ok = true;
    // A single pixel is asked for, and the file must still be empty, so the storage has to be
    // requested before any header is written.
    EXPECT_TRUE(SaveRegionBytes(dib, 0, 0, 0, 0, &ok).empty());
    tessel::FailNthAllocation(0);
    EXPECT_FALSE(ok);
    ASSERT_EQ(boxes.boxes.size(), 4u);
    EXPECT_EQ(boxes.boxes[3].text, "No enough memory!");

    // Neither the 3 x 3 file nor the 3 x 3 raster may have displaced the 2 x 2 image read at the
    // start.
    EXPECT_EQ(FileImageOf(dib), image);
    EXPECT_EQ(dib.Width(), 2);
}

// A raster that exceeds the image in either direction rebuilds it at the raster's size, even if
// the other side shrinks: 5 x 2 over 2 x 4 gives 5 x 2. A raster that fits inside leaves the size
// alone.
TEST(CDib, FromColorRasterRebuildsForALargerRasterAndNeverReadsReloadBmp)
{
    // A stray file of that name in the working folder must not become the image.
    const std::string reload = "reload.bmp";
    WriteFile(reload, MakeBmp(7, 7, 24, [](int, int) { return Rgb{1, 2, 3}; }));
    // A destructor removes the file, because a failing ASSERT leaves the test early. It holds a
    // reference, so the path must be declared before it.
    struct RemoveAtExit {
        const std::string& path;
        ~RemoveAtExit() { std::remove(path.c_str()); }
    } remove_reload{reload};
    // The red values differ for up to ten columns, and green 77 and blue 88 do not occur in the
    // small Pattern images here, so a pixel shows which source it came from.
    auto other = [](int r, int c) { return Rgb{static_cast<unsigned char>(r * 10 + c), 77, 88}; };
    struct Case {
        int rows, cols;
    };
    const Case larger[] = {{3, 5}, {5, 2}, {3, 2}, {2, 5}};
    for (const Case& c : larger) {
        SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols);
        CDib dib;
        CreateDib(dib, 2, 4, Pattern);
        ColorRaster<unsigned char> src;
        FillRaster(src, c.rows, c.cols, other);
        ASSERT_TRUE(dib.FromColorRaster(&src));
        EXPECT_EQ(dib.Height(), c.rows);
        EXPECT_EQ(dib.Width(), c.cols);
        for (int i = 0; i < c.rows; ++i) {
            for (int j = 0; j < c.cols; ++j) {
                EXPECT_EQ(PixelOf(dib, i, j), other(i, j));
            }
        }
    }

    // A smaller raster overwrites its corner and keeps the rest.
    CDib dib;
    CreateDib(dib, 3, 4, Pattern);
    ColorRaster<unsigned char> small;
    FillRaster(small, 2, 3, other);
    ASSERT_TRUE(dib.FromColorRaster(&small));
    EXPECT_EQ(dib.Height(), 3);
    EXPECT_EQ(dib.Width(), 4);
    // (1, 2) is the last cell the 2 x 3 raster covers, while (2, 0) and (0, 3) lie just below it
    // and just to its right.
    EXPECT_EQ(PixelOf(dib, 1, 2), other(1, 2));
    EXPECT_EQ(PixelOf(dib, 2, 0), Pattern(2, 0));
    EXPECT_EQ(PixelOf(dib, 0, 3), Pattern(0, 3));

    CDib empty;
    // Null is refused, whereas a valid raster gives even an empty image its size and pixels.
    EXPECT_FALSE(empty.FromColorRaster(nullptr));
    ASSERT_TRUE(empty.FromColorRaster(&small));
    EXPECT_EQ(empty.Width(), 3);
    EXPECT_EQ(PixelOf(empty, 1, 1), other(1, 1));
}

TEST(CDib, PixelAccessIsTopDownAndRefusesPositionsOutside)
{
    CDib dib;
    CreateDib(dib, 3, 2, Pattern);
    // Row 0 is the top of the image, the last stored row.
    ASSERT_TRUE(dib.SetPixel(0, 1, 11, 22, 33));
    // With three rows, the top one starts two strides into the pixel block, and the + 3 steps over
    // the pixel of column 0.
    const std::uint8_t* top = dib.Pixels() + 2 * dib.RowStride() + 3;
    EXPECT_EQ(top[0], 33);
    EXPECT_EQ(top[1], 22);
    EXPECT_EQ(top[2], 11);
    EXPECT_EQ(PixelOf(dib, 0, 1), (Rgb{11, 22, 33}));

    const Bytes image = FileImageOf(dib);
    struct Pos {
        int row, col;
    };
    // The last two positions are extreme on purpose: three times 1 << 30 does not fit an int, so
    // the column has to be refused before a byte offset is formed from it.
    const Pos outside[] = {{-1, 0}, {0, -1}, {3, 0}, {0, 2}, {-2147483647 - 1, 0}, {0, 1 << 30}};
    for (const Pos& p : outside) {
        SCOPED_TRACE(testing::Message() << p.row << ", " << p.col);
        // The nines are a marker: on refusal GetPixel must leave its outputs untouched, while
        // GetLuv must set its own to -100.
        Rgb c{9, 9, 9};
        EXPECT_FALSE(dib.SetPixel(p.row, p.col, 1, 2, 3));
        EXPECT_FALSE(dib.GetPixel(p.row, p.col, c.r, c.g, c.b));
        EXPECT_EQ(c, (Rgb{9, 9, 9}));
        int L = 0, u = 0, v = 0;
        EXPECT_FALSE(dib.GetLuv(p.row, p.col, L, u, v));
        EXPECT_EQ(L, -100);
        EXPECT_EQ(u, -100);
        EXPECT_EQ(v, -100);
    }
    EXPECT_EQ(FileImageOf(dib), image);

    // Without storage every access is refused in both directions, and the plane and raster passed
    // as outputs keep their zero size.
    CDib empty;
    Rgb c{9, 9, 9};
    Matrix<unsigned char> plane;
    ColorRaster<unsigned char> raster;
    EXPECT_FALSE(empty.SetPixel(0, 0, 1, 2, 3));
    EXPECT_FALSE(empty.GetPixel(0, 0, c.r, c.g, c.b));
    EXPECT_FALSE(empty.GetChannel(plane, 1));
    EXPECT_FALSE(empty.ToColorRaster(raster));
    EXPECT_FALSE(empty.FromGray(plane));
    EXPECT_FALSE(empty.FromRGB(plane, plane, plane));
    EXPECT_EQ(plane.rows, 0);
    EXPECT_EQ(raster.rows, 0);
    EXPECT_EQ(empty.FileImage(), nullptr);
}

TEST(CDib, ExchangesPixelsWithPlanesAndRasters)
{
    CDib dib;
    CreateDib(dib, 3, 4, Pattern);
    struct Case {
        int which;
        unsigned char Rgb::*channel;
    };
    // 1, 2 and 4 select red, green and blue; 3 and 0 are expected to give red as well. The member
    // pointer names the channel to compare with.
    const Case channels[] = {{1, &Rgb::r}, {2, &Rgb::g}, {4, &Rgb::b}, {3, &Rgb::r}, {0, &Rgb::r}};
    for (const Case& c : channels) {
        SCOPED_TRACE(c.which);
        // Starts at 1 x 1, so the call has to bring it to the size of the image.
        Matrix<unsigned char> plane(1, 1);
        ASSERT_TRUE(dib.GetChannel(plane, c.which));
        ASSERT_EQ(plane.rows, 3);
        ASSERT_EQ(plane.cols, 4);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 4; ++j) {
                EXPECT_EQ(plane.Data(i, j), Pattern(i, j).*c.channel);
            }
        }
    }

    ColorRaster<unsigned char> out;
    ASSERT_TRUE(dib.ToColorRaster(out));
    EXPECT_EQ(out.rows, 3);
    EXPECT_EQ(out.cols, 4);
    EXPECT_EQ(out.pixel_count, 12);
    EXPECT_EQ(out.num_colors, 3);
    EXPECT_EQ(out.R.Data(2, 3), Pattern(2, 3).r);
    EXPECT_EQ(out.B.Data(1, 0), Pattern(1, 0).b);

    Matrix<unsigned char> R(2, 2), G(2, 2), B(2, 2);
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            R.Data(i, j) = 1;
            G.Data(i, j) = 2;
            B.Data(i, j) = static_cast<unsigned char>(3 + i + j);
        }
    }
    // Only the top left 2 x 2 pixels change: (1, 1) gets blue 3 + 1 + 1 = 5, and (2, 2) keeps its
    // pattern.
    ASSERT_TRUE(dib.FromRGB(R, G, B));
    EXPECT_EQ(PixelOf(dib, 1, 1), (Rgb{1, 2, 5}));
    EXPECT_EQ(PixelOf(dib, 2, 2), Pattern(2, 2));
    // R sets the area to copy, so a B plane with fewer rows or fewer columns cannot cover it, and
    // the call fails as a whole.
    Matrix<unsigned char> short_b(1, 2);
    EXPECT_FALSE(dib.FromRGB(R, G, short_b));
    Matrix<unsigned char> narrow_b(2, 1);
    EXPECT_FALSE(dib.FromRGB(R, G, narrow_b));
    EXPECT_EQ(PixelOf(dib, 1, 1), (Rgb{1, 2, 5}));
    // Larger G and B planes are read only over R's rows and columns.
    Matrix<unsigned char> wide_g(3, 4), wide_b(2, 3);
    wide_g.Zero();
    wide_b.Zero();
    wide_g.Data(0, 1) = 20;
    wide_b.Data(0, 1) = 30;
    ASSERT_TRUE(dib.FromRGB(R, wide_g, wide_b));
    EXPECT_EQ(PixelOf(dib, 0, 1), (Rgb{1, 20, 30}));
    EXPECT_EQ(PixelOf(dib, 1, 1), (Rgb{1, 0, 0}));
    EXPECT_EQ(PixelOf(dib, 2, 2), Pattern(2, 2));

    Matrix<unsigned char> grey(3, 5);  // one column more than the image: refused pixel by pixel
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 5; ++j) {
            grey.Data(i, j) = static_cast<unsigned char>(50 + i * 5 + j);
        }
    }
    // Pixel (2, 3) becomes 50 + 10 + 3 = 63. Column 4 has no place in the image, yet the call
    // succeeds and the width stays 4.
    ASSERT_TRUE(dib.FromGray(grey));
    EXPECT_EQ(PixelOf(dib, 2, 3), (Rgb{63, 63, 63}));
    EXPECT_EQ(dib.Width(), 4);

    // L*u*v* follow the pixels only after UpdateColorRaster.
    ASSERT_TRUE(dib.SetPixel(0, 0, 255, 255, 255));
    int L = 0, u = 0, v = 0;
    ASSERT_TRUE(dib.GetLuv(0, 0, L, u, v));
    // SetPixel alone leaves the old L*u*v* value in place. White has L* = 100 and u* and v* close
    // to 0, so after the update a difference of 1 is allowed for rounding.
    EXPECT_NE(L, 100);
    dib.UpdateColorRaster();
    ASSERT_TRUE(dib.GetLuv(0, 0, L, u, v));
    EXPECT_EQ(L, 100);
    EXPECT_LE(std::abs(u), 1);
    EXPECT_LE(std::abs(v), 1);
    EXPECT_EQ(dib.ColorImage().R.Data(0, 0), 255);
}

TEST(CDib, StrideAllocationAndSerialization)
{
    const tessel::test::ScratchFolder scratch;
    CDib dib;
    struct Case {
        int width, bits, stride;
    };
    // The result depends on the arguments alone, as the object is still empty. Any depth is
    // rounded up to four bytes: 7 columns at 16 bits take 14 bytes and give 16.
    const Case strides[] = {{1, 24, 4}, {2, 24, 8}, {3, 24, 12}, {4, 24, 12},
                            {1, 8, 4},  {4, 8, 4},  {5, 8, 8},   {7, 16, 16}};
    for (const Case& c : strides) {
        EXPECT_EQ(dib.WidthBytes(c.width, c.bits), c.stride) << c.width << " x " << c.bits;
    }

    CreateDib(dib, 2, 3, Pattern);
    const Bytes image = FileImageOf(dib);
    ASSERT_TRUE(dib.AllocMemory(true));  // a new block with the same contents
    EXPECT_EQ(FileImageOf(dib), image);
    EXPECT_EQ(PixelOf(dib, 1, 2), Pattern(1, 2));

    std::string path = scratch.Path("stored.bmp");
    {
        File f;
        ASSERT_TRUE(f.Open(path, File::Mode::Create));
        // true stores and false loads. What is stored is the file image itself, so the file must
        // equal it byte for byte.
        ASSERT_TRUE(dib.Serialize(f, true));
    }
    EXPECT_EQ(ReadBack(path), image);
    CDib loaded;
    {
        File f;
        ASSERT_TRUE(f.Open(path, File::Mode::Read));
        ASSERT_TRUE(loaded.Serialize(f, false));
    }
    std::remove(path.c_str());
    EXPECT_EQ(FileImageOf(loaded), image);

    // Freeing must also clear what describes the image: length and depth go back to 0 and do not
    // keep their old values.
    dib.FreeMemory();
    EXPECT_EQ(dib.FileImage(), nullptr);
    EXPECT_EQ(dib.FileImageLength(), 0u);
    EXPECT_EQ(dib.BitsPerPixel(), 0);
    EXPECT_FALSE(dib.HasPixels());
}

namespace {

struct StretchCall {
    int dst_x, dst_y, dst_w, dst_h, src_x, src_y, src_w, src_h;
    bool operator==(const StretchCall&) const = default;
};

// Stands in for a drawing surface: it keeps the arguments of each stretch and returns a preset
// answer, so a failing surface can be played too. The two pointers are kept as they are, not their
// contents, which lets the test check that the image's own memory is handed over.
class RecordingCanvas : public tessel::DibCanvas {
public:
    // Becomes true only while no stretch has been recorded, so mode_set also proves the order: the
    // mode must be set before the drawing.
    void SetColorOnColorStretch() override { mode_set = calls.empty(); }
    bool StretchDibBits(int dst_x, int dst_y, int dst_w, int dst_h, int src_x, int src_y, int src_w,
                        int src_h, const std::uint8_t* b, const std::uint8_t* i) override
    {
        calls.push_back({dst_x, dst_y, dst_w, dst_h, src_x, src_y, src_w, src_h});
        bits = b;
        info = i;
        return answer;
    }
    std::vector<StretchCall> calls;
    bool mode_set = false;
    bool answer = true;
    const std::uint8_t* bits = nullptr;
    const std::uint8_t* info = nullptr;
};

}  // namespace

// The rectangles have inclusive corners, and source rows count from the bottom of the 80-row
// image: a part ending at image row 69 starts at stored row 79 - 69 = 10. Either the whole
// rectangle or just its visible part is stretched, in a single call.
TEST(CDib, DrawStretchesTheWholeRectangleOrOnlyTheVisiblePart)
{
    CDib dib;
    CreateDib(dib, 80, 100, [](int, int) { return Rgb{90, 90, 90}; });
    using tessel::DibRect;
    struct Case {
        const char* what;
        DibRect dest, image, visible;
        double zoom;
        StretchCall want;
    };
    // In the third case 90 visible columns at zoom 2 are 45 source columns, widened to 46 and
    // drawn 92 wide; its bottom edge 99 / 2 = 49 gives source row 79 - 49 = 30. At zoom 1.5, 60
    // visible columns give 40 + 1 = 41, and 41 * 1.5 = 61.5 is cut to 61.
    const Case cases[] = {
        {"whole image",
         {0, 0, 99, 79},
         {0, 0, 99, 79},
         {0, 0, 99, 79},
         1.0,
         {0, 0, 100, 80, 0, 0, 100, 80}},
        {"image part, mostly visible",
         {0, 0, 99, 99},
         {10, 20, 59, 69},
         {0, 0, 60, 60},
         2.0,
         {0, 0, 100, 100, 10, 10, 50, 50}},
        {"visible part, widened at both edges",
         {0, 0, 199, 159},
         {0, 0, 99, 79},
         {40, 30, 129, 99},
         2.0,
         {40, 30, 92, 72, 20, 30, 46, 36}},
        {"visible part of a shifted image rectangle",
         {0, 0, 159, 139},
         {10, 5, 89, 74},
         {20, 30, 69, 89},
         2.0,
         {20, 30, 52, 62, 20, 30, 26, 31}},
        {"visible part reaching the last column: not widened",
         {0, 0, 199, 159},
         {0, 0, 99, 79},
         {118, 0, 197, 59},
         2.0,
         {118, 0, 80, 62, 59, 50, 40, 31}},
        {"visible part at a fractional zoom: sizes truncated",
         {0, 0, 149, 119},
         {0, 0, 99, 79},
         {31, 17, 90, 70},
         1.5,
         {31, 17, 61, 55, 20, 33, 41, 37}},
        {"visible part at the far corner",
         {0, 0, 399, 319},
         {0, 0, 99, 79},
         {200, 160, 399, 319},
         4.0,
         {200, 160, 200, 160, 50, 0, 50, 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingCanvas canvas;
        EXPECT_TRUE(dib.Draw(&canvas, c.dest, c.image, c.visible, c.zoom));
        EXPECT_TRUE(canvas.mode_set);
        ASSERT_EQ(canvas.calls.size(), 1u);
        EXPECT_EQ(canvas.calls[0], c.want);
        EXPECT_EQ(canvas.bits, dib.Pixels());
        // The bitmap info begins right after the 14-byte file header.
        EXPECT_EQ(canvas.info, dib.FileImage() + 14);
    }
    RecordingCanvas failing;
    // The surface's refusal has to come back as the result of Draw.
    failing.answer = false;
    DibRect r{0, 0, 99, 79};
    EXPECT_FALSE(dib.Draw(&failing, r, r, r, 1.0));
    EXPECT_FALSE(dib.Draw(nullptr, r, r, r, 1.0));
    CDib empty;
    RecordingCanvas unused;
    EXPECT_FALSE(empty.Draw(&unused, r, r, r, 1.0));
    // An empty image must fail before it reaches the surface.
    EXPECT_TRUE(unused.calls.empty());
}

TEST(CDib, EverySamplePhotographLoads)
{
    struct Sample {
        const char* file;
        int width, height;
        bool color;
    };
    const Sample samples[] = {
        {"coffee.bmp", 481, 321, true},  {"chelsea.bmp", 451, 300, true},
        {"rocket.bmp", 480, 320, true},  {"astronaut.bmp", 320, 320, true},
        {"camera.bmp", 320, 320, false}, {"brick_grass.bmp", 256, 128, false}};
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.file);
        RecordingMessageBox boxes;
        ScopedMessageBoxService scope(&boxes);
        CDib dib;
        // TESSEL_SAMPLES has to be defined as a string for the build. ASSERT ends the test at the
        // first photograph that does not load.
        ASSERT_TRUE(ReadPath(dib, std::string(TESSEL_SAMPLES) + "/" + s.file));
        EXPECT_TRUE(boxes.boxes.empty());
        EXPECT_EQ(dib.Width(), s.width);
        EXPECT_EQ(dib.Height(), s.height);
        EXPECT_EQ(dib.BitsPerPixel(), 24);
        EXPECT_EQ(dib.IsColor(), s.color);
        // The L*u*v* planes must have the size of the image right after reading, with no
        // UpdateColorRaster call in between.
        EXPECT_EQ(dib.ColorImage().L.rows, s.height);
        EXPECT_EQ(dib.ColorImage().L.cols, s.width);
        int L = 0, u = 0, v = 0;
        EXPECT_TRUE(dib.GetLuv(s.height - 1, s.width - 1, L, u, v));
        EXPECT_GE(L, 0);
        EXPECT_LE(L, 100);
        bool ok = false;
        // Saving the full rectangle must reproduce the held image, padding included: a row of
        // chelsea.bmp takes 451 * 3 = 1353 bytes and is padded to 1356.
        EXPECT_EQ(SaveRegionBytes(dib, 0, 0, s.width - 1, s.height - 1, &ok), FileImageOf(dib));
        EXPECT_TRUE(ok);
    }
}
