/*
 * Turns pixel planes into plain-text "P3" pictures and reads them back. Both writers hand a small
 * callback to WritePicture, which formats and writes one row at a time. Both readers go through
 * ReadPicture, which loads the whole file into memory and lets ParsePPM walk it once, from left to
 * right, with a Scanner. ParsePPM stages the values and hands them over only after the last triple
 * has been read, so the readers resize their raster only for a complete picture.
 */
#include "cues/PPMFile.h"

#include "platform/File.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The shortest text a triple can take: three one-digit numbers and two blanks.
constexpr std::size_t kMinTripleLength = 5;

// Spelled out instead of calling the C library, so the locale has no say in what separates two
// numbers.
bool IsBlank(unsigned char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

bool IsDigit(unsigned char ch)
{
    return ch >= '0' && ch <= '9';
}

/// Reads numbers the way a "%d" scan does (blanks skipped, an optional sign, digits), but
/// refuses values outside 32 bits instead of leaving them undefined.
class Scanner {
public:
    // Keeps pointers into the text, not a copy: the buffer must outlive the scanner.
    Scanner(const unsigned char* text, std::size_t length)
        : m_p(text)
        , m_end(text + length)
    {}

    void SkipBlanks()
    {
        while (m_p < m_end && IsBlank(*m_p)) {
            ++m_p;
        }
    }

    // Does not skip blanks first. After a mismatch the position stays behind the characters that
    // did match, so a false result has to end the parse.
    bool Literal(const char* word)
    {
        for (const char* w = word; *w != '\0'; ++w, ++m_p) {
            if (m_p >= m_end || *m_p != static_cast<unsigned char>(*w)) {
                return false;
            }
        }
        return true;
    }

    // On failure the position may already be past blanks, a sign or some digits, so callers give
    // up instead of trying again.
    bool Number(std::int64_t& value)
    {
        SkipBlanks();
        bool negative = false;
        if (m_p < m_end && (*m_p == '+' || *m_p == '-')) {
            negative = *m_p == '-';
            ++m_p;
        }
        // A sign must be followed directly by a digit: "-" alone and "+ 5" are refused.
        if (m_p >= m_end || !IsDigit(*m_p)) {
            return false;
        }
        std::int64_t v = 0;
        while (m_p < m_end && IsDigit(*m_p)) {
            v = v * 10 + (*m_p - '0');
            // Checked after each digit, so v is at most 2^31 before the next multiplication and
            // cannot overflow 64 bits. 2^31 itself passes here because "-2147483648" is valid;
            // without the minus sign the range test at the end refuses it.
            if (v > std::int64_t{1} << 31) {
                return false;
            }
            ++m_p;
        }
        value = negative ? -v : v;
        return value >= INT32_MIN && value <= INT32_MAX;
    }

    /// The number just read was a whole token, not the head of a longer word.
    bool AtTokenEnd() const { return m_p >= m_end || IsBlank(*m_p); }
    std::size_t Remaining() const { return static_cast<std::size_t>(m_end - m_p); }

private:
    const unsigned char* m_p;
    const unsigned char* m_end;
};

/// Formats and writes the picture; pixel(row, col, rgb) gives its three values.
template <class Pixel>
bool WritePicture(int rows, int cols, const char* path, const Pixel& pixel)
{
    // An existing file is emptied here, so a later write failure does not bring its old content
    // back.
    std::FILE* f = std::fopen(path, "w+");
    if (f == nullptr) {
        return false;
    }
    bool ok = std::fprintf(f, "P3 %d %d 255\n", cols, rows) > 0;
    std::string line;
    char number[8];
    for (int r = 0; r < rows && ok; ++r) {
        line.clear();
        for (int c = 0; c < cols; ++c) {
            int rgb[3];
            pixel(r, c, rgb);
            for (int v : rgb) {
                // n is the length the text needs, not what was stored, so a value must fit in
                // seven characters with its blank. The callbacks pass bytes: "255 " takes four.
                int n = std::snprintf(number, sizeof number, "%d ", v);
                line.append(number, static_cast<std::size_t>(n));
            }
        }
        line.push_back('\n');
        ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
    }
    // fclose comes first in the expression so that the file is closed even after a failed write.
    // It also flushes buffered data, so its own failure counts as a failed write.
    return std::fclose(f) == 0 && ok;
}

bool ReadPicture(const char* path, int& rows, int& cols, std::vector<unsigned char>& values)
{
    std::vector<std::uint8_t> bytes;
    if (!tessel::ReadWholeFile(path, bytes)) {
        return false;
    }
    return tessel::ParsePPM(bytes.data(), bytes.size(), rows, cols, values) == nullptr;
}

}  // namespace

