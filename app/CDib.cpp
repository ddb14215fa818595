/*
 * Keeps one BMP file as a single byte block and reads, edits, crops, saves and draws its pixels
 * through pointers into that block. Loading and rebuilding fill the block of a second, staged
 * object and swap it in once nothing more can fail. Width and height are read from the header
 * bytes on every call, while depth, stride and bytes per pixel are held in members, so the stride
 * must be computed before a pixel is addressed. Pixel edits reach only the block; the colour
 * raster and its L*u*v* values follow when UpdateColorRaster runs.
 */
#include "app/CDib.h"

#include "platform/File.h"
#include "platform/MessageBox.h"
#include "platform/ProgressCtrl.h"
#include "platform/Storage.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

using tessel::LoadI32;
using tessel::LoadU16;
using tessel::LoadU32;
using tessel::StoreI32;
using tessel::StoreU16;
using tessel::StoreU32;

constexpr std::uint32_t kFileHeaderSize = 14;
constexpr std::uint32_t kInfoHeaderSize = 40;
constexpr std::uint32_t kHeadersSize = kFileHeaderSize + kInfoHeaderSize;  // 54
constexpr std::uint32_t kGreyTableSize = 256 * 4;
// Images built by AllocWrittenImage put their pixels here. Images read from a file keep their own
// bfOffBits, which may be as low as 54.
constexpr std::uint32_t kWrittenPixelOffset = kHeadersSize + kGreyTableSize;  // 1078

// Offsets of the fields this class reads or patches.
constexpr std::uint32_t kBfSize = 2;
constexpr std::uint32_t kBfOffBits = 10;
constexpr std::uint32_t kBiWidth = 4;  // from the info header
constexpr std::uint32_t kBiHeight = 8;
constexpr std::uint32_t kBiBitCount = 14;
constexpr std::uint32_t kBiSizeImage = 20;

// Bounds on what a file may claim, so that a crafted header cannot ask for gigabytes.
constexpr std::int32_t kMaxSide = 16384;
// A length up to 2^30 still fits the 32-bit m_dwLength after the 1078 bytes of headers and table
// are added.
constexpr std::int64_t kMaxFileLength = std::int64_t{1} << 30;
// The most pixels the workbench can segment: the colour index, the cue maps and the
// partition each take tens of bytes per pixel.
constexpr std::int64_t kMaxPixels = std::int64_t{8192} * 8192;

constexpr const char* kCaption = "TESSEL";

void Complain(const char* text)
{
    tessel::ShowMessage(text, kCaption, tessel::MsgButtons::Ok, tessel::MsgIcon::Warning);
}

// The progress control is optional: this helper and the two below accept null, so callers pass
// their pointer on untested.
void StartProgress(tessel::ProgressCtrl* progress, int low, int high)
{
    if (progress != nullptr) {
        progress->SetRange(low, high);
        progress->SetPos(low);
        progress->ShowWindow(true);
    }
}

void SetProgress(tessel::ProgressCtrl* progress, int pos)
{
    if (progress != nullptr) {
        progress->SetPos(pos);
    }
}

void HideProgress(tessel::ProgressCtrl* progress)
{
    if (progress != nullptr) {
        progress->ShowWindow(false);
    }
}

// Tenths are rounded down and chunk 9 takes what is left. For 25 bytes, chunks 0 to 8 move 2 bytes
// each and the last moves 7; below 10 bytes the first nine chunks are empty and the last moves
// everything.
std::uint32_t ChunkLength(int chunk, std::uint32_t length, std::uint32_t done)
{
    std::uint32_t left = length - done;
    return chunk == 9 ? left : std::min(length / 10, left);
}

/// Moves `length` bytes in ten chunks (the last takes the rest), setting the progress control
/// after each; `transfer(offset, n)` moves one chunk. False at the first chunk that fails,
/// with the progress left where it was.
template <class Transfer>
bool TransferInTenChunks(std::uint32_t length, tessel::ProgressCtrl* progress, Transfer transfer)
{
    std::uint32_t done = 0;
    for (int chunk = 0; chunk < 10; ++chunk) {
        std::uint32_t n = ChunkLength(chunk, length, done);
        // Empty chunks are passed on too, so `transfer` has to report success for n = 0, or
        // lengths from 1 to 9 would fail at the first chunk.
        if (!transfer(done, n)) {
            return false;
        }
        done += n;
        SetProgress(progress, chunk);
        // A length of 0 is complete after the first chunk and leaves the loop at once; any other
        // length gets here with chunk 9.
        if (done == length) {
            SetProgress(progress, 10);
            break;
        }
    }
    SetProgress(progress, 10);
    return true;
}

