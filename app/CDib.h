#pragma once

#include "numeric/ColorRaster.h"
#include "numeric/Matrix.h"

#include <cstdint>

namespace tessel {

class File;
class ProgressCtrl;

/// A rectangle of view or image coordinates, all four edges inclusive.
struct DibRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

/// Where a CDib draws itself; the image view supplies the backend of its window system.
class DibCanvas {
public:
    virtual ~DibCanvas() = default;
    /// Shrinking deletes eliminated rows and columns instead of blending them.
    virtual void SetColorOnColorStretch() = 0;
    /// Stretches the source block onto the destination block. `info` is the 40-byte info
    /// header (width, height, bit count), `bits` the bottom-up rows; `src_y` counts rows from
    /// the bottom of the bitmap. False when the copy fails.
    virtual bool StretchDibBits(int dst_x, int dst_y, int dst_w, int dst_h, int src_x, int src_y,
                                int src_w, int src_h, const std::uint8_t* bits,
                                const std::uint8_t* info) = 0;
};

}  // namespace tessel

/// One image of the workbench: the complete bytes of its BMP file beside a colour raster of
/// the same pixels with their L*u*v* values. Owned by its image document.
///
/// In-memory BMP layout (little-endian, as read and as written by CreateFromImage):
///   0   2  "BM"              14  4  biSize 40          28  2  biBitCount 24 (or 8)
///   2   4  bfSize            18  4  biWidth            30  4  biCompression 0
///   6   4  reserved 0        22  4  biHeight (>0)      34  4  biSizeImage rows * stride
///   10  4  bfOffBits         26  2  biPlanes 1         38  8  2834 pixels/m twice
///   46  8  colours used/important 0; 54: 256 grey entries (i, i, i, 0); pixels at bfOffBits,
///   bottom row first, blue-green-red (or one byte), each row padded to a multiple of 4.
class CDib {
public:
    CDib();
    virtual ~CDib();
    CDib(const CDib&) = delete;
    CDib& operator=(const CDib&) = delete;

    // Pixel operations take (row, column) with row 0 at the top of the image.
    virtual bool SetPixel(int row, int col, unsigned char r, unsigned char g, unsigned char b);
    virtual bool GetPixel(int row, int col, unsigned char& r, unsigned char& g, unsigned char& b);
    /// The L*u*v* of the pixel as last refreshed by UpdateColorRaster; -100 three times and
    /// false outside.
    virtual bool GetLuv(int row, int col, int& L, int& u, int& v);
    /// `which`: 1 red, 2 green, 4 blue, anything else red.
    virtual bool GetChannel(Matrix<unsigned char>& out, int which);
    virtual bool ToColorRaster(ColorRaster<unsigned char>& out);
    virtual bool FromRGB(Matrix<unsigned char>& R, Matrix<unsigned char>& G,
                         Matrix<unsigned char>& B);
    virtual bool FromGray(Matrix<unsigned char>& grey);
    /// Copies src's pixels in; an image smaller than src in either direction is first
    /// rebuilt at src's size.
    virtual bool FromColorRaster(ColorRaster<unsigned char>* src);
    virtual void UpdateColorRaster();
    virtual int WidthBytes(int width, int bits);
    virtual void ComputeStride();
    virtual void ConvertTo24Bit();
    virtual void ClampDark();
    virtual bool IsColor();

    /// Reads a whole BMP file (progress 0..10 on `progress` when given). 8-bit files become
    /// 24-bit grey. On any failure a message is shown and the object keeps its former image.
    bool Read(tessel::File* file, tessel::ProgressCtrl* progress);
    /// Replaces the image by a new 24-bit one of src's size and pixels; unchanged on failure.
    bool CreateFromImage(ColorRaster<unsigned char>* src);
    bool WriteBits(tessel::File* file, const std::uint8_t* bytes, std::uint32_t length,
                   tessel::ProgressCtrl* progress);
    /// Writes columns x0..x1 and rows y0..y1 (inclusive) as a BMP file.
    bool SaveRegion(tessel::File* file, int x0, int y0, int x1, int y1,
                    tessel::ProgressCtrl* progress);
    /// A zeroed block of FileImageLength() bytes; with `realloc` the old contents are kept
    /// up to the new length.
    bool AllocMemory(bool realloc);
    void FreeMemory();
    /// dest: the zoomed image rectangle in view coordinates; image: the shown part of the
    /// image (x = column, y = row); visible: the client rectangle in view coordinates.
    bool Draw(tessel::DibCanvas* canvas, const tessel::DibRect& dest, const tessel::DibRect& image,
              const tessel::DibRect& visible, double zoom);
    /// Loading reads the file (no progress); storing writes the whole file image.
    bool Serialize(tessel::File& file, bool storing);

    bool HasPixels() const { return m_pBits != nullptr && m_pInfoHeader != nullptr; }
    int Width() const;
    int Height() const;
    int BitsPerPixel() const { return m_nBits; }
    int RowStride() const { return m_nRowStride; }
    int BytesPerPixel() const { return m_nBytesPerPixel; }
    const std::uint8_t* FileImage() const { return m_pFileImage; }
    std::uint32_t FileImageLength() const { return m_dwLength; }
    const std::uint8_t* Pixels() const { return m_pBits; }
    const ColorRaster<unsigned char>& ColorImage() const { return m_colorRaster; }

private:
    /// Moves the file image and its derived pointers and sizes between two objects.
    void SwapFileImage(CDib& other);
    std::uint8_t* PixelAddress(int row, int col);
    /// Makes this object's file image a zeroed 24-bit image of the given size with the headers
    /// and grey table CreateFromImage writes; false (with a message) when it cannot be had.
    bool AllocWrittenImage(int rows, int cols);
    /// ConvertTo24Bit without the colour raster; false when the memory cannot be had.
    bool WidenTo24Bit();

    std::uint8_t* m_pFileImage = nullptr;
    std::uint32_t m_dwLength = 0;
    std::uint32_t m_dwBlockSize = 0;  // bytes of the held block, for AllocMemory(true)
    int m_nBits = 0;
    std::uint8_t* m_pFileHeader = nullptr;
    std::uint8_t* m_pInfoHeader = nullptr;
    std::uint8_t* m_pBitmapInfo = nullptr;
    ColorRaster<unsigned char> m_colorRaster;
    int m_nRowStride = 0;
    int m_nBytesPerPixel = 0;
    std::uint8_t* m_pBits = nullptr;
};