namespace tessel {

const char* ParsePPM(const unsigned char* text, std::size_t length, int& rows, int& cols,
                     std::vector<unsigned char>& values)
{
    Scanner in(text, length);
    if (!in.Literal("P3")) {
        return "not a plain PPM picture";
    }
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t maximum = 0;
    // The token tests refuse "P35" and "255x". The short-circuit order matters, since each Number
    // call takes the next number from the text: width, then height, then maximum.
    if (!in.AtTokenEnd() || !in.Number(width) || !in.Number(height) || !in.Number(maximum) ||
        !in.AtTokenEnd()) {
        return "the header is incomplete";
    }
    if (maximum != 255) {
        return "the maximum value is not 255";
    }
    if (width < 0 || height < 0 || width > kMaxPPMSide || height > kMaxPPMSide) {
        return "the picture size is out of range";
    }
    // Both sides are at most 16384 here, so the product is at most 268435456, and three times that
    // still fits 32 bits.
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // Bound the pixel count by the text before allocating for it.
    if (count > in.Remaining() / kMinTripleLength) {
        return "the file is too short for its pixels";
    }
    std::vector<unsigned char> staged(3 * count);
    for (std::size_t i = 0; i < staged.size(); ++i) {
        std::int64_t v = 0;
        // Text after the last triple is not looked at. A negative value is accepted too and keeps
        // its low byte: -1 becomes 255.
        if (!in.Number(v)) {
            return "a pixel is missing or malformed";
        }
        // Only the low byte is kept, as the writers' callers expect of out-of-range values.
        staged[i] = static_cast<unsigned char>(static_cast<std::uint32_t>(v) & 0xffu);
    }
    rows = static_cast<int>(height);
    cols = static_cast<int>(width);
    values.swap(staged);
    return nullptr;
}

}  // namespace tessel

bool WritePPM(const ColorRaster<unsigned char>& image, const char* path)
{
    return WritePicture(image.rows, image.cols, path, [&](int r, int c, int rgb[3]) {
        rgb[0] = image.R.Data(r, c);
        rgb[1] = image.G.Data(r, c);
        rgb[2] = image.B.Data(r, c);
    });
}

bool WritePPMGray(const Raster<unsigned char>& plane, const char* path)
{
    return WritePicture(plane.rows, plane.cols, path, [&](int r, int c, int rgb[3]) {
        rgb[0] = rgb[1] = rgb[2] = plane.Data(r, c);
    });
}

bool ReadPPM(ColorRaster<unsigned char>& image, const char* path)
{
    int rows = 0;
    int cols = 0;
    std::vector<unsigned char> values;
    if (!ReadPicture(path, rows, cols, values)) {
        return false;
    }
    image.SetSize(rows, cols);
    std::size_t i = 0;
    for (int r = 0; r < rows; ++r) {
        // i moves on by one triple per pixel, in the row-by-row order in which ParsePPM stored
        // them.
        for (int c = 0; c < cols; ++c, i += 3) {
            image.R.Data(r, c) = values[i];
            image.G.Data(r, c) = values[i + 1];
            image.B.Data(r, c) = values[i + 2];
        }
    }
    return true;
}

bool ReadPPMGray(Raster<unsigned char>& plane, const char* path)
{
    int rows = 0;
    int cols = 0;
    std::vector<unsigned char> values;
    if (!ReadPicture(path, rows, cols, values)) {
        return false;
    }
    // SetDimension reads cols 0 as "square"; a picture with no pixels has no storage.
    if (rows > 0 && cols > 0) {
        plane.SetDimension(rows, cols);
    } else {
        plane.Free();
    }
    std::size_t i = 0;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c, i += 3) {
            plane.Data(r, c) = values[i];
        }
    }
    return true;
}