/// Why a file image cannot be held, or null when it can. Every pixel access later relies on
/// these checks: the pixel rows at bfOffBits must lie wholly inside the file.
const char* CheckFileImage(const std::uint8_t* p, std::uint32_t length)
{
    // The length is tested first, so the two signature bytes are not read from a shorter block.
    if (length < 2 || p[0] != 'B' || p[1] != 'M') {
        return "Invalid bitmap file";
    }
    // Past this test the fixed fields of both headers, bytes 0 to 53, can be read without further
    // length checks.
    if (length < kHeadersSize) {
        return "Invalid bitmap file: the file is too short for its headers";
    }
    const std::uint8_t* info = p + kFileHeaderSize;
    // Shorter (core) headers put the size fields elsewhere; reading them here would misread.
    if (LoadU32(info) < kInfoHeaderSize) {
        return "Invalid bitmap file: unknown header";
    }
    std::int32_t width = LoadI32(info + kBiWidth);
    std::int32_t height = LoadI32(info + kBiHeight);
    std::uint16_t bits = LoadU16(info + kBiBitCount);
    // PixelAddress counts rows up from the bottom and Height() serves as a row count, so a
    // negative height must not get through.
    if (height < 0) {
        return "Unsupported bitmap file: top-down images cannot be read";
    }
    if (width <= 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
        return "Invalid bitmap file: the image size is out of range";
    }
    if (bits != 8 && bits != 24) {
        return "Unsupported bitmap file: only 8-bit and 24-bit images can be read";
    }
    // Both sides can be within kMaxSide and the area still too big: 16384 x 4096 is exactly the
    // limit and passes, 16384 x 4097 does not.
    if (static_cast<std::int64_t>(width) * height > kMaxPixels) {
        return "Unsupported bitmap file: the image is too large to segment (more than 8192 x "
               "8192 pixels)";
    }
    // The same rounding as WidthBytes, so the size checked here matches the stride used later: 5
    // pixels of 24 bits take 15 bytes, padded to 16.
    std::uint64_t stride = (static_cast<std::uint64_t>(width) * bits / 8 + 3) & ~std::uint64_t{3};
    std::uint64_t offset = LoadU32(p + kBfOffBits);
    // The sum is formed in 64 bits; in 32 bits a bfOffBits close to 2^32 could wrap round to a
    // small number and pass.
    if (offset < kHeadersSize || offset + stride * static_cast<std::uint64_t>(height) > length) {
        return "Invalid bitmap file: the pixels lie outside the file";
    }
    return nullptr;
}

}  // namespace

CDib::CDib() = default;

CDib::~CDib()
{
    FreeMemory();
}

int CDib::Width() const
{
    return m_pInfoHeader != nullptr ? LoadI32(m_pInfoHeader + kBiWidth) : 0;
}

int CDib::Height() const
{
    return m_pInfoHeader != nullptr ? LoadI32(m_pInfoHeader + kBiHeight) : 0;
}

// Turns a top-based row into the stored bottom-up one. With 24 bits, width 5 (stride 16) and
// height 4, row 1 and column 2 give stored row 2 and byte 2 * 16 + 2 * 3 = 38 after m_pBits.
// Nothing is checked here: callers must have tested HasPixels() and both positions.
std::uint8_t* CDib::PixelAddress(int row, int col)
{
    std::size_t stored_row = static_cast<std::size_t>(Height() - 1 - row);
    return m_pBits + stored_row * static_cast<std::size_t>(m_nRowStride) +
           static_cast<std::size_t>(col) * static_cast<std::size_t>(m_nBytesPerPixel);
}

