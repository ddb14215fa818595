#pragma once

#include "numeric/zelt_Raster.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

/// The SUSAN low-level operators on an 8-bit grey image: structure-preserving smoothing, thin
/// edges or corners, each marked 1 on 0 in the image (smoothing replaces the grey values).
/// Plain functions over row-major byte buffers; the junction command runs edges and corners
/// on copies of the luminance image.

/// type 0 smooths with distance threshold dt, 1 marks edges, 2 marks corners, any other type
/// leaves the image as it is; bt is the brightness threshold. Returns rows * cols, or -1 on a
/// failure (dt above 15 or an image under 3 x 3 for smoothing, a full corner list): the
/// message is printed (standard output for smoothing, the error stream for corners), also
/// stored in `error` when given, and the image is left unchanged.
int SusanFilter(Raster<unsigned char>& image, int type, float dt, int bt,
                std::string* error = nullptr);

/// Similarities by brightness difference d = -256 .. 256 at index d + 256:
/// trunc(100 exp(-(d / bt)^form)), form 2 or 6.
std::array<unsigned char, 513> SusanBrightnessTable(int bt, int form);

/// One corner; info 7 marks the end of the list.
struct SusanCorner {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t info = 0;
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    std::int32_t I = 0;
};

/// Records in a corner list: at most this many minus one corners, then the end record.
inline constexpr int kSusanMaxCorners = 15000;
/// Edge state of a pixel that is no edge point; states below 8 mark edge points.
inline constexpr unsigned char kSusanNoEdge = 100;

/// The mean (integer division) of the 4th and 5th smallest of the 8 neighbours of (i, j)
/// in an image `x_size` wide.
int SusanMedian(const unsigned char* in, int i, int j, int x_size);
/// The image padded by `border` on every side, the rows and columns next to each edge
/// mirrored out; (x_size + 2 border) wide. border must not exceed either size.
std::vector<unsigned char> SusanEnlarge(const unsigned char* in, int x_size, int y_size,
                                        int border);
/// 3 x 3 smoothing of `in` in place.
void SusanSmooth(unsigned char* in, int x_size, int y_size,
                 const std::array<unsigned char, 513>& bp);
/// Edge responses r (x_size * y_size, zero on entry) and edge states mid (kSusanNoEdge on
/// entry) of the 3 x 3 edge operator, before thinning. max_no is not used: the 3 x 3
/// operator always works with 730.
void SusanEdges(const unsigned char* in, std::int32_t* r, unsigned char* mid,
                const std::array<unsigned char, 513>& bp, int max_no, int x_size, int y_size);
/// Thins the edge states in place over rows and columns 4 .. size - 5.
void SusanThin(const std::int32_t* r, unsigned char* mid, int x_size, int y_size);
/// Writes 1 into `in` wherever the state marks an edge point.
void SusanDrawEdges(unsigned char* in, const unsigned char* mid, int x_size, int y_size);
/// Corner list (kSusanMaxCorners records, ended by info 7) of the 37-pixel operator with the
/// geometric threshold max_no; r (x_size * y_size) receives the responses. Returns false when
/// the list overflows (the message is printed and stored in `error` when given).
bool SusanCorners(const unsigned char* in, std::int32_t* r,
                  const std::array<unsigned char, 513>& bp, int max_no,
                  std::vector<SusanCorner>& corners, int x_size, int y_size, std::string* error);
/// Writes 1 into `in` at every corner of the list, up to its end record.
void SusanDrawCorners(unsigned char* in, const std::vector<SusanCorner>& corners, int x_size);