// Refusing outside positions is what lets FromRGB and FromGray pass planes larger than the image.
// An 8-bit image stores r alone, so g and b are dropped there.
bool CDib::SetPixel(int row, int col, unsigned char r, unsigned char g, unsigned char b)
{
    // Unsigned comparison refuses negative positions too.
    if (!HasPixels() || static_cast<unsigned>(col) >= static_cast<unsigned>(Width()) ||
        static_cast<unsigned>(row) >= static_cast<unsigned>(Height())) {
        return false;
    }
    std::uint8_t* p = PixelAddress(row, col);
    if (m_nBits == 24) {
        p[0] = b;
        p[1] = g;
        p[2] = r;
    } else if (m_nBits == 8) {
        p[0] = r;
    }
    return true;
}

// When this returns false, the three references keep whatever the caller had in them.
bool CDib::GetPixel(int row, int col, unsigned char& r, unsigned char& g, unsigned char& b)
{
    if (!HasPixels() || static_cast<unsigned>(col) >= static_cast<unsigned>(Width()) ||
        static_cast<unsigned>(row) >= static_cast<unsigned>(Height())) {
        return false;
    }
    const std::uint8_t* p = PixelAddress(row, col);
    if (m_nBits == 24) {
        b = p[0];
        g = p[1];
        r = p[2];
    } else if (m_nBits == 8) {
        r = g = b = p[0];
    }
    return true;
}

bool CDib::GetLuv(int row, int col, int& L, int& u, int& v)
{
    // Values come from the raster, not from the block, so a SetPixel does not show here until the
    // next UpdateColorRaster. The L plane has dimensions of its own and they are tested as well; u
    // and v are taken to match L.
    const ColorRaster<unsigned char>& c = m_colorRaster;
    if (row < 0 || col < 0 || row >= c.rows || col >= c.cols || row >= c.L.rows ||
        col >= c.L.cols) {
        L = u = v = -100;
        return false;
    }
    L = c.L.Data(row, col);
    u = c.u.Data(row, col);
    v = c.v.Data(row, col);
    return true;
}

bool CDib::GetChannel(Matrix<unsigned char>& out, int which)
{
    if (!HasPixels()) {
        return false;
    }
    const int height = Height();
    const int width = Width();
    // A matrix that already has the right size is reused, so repeated calls need not resize it.
    if (out.rows != height || out.cols != width) {
        out.SetDimension(height, width);
    }
    unsigned char rgb[3] = {0, 0, 0};
    // Maps `which` to an index into rgb: 2 gives 1, 4 gives 2, and the rest, 1 included, give 0.
    const int channel = which == 2 ? 1 : which == 4 ? 2 : 0;
    for (int i = 0; i < height; ++i) {
        for (int j = 0; j < width; ++j) {
            GetPixel(i, j, rgb[0], rgb[1], rgb[2]);
            out.Data(i, j) = rgb[channel];
        }
    }
    return true;
}

// Fills R, G and B only. A caller that needs L*u*v* has to compute it afterwards, as
// UpdateColorRaster does.
bool CDib::ToColorRaster(ColorRaster<unsigned char>& out)
{
    if (!HasPixels()) {
        return false;
    }
    const int height = Height();
    const int width = Width();
    if (out.rows != height || out.cols != width) {
        out.SetSize(height, width);
        out.num_colors = 3;
    }
    // Each plane carries its own dimensions, so a raster whose overall size already fits may still
    // have planes that do not; they must fit before the loop writes into them.
    for (Raster<unsigned char>* plane : {&out.R, &out.G, &out.B}) {
        if (plane->rows != height || plane->cols != width) {
            plane->SetDimension(height, width);
        }
    }
    for (int i = 0; i < height; ++i) {
        for (int j = 0; j < width; ++j) {
            GetPixel(i, j, out.R.Data(i, j), out.G.Data(i, j), out.B.Data(i, j));
        }
    }
    return true;
}

// Copies from the top left corner. Positions outside the image are dropped by SetPixel, and image
// pixels beyond R's size keep their values. The colour raster is not refreshed.
bool CDib::FromRGB(Matrix<unsigned char>& R, Matrix<unsigned char>& G, Matrix<unsigned char>& B)
{
    if (!HasPixels()) {
        return false;
    }
    // The three planes are read at R's positions: a smaller G or B would be read past its end.
    if (G.rows < R.rows || G.cols < R.cols || B.rows < R.rows || B.cols < R.cols) {
        return false;
    }
    for (int i = 0; i < R.rows; ++i) {
        for (int j = 0; j < R.cols; ++j) {
            SetPixel(i, j, R.Data(i, j), G.Data(i, j), B.Data(i, j));
        }
    }
    return true;
}

// Clips like FromRGB. Passing the level as all three channels suits both depths: 24-bit pixels
// become grey and 8-bit pixels take it from r.
bool CDib::FromGray(Matrix<unsigned char>& grey)
{
    if (!HasPixels()) {
        return false;
    }
    for (int i = 0; i < grey.rows; ++i) {
        for (int j = 0; j < grey.cols; ++j) {
            unsigned char v = grey.Data(i, j);
            SetPixel(i, j, v, v, v);
        }
    }
    return true;
}

// The rebuilding path also refreshes the colour raster; the plain copy does not, so after it the
// caller has to run UpdateColorRaster.
bool CDib::FromColorRaster(ColorRaster<unsigned char>* src)
{
    if (src == nullptr) {
        return false;
    }
    // A larger raster is given an image of its own size rather than having its outer pixels
    // refused; CreateFromImage copies the pixels in.
    if (src->rows > 0 && src->cols > 0 && (Height() < src->rows || Width() < src->cols)) {
        // CreateFromImage calls this method again, but by then the image has src's size, so the
        // test above is false and the copy below runs. An object without an image reports 0 x 0
        // and therefore comes this way too.
        return CreateFromImage(src);
    }
    if (!HasPixels()) {
        return false;
    }
    for (int i = 0; i < src->rows; ++i) {
        for (int j = 0; j < src->cols; ++j) {
            SetPixel(i, j, src->R.Data(i, j), src->G.Data(i, j), src->B.Data(i, j));
        }
    }
    return true;
}

// The planes have to be filled before UpdateLuv derives values from them. Without pixels the old
// raster stays.
void CDib::UpdateColorRaster()
{
    if (ToColorRaster(m_colorRaster)) {
        m_colorRaster.UpdateLuv();
    }
}

// Rounds the bytes of a row up to a multiple of 4. For width 5, 24 bits give 15, and (15 + 3) & ~3
// = 16; 8 bits give 5, and so 8.
int CDib::WidthBytes(int width, int bits)
{
    unsigned bytes = static_cast<unsigned>(width) * static_cast<unsigned>(bits) / 8u;
    return static_cast<int>((bytes + 3u) & ~3u);
}

// Has to run again whenever the block gets a header with another width or depth, since
// PixelAddress uses the cached results.
void CDib::ComputeStride()
{
    if (m_pInfoHeader == nullptr) {
        return;
    }
    int bits = LoadU16(m_pInfoHeader + kBiBitCount);
    m_nBytesPerPixel = bits / 8;
    m_nRowStride = WidthBytes(Width(), bits);
}

// Does nothing to an image that is not 8-bit. If the memory cannot be had, the image stays 8-bit
// and its raster is left alone.
void CDib::ConvertTo24Bit()
{
    if (m_nBits != 8 || !HasPixels()) {
        return;
    }
    if (WidenTo24Bit()) {
        UpdateColorRaster();
    }
}

bool CDib::WidenTo24Bit()
{
    // Straight from the 8-bit rows into the new image: no grey plane, colour planes or
    // colour index in between, which would hold several times the image meanwhile.
    CDib wide;
    if (!wide.AllocWrittenImage(Height(), Width())) {
        return false;
    }
    // AllocWrittenImage sets no stride, and with the initial 0 every row would be written over the
    // first one.
    wide.ComputeStride();
    const int height = Height();
    const int width = Width();
    for (int i = 0; i < height; ++i) {
        // Both images store the bottom row first, so row i goes to row i without flipping; only
        // the strides differ, for example 8 against 16 bytes at width 5.
        const std::uint8_t* from = m_pBits + static_cast<std::size_t>(i) * m_nRowStride;
        std::uint8_t* to = wide.m_pBits + static_cast<std::size_t>(i) * wide.m_nRowStride;
        for (int j = 0; j < width; ++j) {
            to[3 * j] = to[3 * j + 1] = to[3 * j + 2] = from[j];
        }
    }
    // From here `wide` owns the 8-bit block and frees it on return.
    SwapFileImage(wide);
    ComputeStride();
    return true;
}

// Replaces each pixel whose RGB length is below 35 * sqrt(3), about 60.6, by (35, 35, 35). So (60,
// 0, 0) is lifted to grey while (61, 0, 0) stays. The block itself is changed, so a later save
// contains the lifted values.
void CDib::ClampDark()
{
    // Very dark pixels carry no usable colour; lifting them keeps L*u*v* away from black.
    const double threshold = 35.0 * std::sqrt(3.0);
    const int height = Height();
    const int width = Width();
    for (int i = 0; i < height; ++i) {
        for (int j = 0; j < width; ++j) {
            unsigned char r = 0;
            unsigned char g = 0;
            unsigned char b = 0;
            GetPixel(i, j, r, g, b);
            double norm = std::sqrt(static_cast<double>(r * r + g * g + b * b));
            if (norm < threshold) {
                r = g = b = 35;
            }
            SetPixel(i, j, r, g, b);
        }
    }
}

// One pixel with channels more than 5 apart is enough, and the scan stops there. A 24-bit image
// whose channels stay within 5 counts as grey.
bool CDib::IsColor()
{
    if (!HasPixels() || m_nBits < 24) {
        return false;
    }
    const int height = Height();
    const int width = Width();
    for (int i = 0; i < height; ++i) {
        for (int j = 0; j < width; ++j) {
            unsigned char r = 0;
            unsigned char g = 0;
            unsigned char b = 0;
            GetPixel(i, j, r, g, b);
            // The differences are signed ints, since unsigned char operands are promoted. (100,
            // 105, 100) is still grey; (100, 106, 100) is colour.
            if (std::abs(r - g) > 5 || std::abs(r - b) > 5 || std::abs(g - b) > 5) {
                return true;
            }
        }
    }
    return false;
}

// The staged object goes through length check, allocation, transfer, header check and, for 8-bit
// data, widening. The swap comes after the last step that can fail; clamping and the raster then
// work on this object.
bool CDib::Read(tessel::File* file, tessel::ProgressCtrl* progress)
{
    if (file == nullptr) {
        return false;
    }
    StartProgress(progress, 0, 10);
    auto fail = [progress](const char* text) {
        if (text != nullptr) {
            Complain(text);
        }
        HideProgress(progress);
        return false;
    };
    std::int64_t file_length = file->Length();
    if (file_length < 0) {
        return fail("Read error");
    }
    if (file_length > kMaxFileLength) {
        return fail("Invalid bitmap file: the file is too large");
    }

    // Everything is built in a staging object and taken over only when it is complete, so a
    // failure leaves this image as it was.
    CDib staged;
    staged.m_dwLength = static_cast<std::uint32_t>(file_length);
    if (!staged.AllocMemory(false)) {
        // AllocMemory has already shown its message, so only the progress control is put away.
        return fail(nullptr);
    }
    const std::uint32_t length = staged.m_dwLength;
    const bool read = TransferInTenChunks(length, progress, [&](std::uint32_t at, std::uint32_t n) {
        // A short read counts as a failure, so a file that ends early is not accepted with zeros
        // in its tail.
        return file->Read(staged.m_pFileImage + at, n) == n;
    });
    if (!read) {
        return fail("Read error");
    }
    HideProgress(progress);

    if (const char* fault = CheckFileImage(staged.m_pFileImage, length)) {
        Complain(fault);
        return false;
    }
    // The offset may be used only now: CheckFileImage has shown that the rows it points to end
    // inside the block. It also guarantees at least 54 bytes, so m_pInfoHeader is set.
    staged.m_pBits = staged.m_pFileImage + LoadU32(staged.m_pFileImage + kBfOffBits);
    staged.m_nBits = LoadU16(staged.m_pInfoHeader + kBiBitCount);
    staged.ComputeStride();
    if (staged.m_nBits == 8 && !staged.WidenTo24Bit()) {
        return false;  // the widening found no memory and has said so
    }

    SwapFileImage(staged);
    staged.FreeMemory();  // the former image, before the colour index is built
    ComputeStride();
    // Clamping comes before the raster is built, so that the L*u*v* values describe the lifted
    // pixels.
    ClampDark();
    UpdateColorRaster();
    return true;
}

bool CDib::CreateFromImage(ColorRaster<unsigned char>* src)
{
    if (src == nullptr || src->rows <= 0 || src->cols <= 0) {
        return false;
    }
    CDib staged;
    if (!staged.AllocWrittenImage(src->rows, src->cols)) {
        return false;
    }
    SwapFileImage(staged);
    // The staged object never computed a stride, so the swap brought in a zero one; it must be set
    // before FromColorRaster addresses pixels.
    ComputeStride();
    FromColorRaster(src);
    UpdateColorRaster();
    return true;
}

// Prepares headers, table, m_pBits and m_nBits but not the stride, which callers set with
// ComputeStride. AllocMemory drops the former block, so this is called on fresh staging objects.
bool CDib::AllocWrittenImage(int rows, int cols)
{
    const std::uint32_t stride = static_cast<std::uint32_t>(WidthBytes(cols, 24));
    // Multiplied in 64 bits, so an oversized image is seen by the test below instead of wrapping
    // to a small size.
    const std::uint64_t image_size = static_cast<std::uint64_t>(rows) * stride;
    if (image_size > static_cast<std::uint64_t>(kMaxFileLength)) {
        Complain("Unable to allocate DIB memory");
        return false;
    }
    // For 2 rows of 5 pixels the stride is 16, the pixels take 32 bytes and the whole block 1078 +
    // 32 = 1110.
    m_dwLength = kWrittenPixelOffset + static_cast<std::uint32_t>(image_size);
    if (!AllocMemory(false)) {
        return false;
    }
    // Layout: see the class comment. The grey table is written for 24-bit images too; readers
    // find the pixels through bfOffBits.
    std::uint8_t* p = m_pFileImage;
    p[0] = 'B';
    p[1] = 'M';
    StoreU32(p + kBfSize, m_dwLength);
    StoreU16(p + 6, 0);
    StoreU16(p + 8, 0);
    StoreU32(p + kBfOffBits, kWrittenPixelOffset);
    std::uint8_t* info = p + kFileHeaderSize;
    StoreU32(info, kInfoHeaderSize);
    StoreI32(info + kBiWidth, cols);
    StoreI32(info + kBiHeight, rows);
    StoreU16(info + 12, 1);
    StoreU16(info + kBiBitCount, 24);
    StoreU32(info + 16, 0);
    StoreU32(info + kBiSizeImage, static_cast<std::uint32_t>(image_size));
    StoreI32(info + 24, 2834);
    StoreI32(info + 28, 2834);
    StoreU32(info + 32, 0);
    StoreU32(info + 36, 0);
    std::uint8_t* table = p + kHeadersSize;
    for (int i = 0; i < 256; ++i) {
        table[4 * i] = table[4 * i + 1] = table[4 * i + 2] = static_cast<std::uint8_t>(i);
        table[4 * i + 3] = 0;
    }
    // AllocMemory(false) left m_pBits null, so HasPixels() becomes true only here, with the
    // headers already filled in.
    m_pBits = p + kWrittenPixelOffset;
    m_nBits = 24;
    return true;
}

// Writes the bytes as given and adds no header: callers pass either the whole block or the rows of
// a crop. When a chunk fails, the earlier ones have already been handed to the file.
bool CDib::WriteBits(tessel::File* file, const std::uint8_t* bytes, std::uint32_t length,
                     tessel::ProgressCtrl* progress)
{
    if (file == nullptr) {
        return false;
    }
    StartProgress(progress, 0, 10);
    const bool written =
        TransferInTenChunks(length, progress, [&](std::uint32_t at, std::uint32_t n) {
            return file->Write(bytes + at, n);
        });
    if (!written) {
        Complain("Write error--possible disk full condition");
    }
    HideProgress(progress);
    return written;
}

// Gathers the crop into a buffer of bottom-up rows, then writes the held headers, patched to the
// crop's size, followed by that buffer.
bool CDib::SaveRegion(tessel::File* file, int x0, int y0, int x1, int y1,
                      tessel::ProgressCtrl* progress)
{
    if (file == nullptr || !HasPixels()) {
        return false;
    }
    const int width = Width();
    const int height = Height();
    // The full image needs no copy: the held block is already a complete file.
    if (x0 == 0 && y0 == 0 && x1 == width - 1 && y1 == height - 1) {
        return WriteBits(file, m_pFileImage, m_dwLength, progress);
    }
    // A negative corner would address bytes before the pixels.
    if (x0 < 0 || y0 < 0 || x0 > x1 || y0 > y1 || x1 >= width || y1 >= height) {
        return false;
    }
    const int w = x1 - x0 + 1;
    const int h = y1 - y0 + 1;
    int crop_stride = 0;
    if (m_nBits == 8) {
        crop_stride = (w + 3) & ~3;
    } else if (m_nBits == 24) {
        // 3 * w + w % 4 is a multiple of 4 because 3 * w + w is one: w = 5 gives 15 + 1 = 16, w =
        // 6 gives 18 + 2 = 20, and w = 8 gives 24.
        crop_stride = 3 * w + w % 4;
    } else {
        return false;
    }
    const std::uint32_t size =
        static_cast<std::uint32_t>(h) * static_cast<std::uint32_t>(crop_stride);
    std::uint8_t* buffer = tessel::TryNewArray<std::uint8_t>(size);
    if (buffer == nullptr) {
        Complain("No enough memory!");
        return false;
    }
    std::memset(buffer, 0, size);  // the row padding is written too

    StartProgress(progress, y0, y1);
    for (int m = y0; m <= y1; ++m) {
        SetProgress(progress, m);
        // Rows are flipped within the crop. For y0 = 10 and y1 = 12, row 10 goes to buffer row 2
        // and row 12 to buffer row 0.
        std::uint8_t* row = buffer + static_cast<std::size_t>(h - 1 - (m - y0)) * crop_stride;
        for (int i = x0; i <= x1; ++i) {
            unsigned char r = 0;
            unsigned char g = 0;
            unsigned char b = 0;
            GetPixel(m, i, r, g, b);
            if (m_nBits == 8) {
                row[i - x0] = r;
            } else {
                std::uint8_t* q = row + 3 * (i - x0);
                q[0] = b;
                q[1] = g;
                q[2] = r;
            }
        }
    }

    // The held headers describe the crop while they are written, then get their values back.
    std::uint8_t* info = m_pInfoHeader;
    // All pixels must have been gathered by now. Width() and Height() read these header bytes, so
    // with the crop's values in place GetPixel would refuse or misplace rows.
    const std::uint32_t off_bits = LoadU32(m_pFileHeader + kBfOffBits);
    const std::uint32_t saved_size = LoadU32(m_pFileHeader + kBfSize);
    const std::uint32_t saved_image = LoadU32(info + kBiSizeImage);
    StoreI32(info + kBiWidth, w);
    StoreI32(info + kBiHeight, h);
    StoreU32(info + kBiSizeImage, size);
    StoreU32(m_pFileHeader + kBfSize, off_bits + size);
    // Everything before the pixels is written, including any table or longer header, so bfOffBits
    // holds for the crop unchanged.
    bool ok = file->Write(m_pFileImage, off_bits);
    if (!ok) {
        Complain("Write error--possible disk full condition");
        HideProgress(progress);
    } else {
        ok = WriteBits(file, buffer, size, progress);
    }
    // Runs after a failed write too; otherwise the image would go on reporting the crop's size
    // while its rows still have the full stride.
    StoreI32(info + kBiWidth, width);
    StoreI32(info + kBiHeight, height);
    StoreU32(info + kBiSizeImage, saved_image);
    StoreU32(m_pFileHeader + kBfSize, saved_size);
    delete[] buffer;
    return ok;
}

// The caller sets m_dwLength to the wanted size first. The new block is obtained before the old
// one is released, but if that fails the old image is freed as well, which is why loading and
// rebuilding allocate in a staging object.
bool CDib::AllocMemory(bool realloc)
{
    std::uint8_t* block = tessel::TryNewArray<std::uint8_t>(m_dwLength);
    if (block == nullptr) {
        Complain("Unable to allocate DIB memory");
        FreeMemory();
        return false;
    }
    std::memset(block, 0, m_dwLength);
    std::ptrdiff_t pixel_offset = -1;
    if (realloc && m_pFileImage != nullptr) {
        // m_dwBlockSize is still the old size while m_dwLength is the new one. Growing from 1110
        // to 2000 bytes copies 1110 and leaves the rest zero; shrinking copies only the new
        // length.
        std::memcpy(block, m_pFileImage, std::min(m_dwBlockSize, m_dwLength));
        if (m_pBits != nullptr &&
            m_pBits - m_pFileImage < static_cast<std::ptrdiff_t>(m_dwLength)) {
            // Kept as an offset because the old block is about to be deleted. If the pixels would
            // start beyond the new end, m_pBits becomes null and HasPixels() false.
            pixel_offset = m_pBits - m_pFileImage;
        }
    }
    delete[] m_pFileImage;
    m_pFileImage = block;
    m_dwBlockSize = m_dwLength;
    m_pFileHeader = block;
    // The header pointers exist only where the block holds the headers.
    m_pInfoHeader = m_dwLength >= kHeadersSize ? block + kFileHeaderSize : nullptr;
    m_pBitmapInfo = m_pInfoHeader;
    m_pBits = pixel_offset >= 0 ? block + pixel_offset : nullptr;
    return true;
}

// May be called repeatedly, since deleting null does nothing. The stride members and the colour
// raster are left as they are.
void CDib::FreeMemory()
{
    delete[] m_pFileImage;
    m_pFileImage = nullptr;
    m_dwLength = 0;
    m_dwBlockSize = 0;
    m_nBits = 0;
    m_pFileHeader = nullptr;
    m_pInfoHeader = nullptr;
    m_pBitmapInfo = nullptr;
    m_pBits = nullptr;
}

// The colour raster is not exchanged, so a caller whose raster is to match the new block has to
// refresh it. Block and derived pointers must move together, because the pointers lead into the
// block.
void CDib::SwapFileImage(CDib& other)
{
    std::swap(m_pFileImage, other.m_pFileImage);
    std::swap(m_dwLength, other.m_dwLength);
    std::swap(m_dwBlockSize, other.m_dwBlockSize);
    std::swap(m_nBits, other.m_nBits);
    std::swap(m_pFileHeader, other.m_pFileHeader);
    std::swap(m_pInfoHeader, other.m_pInfoHeader);
    std::swap(m_pBitmapInfo, other.m_pBitmapInfo);
    std::swap(m_nRowStride, other.m_nRowStride);
    std::swap(m_nBytesPerPixel, other.m_nBytesPerPixel);
    std::swap(m_pBits, other.m_pBits);
}

bool CDib::Draw(tessel::DibCanvas* canvas, const tessel::DibRect& dest,
                const tessel::DibRect& image, const tessel::DibRect& visible, double zoom)
{
    // Written as !(zoom > 0.0) so that a NaN is refused along with zero and negative values before
    // it is used as a divisor.
    if (canvas == nullptr || !HasPixels() || !(zoom > 0.0)) {
        return false;
    }
    canvas->SetColorOnColorStretch();
    const int H = Height();
    // Only widths are compared. Source rows are counted from the bottom, so with H = 100 and
    // image.bottom = 79 the block starts at row 100 - 79 - 1 = 20.
    if (visible.right - visible.left > (dest.right - dest.left) / 2) {
        // Most of the image is on screen: stretch the whole rectangle at once.
        return canvas->StretchDibBits(dest.left, dest.top, dest.right - dest.left + 1,
                                      dest.bottom - dest.top + 1, image.left, H - image.bottom - 1,
                                      image.right - image.left + 1, image.bottom - image.top + 1,
                                      m_pBits, m_pBitmapInfo);
    }
    // Only the visible part, one source pixel wider and higher where the image goes on, so
    // that the partly visible pixels at the right and bottom edges are drawn.
    const int xs = image.left + static_cast<int>(visible.left / zoom);
    const int yb = image.top + static_cast<int>(visible.bottom / zoom);
    // At zoom 4 a visible width of 30 gives 7 whole pixels; if the image goes on, that becomes 8,
    // drawn 32 wide. The destination is sized from sw, not from the visible width, so the scale
    // stays the zoom.
    int sw = static_cast<int>((visible.right - visible.left + 1) / zoom);
    if (xs + sw < image.right) {
        ++sw;
    }
    int sh = static_cast<int>((visible.bottom - visible.top + 1) / zoom);
    if (yb < image.bottom) {
        ++sh;
    }
    return canvas->StretchDibBits(visible.left, visible.top, static_cast<int>(sw * zoom),
                                  static_cast<int>(sh * zoom), xs, H - yb - 1, sw, sh, m_pBits,
                                  m_pBitmapInfo);
}

// Storing writes the block as held, so an image read from an 8-bit file is stored with 24 bits.
bool CDib::Serialize(tessel::File& file, bool storing)
{
    if (storing) {
        return WriteBits(&file, m_pFileImage, m_dwLength, nullptr);
    }
    return Read(&file, nullptr);
}
