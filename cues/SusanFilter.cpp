/*
 * Finds smoothed values, thin edges or corners in a grey image by asking how similar each pixel's
 * neighbours are to it in brightness, with the similarity (0 to 100) read from a precomputed
 * table. SusanFilter copies the raster into a packed buffer, runs the chosen mode there and copies
 * the result back. For edges, SusanEdges fills the response map r and marks maxima in mid,
 * SusanThin uses both to thin and extend the lines, and SusanDrawEdges paints what is left. For
 * corners, SusanCorners builds a list closed by an end mark, which SusanDrawCorners follows. In
 * mid, a value below 8 is an edge point.
 */
#include "cues/SusanFilter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using BrightnessTable = std::array<unsigned char, 513>;

// Half-width of the smoothing window. SusanSmooth has its 3x3 loops and the padded width x_size +
// 2 written out, so this value cannot change alone.
constexpr int kSmoothMaskSize = 1;
constexpr float kMaxDistanceThreshold = 15.0f;
// Nine pixels of equal brightness sum to 900. A sum above 730 means the surroundings are too
// uniform for an edge.
constexpr int kEdgeMaxUsan = 730;
constexpr int kEdgeGeometricArgument = 2650;
constexpr int kEdgeCentroidUsan = 250;
constexpr double kEdgeCentroidFactor = 0.4;
// Half of the 3700 that the 37-pixel mask reaches when all its pixels match the nucleus.
constexpr int kCornerMaxUsan = 1850;
// Compared with the sum of three similarities of at most 100 each, so all three must be close to
// full: 97 + 97 + 97 passes, 100 + 100 + 90 does not.
constexpr int kCornerDirectionSimilarity = 290;
constexpr int kCornerGradientScale = 51;
constexpr double kStraightenFactor = 0.7;
// Value of info in the entry that closes the corner list; real corners carry 0.
constexpr int kCornerEnd = 7;

/// Similarity of brightness b to the nucleus whose table row starts at cp (c(n - b)).
inline int Similar(const unsigned char* cp, int b)
{
    // With both brightnesses in 0..255 the table index 256 + n - b stays within 1..511.
    return cp[-b];
}

/// Where the later neighbour along an edge-normal step sits: (row, col) offsets whose linear
/// offset is positive.
struct Step {
    int dr;
    int dc;
};

constexpr Step kHorizontal{0, 1};
constexpr Step kVertical{1, 0};
constexpr Step kFalling{1, 1};
constexpr Step kRising{1, -1};

/// Like the corner suppression, a tie goes to the earlier pixel: strictly above the earlier
/// neighbour, at least the later one.
bool IsStepMaximum(const std::int32_t* r, int p, Step s, int x_size)
{
    const int off = s.dr * x_size + s.dc;
    return r[p] > r[p - off] && r[p] >= r[p + off];
}

// The ring around a pixel, clockwise from north: N, NE, E, SE, S, SW, W, NW.
constexpr int kRingRow[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
// Paired with kRingRow. Even positions are the 4-neighbours and odd ones the diagonals; the parity
// tests below depend on this order.
constexpr int kRingCol[8] = {0, 1, 1, 1, 0, -1, -1, -1};
// The ring positions in row-major order, the order in which candidates are weighed.
constexpr int kRowMajorRing[8] = {7, 0, 1, 6, 2, 5, 4, 3};

// Steps between two positions the shorter way round: NW (7) and N (0) are 1 apart, not 7.
int RingDistance(int a, int b)
{
    const int d = std::abs(a - b);
    return std::min(d, 8 - d);
}

/// 8-adjacent ring positions: next to each other, or two 4-neighbours around one corner.
bool RingAdjacent(int a, int b)
{
    const int d = RingDistance(a, b);
    // N and E (0 and 2) touch at a corner, whereas NE and SE (1 and 3) have E between them and do
    // not touch.
    return d == 1 || (d == 2 && a % 2 == 0);
}

/// Number of 8-connected groups among the marked ring positions, not counting the centre.
int RingComponents(const bool marked[8])
{
    int group[8];
    for (int k = 0; k < 8; ++k) {
        group[k] = k;
    }
    auto find = [&group](int k) {
        while (group[k] != k) {
            k = group[k];
        }
        return k;
    };
    for (int a = 0; a < 8; ++a) {
        for (int b = a + 1; b < 8; ++b) {
            if (marked[a] && marked[b] && RingAdjacent(a, b)) {
                // Hangs one group's root under the other's. If both already share a root, the root
                // is assigned to itself and nothing changes.
                group[find(b)] = find(a);
            }
        }
    }
    int count = 0;
    for (int k = 0; k < 8; ++k) {
        // Each group has exactly one root. Unmarked positions remain roots of their own, hence the
        // test of marked.
        if (marked[k] && find(k) == k) {
            ++count;
        }
    }
    return count;
}

// The 37-pixel circular mask: the column half-width of each row from -3 to 3.
constexpr int kCornerHalfWidth[7] = {1, 2, 3, 3, 3, 2, 1};

// The pattern must take exactly one floating-point value; longer results are cut to 159
// characters.
std::string Format(const char* pattern, double a)
{
    char text[160];
    std::snprintf(text, sizeof text, pattern, a);
    return text;
}

void Fail(std::FILE* stream, const std::string& message, std::string* error)
{
    std::fputs(message.c_str(), stream);
    std::fflush(stream);
    if (error != nullptr) {
        *error = message;
    }
}

}  // namespace

// Entry d + 256 holds 100 * exp(-(d / bt)^form), cut to an integer, for a brightness difference d.
// With bt 20 and form 6, a difference of 10 gives 98, 20 gives 36 and 30 gives 0; form 2 falls off
// more gently, with 77 at 10. The form must be even: with an odd one, negative differences would
// grow beyond 100. Equal brightness gives exactly 100, which the callers rely on when they count
// or subtract the nucleus as 100.
std::array<unsigned char, 513> SusanBrightnessTable(int bt, int form)
{
    BrightnessTable table{};
    for (int d = -256; d <= 256; ++d) {
        double c = 0;
        if (bt != 0) {
            const double t = static_cast<double>(d) / bt;
            c = 100.0 * std::exp(-std::pow(t, form));
        } else if (d == 0) {
            c = 100.0;  // the limit of a vanishing threshold: only equal brightness is similar
        }
        table[d + 256] = static_cast<unsigned char>(c);
    }
    return table;
}

// Median of the eight neighbours, centre excluded: the mean of the fourth and fifth sorted values,
// rounded down, so 20 and 30 give 25. The pixel must have a neighbour on each side, which is why
// SusanSmooth passes the padded image.
int SusanMedian(const unsigned char* in, int i, int j, int x_size)
{
    int p[8];
    int k = 0;
    for (int dr = -1; dr <= 1; ++dr) {
        for (int dc = -1; dc <= 1; ++dc) {
            if (dr != 0 || dc != 0) {
                p[k++] = in[(i + dr) * x_size + j + dc];
            }
        }
    }
    std::sort(p, p + 8);
    return (p[3] + p[4]) / 2;
}

// Adds a mirrored frame in which the outermost pixel is repeated: the row 1 2 3 with border 2
// becomes 2 1 1 2 3 3 2. The border must not exceed either image side, or the mirrored reads would
// leave the image.
std::vector<unsigned char> SusanEnlarge(const unsigned char* in, int x_size, int y_size, int border)
{
    const int w = x_size + 2 * border;
    const int h = y_size + 2 * border;
    std::vector<unsigned char> out(static_cast<std::size_t>(w) * h);
    auto row = [&](int i) { return out.data() + static_cast<std::size_t>(i) * w + border; };
    for (int i = 0; i < y_size; ++i) {
        std::memcpy(row(border + i), in + static_cast<std::size_t>(i) * x_size, x_size);
    }
    for (int i = 0; i < border; ++i) {
        std::memcpy(row(border - 1 - i), in + static_cast<std::size_t>(i) * x_size, x_size);
        std::memcpy(row(border + y_size + i),
                    in + static_cast<std::size_t>(y_size - 1 - i) * x_size, x_size);
    }
    // The sides come last and cover all h rows, so the frame's corners are taken from the mirrored
    // rows filled above.
    for (int i = 0; i < h; ++i) {
        unsigned char* p = out.data() + static_cast<std::size_t>(i) * w;
        for (int k = 0; k < border; ++k) {
            p[border - 1 - k] = p[border + k];
            p[border + x_size + k] = p[border + x_size - 1 - k];
        }
    }
    return out;
}

// Reads from a padded copy and writes into the input, so pixels already smoothed do not influence
// later ones and the image border needs no special case.
void SusanSmooth(unsigned char* in, int x_size, int y_size, const BrightnessTable& bp)
{
    const std::vector<unsigned char> padded = SusanEnlarge(in, x_size, y_size, kSmoothMaskSize);
    const int w = x_size + 2;
    for (int i = 0; i < y_size; ++i) {
        for (int j = 0; j < x_size; ++j) {
            const unsigned char* centre = padded.data() + (i + 1) * w + (j + 1);
            const int n = *centre;
            const unsigned char* cp = bp.data() + 256 + n;
            int area = 0;
            int total = 0;
            for (int dr = -1; dr <= 1; ++dr) {
                const unsigned char* q = centre + dr * w;
                for (int dc = -1; dc <= 1; ++dc) {
                    const int b = q[dc];
                    const int c = Similar(cp, b);
                    area += c;
                    total += c * b;
                }
            }
            // The nucleus takes no part in its own average.
            area -= 100;
            // The nucleus has weight 100, so n * 100 is its share of total. With nucleus 50, two
            // neighbours of 52 at similarity 90 and the rest at 0, area is 180 and total 14360,
            // giving 9360 / 180 = 52. An area of 0 means that no neighbour resembles the nucleus,
            // as with a lone speck; the median then replaces it and the division by zero is
            // avoided.
            const int value =
                area != 0 ? (total - n * 100) / area : SusanMedian(padded.data(), i + 1, j + 1, w);
            in[i * x_size + j] = static_cast<unsigned char>(value);
        }
    }
}

// Works in two passes: the first stores how far each similarity sum falls below the limit, the
// second keeps only maxima across the edge. Both maps are written only where something is found,
// so the caller must pass r zeroed and mid filled with kSusanNoEdge.
void SusanEdges(const unsigned char* in, std::int32_t* r, unsigned char* mid,
                const BrightnessTable& bp, int /*max_no*/, int x_size, int y_size)
{
    for (int i = 1; i < y_size - 1; ++i) {
        for (int j = 1; j < x_size - 1; ++j) {
            const unsigned char* p = in + i * x_size + j;
            const unsigned char* cp = bp.data() + 256 + *p;
            int n = 100;
            for (int dr = -1; dr <= 1; ++dr) {
                const unsigned char* q = p + dr * x_size;
                for (int dc = -1; dc <= 1; ++dc) {
                    if (dr != 0 || dc != 0) {
                        n += Similar(cp, q[dc]);
                    }
                }
            }
            // Beside a straight step edge six pixels match and three do not: the sum is 600 and
            // the response 130. A sum of exactly 730 gives 0, which the second pass treats as no
            // response.
            if (n <= kEdgeMaxUsan) {
                r[i * x_size + j] = kEdgeMaxUsan - n;
            }
        }
    }

    // Needs the finished r, since each pixel is compared with a later neighbour as well. The
    // margin of 2 keeps those neighbours within the area the first pass covered.
    for (int i = 2; i < y_size - 2; ++i) {
        for (int j = 2; j < x_size - 2; ++j) {
            const int pos = i * x_size + j;
            if (r[pos] <= 0) {
                continue;
            }
            const int n = kEdgeMaxUsan - r[pos];
            const unsigned char* cp = bp.data() + 256 + in[pos];
            bool symmetric = true;
            if (n > kEdgeCentroidUsan) {
                int x = 0;
                int y = 0;
                for (int dr = -1; dr <= 1; ++dr) {
                    for (int dc = -1; dc <= 1; ++dc) {
                        const int c = Similar(cp, in[pos + dr * x_size + dc]);
                        x += c * dc;
                        y += c * dr;
                    }
                }
                // x and y are sums not divided by n, so z is n times the centroid's distance and
                // is compared with a multiple of n. For the step edge above, with its right column
                // dissimilar, x is -300 and y is 0: 300 exceeds 0.4 * 600 = 240.
                const double z = std::sqrt(static_cast<double>(x) * x + static_cast<double>(y) * y);
                if (z > kEdgeCentroidFactor * n) {
                    symmetric = false;
                    // The centroid points across the edge: step along it.
                    Step s = kVertical;
                    // z is above 100 here, so x == 0 means that y is not 0 and the vertical step
                    // already chosen is right.
                    if (x != 0) {
                        const double ratio = static_cast<double>(y) / x;
                        const double a = std::fabs(ratio);
                        if (a < 0.5) {
                            s = kHorizontal;
                        } else if (a > 2.0) {
                            s = kVertical;
                        } else {
                            // With equal signs the centroid lies down-right or up-left of the
                            // pixel, which is the falling diagonal.
                            s = ratio > 0 ? kFalling : kRising;
                        }
                    }
                    if (IsStepMaximum(r, pos, s, x_size)) {
                        mid[pos] = 1;
                    }
                }
            }
            // Reached when the sum is 250 or less or the centroid lies close to the pixel. A pixel
            // with a distant centroid that is no maximum is not tried again here.
            if (symmetric) {
                // A thin line: the USAN lies along it, so step across its long axis.
                int xx = 0;
                int yy = 0;
                int xy = 0;
                for (int dr = -1; dr <= 1; ++dr) {
                    for (int dc = -1; dc <= 1; ++dc) {
                        const int c = Similar(cp, in[pos + dr * x_size + dc]);
                        xx += c * dc * dc;
                        yy += c * dr * dr;
                        xy += c * dr * dc;
                    }
                }
                Step s = kHorizontal;
                // xx and yy measure the spread over columns and rows. A vertical line one pixel
                // wide has xx 0 and yy 200, so the horizontal step stays; a horizontal line gives
                // ratio 0 and a vertical step.
                if (xx != 0) {
                    const double ratio = static_cast<double>(yy) / xx;
                    if (ratio < 0.5) {
                        s = kVertical;
                    } else if (ratio > 2.0) {
                        s = kHorizontal;
                    } else {
                        // A positive xy means the line runs down to the right, so the rising
                        // diagonal crosses it.
                        s = xy > 0 ? kRising : kFalling;
                    }
                }
                if (IsStepMaximum(r, pos, s, x_size)) {
                    mid[pos] = 2;
                }
            }
        }
    }
}

// Cleans up mid in one row-by-row scan that decides by the number of marked neighbours: lone
// points go, line ends grow, kinks are straightened and points not needed for the connection are
// removed. Changes take effect at once, so later decisions see them. The four outer rows and
// columns are not visited, and an image with a side below 9 is left as it is.
void SusanThin(const std::int32_t* r, unsigned char* mid, int x_size, int y_size)
{
    const int first = 4;
    const int last_row = y_size - 5;
    const int last_col = x_size - 5;
    if (last_row < first || last_col < first) {
        return;
    }
    // A pixel made an edge point behind the scan is visited by going back to it. Growth,
    // straightening and removal can undo one another there, so the scan goes back to each
    // pixel at most once.
    std::vector<unsigned char> returned(static_cast<std::size_t>(x_size) * y_size, 0);
    auto in_range = [&](int i, int j) {
        return i >= first && i <= last_row && j >= first && j <= last_col;
    };

    int i = first;
    int j = first;
    while (i <= last_row) {
        if (j > last_col) {
            ++i;
            j = first;
            continue;
        }
        const int pos = i * x_size + j;
        const int state = mid[pos];
        if (state >= 8) {
            ++j;
            continue;
        }
        bool marked[8];
        int count = 0;
        for (int k = 0; k < 8; ++k) {
            marked[k] = mid[pos + kRingRow[k] * x_size + kRingCol[k]] < 8;
            count += marked[k] ? 1 : 0;
        }
        int added = -1;  // ring position of a pixel newly made an edge point
        if (count == 0) {
            mid[pos] = kSusanNoEdge;
        } else if (count == 1 && state < 6) {
            // The end of a line: look for a pixel to continue it. A grown pixel gets at least
            // state 4 and one more than its origin, so a gap is bridged by at most three pixels:
            // from state 1 or 2 come 4, 5 and 6, and a 6 grows no further.
            int have = 0;
            while (!marked[have]) {
                ++have;
            }
            long long best = 0;
            for (const int k : kRowMajorRing) {
                // Opposite means not touching the neighbour it already has.
                const int weight = RingDistance(k, have);
                // If the existing neighbour is N, only SE, S and SW remain, with weights 3, 4 and
                // 3. If it is NE, the positions two steps away, NW and SE, qualify as well, with
                // weight 2.
                if (weight < 2 || RingAdjacent(k, have)) {
                    continue;
                }
                // Favours going straight on: S with response 100 scores 400 and beats SE with 130,
                // which scores 390. As best starts at 0, a pixel without a response is not chosen,
                // and a tie keeps the first in row-major order.
                const long long w =
                    static_cast<long long>(weight) * r[pos + kRingRow[k] * x_size + kRingCol[k]];
                if (w > best) {
                    best = w;
                    added = k;
                }
            }
            if (added >= 0) {
                mid[pos + kRingRow[added] * x_size + kRingCol[added]] =
                    static_cast<unsigned char>(std::max(4, state + 1));
            }
        } else if (count == 2) {
            int a = 0;
            while (!marked[a]) {
                ++a;
            }
            int b = a + 1;
            while (!marked[b]) {
                ++b;
            }
            // The two neighbours touch each other, so the line stays connected without the centre.
            if (RingAdjacent(a, b)) {
                mid[pos] = kSusanNoEdge;
            } else if (a % 2 == 1 && b % 2 == 1 && RingDistance(a, b) == 2) {
                // Two diagonal neighbours on one side: the centre moves between them.
                const int m = (b - a == 2) ? a + 1 : (b + 1) % 8;
                // m is the position between the two. For NE and NW (1 and 7) they meet across the
                // end of the ring, and (7 + 1) % 8 gives N.
                const int mpos = pos + kRingRow[m] * x_size + kRingCol[m];
                // Moves only to a pixel whose response is nearly as strong: with 200 at the
                // centre, the other needs more than 140. State 3 lets the new point grow like an
                // original one.
                if (r[mpos] > kStraightenFactor * r[pos]) {
                    mid[mpos] = 3;
                    mid[pos] = kSusanNoEdge;
                    added = m;
                }
            }
        } else if (count > 2 && RingComponents(marked) == 1) {
            // The neighbours are connected among themselves, so removing the centre breaks
            // nothing. With two or more groups the centre is the bridge between them and stays.
            mid[pos] = kSusanNoEdge;
        }

        if (added >= 0) {
            const int ni = i + kRingRow[added];
            const int nj = j + kRingCol[added];
            // A new point ahead of the scan is reached anyway; only one behind it needs a jump
            // back.
            const bool behind = ni < i || (ni == i && nj < j);
            const int npos = ni * x_size + nj;
            if (behind && in_range(ni, nj) && returned[npos] == 0) {
                returned[npos] = 1;
                i = ni;
                j = nj;
                // Skips the ++j below, so the new point itself is examined next and the scan runs
                // on from there over pixels already seen. The returned map limits these jumps to
                // one per pixel, which makes the loop end.
                continue;
            }
        }
        ++j;
    }
}

// Writes 1 at edge points and leaves other pixels alone, so the caller clears the picture first if
// it wants a pure map.
void SusanDrawEdges(unsigned char* in, const unsigned char* mid, int x_size, int y_size)
{
    const std::size_t n = static_cast<std::size_t>(x_size) * y_size;
    for (std::size_t p = 0; p < n; ++p) {
        if (mid[p] < 8) {
            in[p] = 1;
        }
    }
}

// Measures the response of each pixel first, then keeps the strongest within a 7x7 window. r must
// come in zeroed, because only candidates are written. On success the list always has
// kSusanMaxCorners entries, of which those before the end mark count; on failure it has no end
// mark.
bool SusanCorners(const unsigned char* in, std::int32_t* r, const BrightnessTable& bp, int max_no,
                  std::vector<SusanCorner>& corners, int x_size, int y_size, std::string* error)
{
    const std::size_t size = static_cast<std::size_t>(x_size) * y_size;
    std::vector<std::int32_t> cgx(size, 0);
    std::vector<std::int32_t> cgy(size, 0);
    corners.assign(kSusanMaxCorners, SusanCorner{});

    for (int i = 5; i < y_size - 5; ++i) {
        for (int j = 5; j < x_size - 5; ++j) {
            const int pos = i * x_size + j;
            const unsigned char* p = in + pos;
            const unsigned char* cp = bp.data() + 256 + *p;
            int n = 100;
            // Row by row from the top, each row from the left; given up once it is no corner.
            for (int dr = -3; dr <= 3 && n < max_no; ++dr) {
                const int half = kCornerHalfWidth[dr + 3];
                const unsigned char* q = p + dr * x_size;
                for (int dc = -half; dc <= half; ++dc) {
                    if (dr != 0 || dc != 0) {
                        n += Similar(cp, q[dc]);
                        if (n >= max_no) {
                            break;
                        }
                    }
                }
            }
            // The sum can only grow, so the early exits above lose nothing: a pixel that got to
            // max_no can no longer be a corner.
            if (n >= max_no) {
                continue;
            }
            int x = 0;
            int y = 0;
            for (int dr = -3; dr <= 3; ++dr) {
                const int half = kCornerHalfWidth[dr + 3];
                const unsigned char* q = p + dr * x_size;
                for (int dc = -half; dc <= half; ++dc) {
                    const int c = Similar(cp, q[dc]);
                    x += c * dc;
                    y += c * dr;
                }
            }
            // x and y are again n times the centroid, so this requires a distance above about 0.71
            // pixels. With n 1000 the limit is 500000: x = y = 500 just fails, while 600 and 500
            // give 610000 and pass.
            if (x * x + y * y <= (n * n) / 2) {
                continue;
            }
            // The USAN must reach out along its centroid's direction.
            int along = 0;
            if (std::abs(y) > std::abs(x)) {
                const int sy = y > 0 ? 1 : -1;
                // Walks three pixels along the longer axis and rounds the other coordinate. With x
                // 300 and y -600 the column offsets are 0.5, 1 and 1.5, rounded to 1, 1 and 2, on
                // the three rows above. Dividing by the larger component avoids a zero divisor.
                for (int s = 1; s <= 3; ++s) {
                    const int dc =
                        static_cast<int>(std::round(static_cast<double>(s * x) / std::abs(y)));
                    along += Similar(cp, p[s * sy * x_size + dc]);
                }
            } else {
                const int sx = x > 0 ? 1 : -1;
                for (int s = 1; s <= 3; ++s) {
                    const int dr =
                        static_cast<int>(std::round(static_cast<double>(s * y) / std::abs(x)));
                    along += Similar(cp, p[dr * x_size + s * sx]);
                }
            }
            if (along > kCornerDirectionSimilarity) {
                r[pos] = max_no - n;
                // n is at least 100, so the division is defined. It cuts towards zero: x -700 with
                // n 1000 gives -35.
                cgx[pos] = kCornerGradientScale * x / n;
                cgy[pos] = kCornerGradientScale * y / n;
            }
        }
    }

    int count = 0;
    // The margin of 5 keeps the 7x7 window inside the image, and the entries of r outside the
    // candidate area are 0, so they cannot suppress a corner.
    for (int i = 5; i < y_size - 5; ++i) {
        for (int j = 5; j < x_size - 5; ++j) {
            const int pos = i * x_size + j;
            const int v = r[pos];
            if (v <= 0) {
                continue;
            }
            bool survives = true;
            for (int dr = -3; dr <= 3 && survives; ++dr) {
                for (int dc = -3; dc <= 3; ++dc) {
                    const int other = r[pos + dr * x_size + dc];
                    const bool before = dr < 0 || (dr == 0 && dc < 0);
                    const bool after = dr > 0 || (dr == 0 && dc > 0);
                    // Strict towards earlier pixels and lenient towards later ones: of two equal
                    // responses in one window the first in row order survives, not both and not
                    // neither.
                    if ((before && v <= other) || (after && v < other)) {
                        survives = false;
                        break;
                    }
                }
            }
            if (!survives) {
                continue;
            }
            // The last slot is reserved for the end mark, so one corner more than kSusanMaxCorners
            // - 1 fails the whole call.
            if (count == kSusanMaxCorners - 1) {
                Fail(stderr, "Too many corners.\n", error);
                return false;
            }
            corners[count] = SusanCorner{j, i, 0, cgx[pos], cgy[pos], in[pos]};
            ++count;
        }
    }
    corners[count].info = kCornerEnd;
    return true;
}

// Relies on the end mark to stop; the entries behind it are mere fillers and must not be drawn.
void SusanDrawCorners(unsigned char* in, const std::vector<SusanCorner>& corners, int x_size)
{
    for (const SusanCorner& c : corners) {
        if (c.info == kCornerEnd) {
            break;
        }
        in[c.y * x_size + c.x] = 1;
    }
}

// Type 0 smooths, 1 maps edges, 2 maps corners, and another type leaves the picture as it is.
// Returns the pixel count, or -1 on failure; the raster is then unchanged, because the work
// happens in a copy. The edge and corner maps hold 1 at a find and 0 elsewhere.
int SusanFilter(Raster<unsigned char>& image, int type, float dt, int bt, std::string* error)
{
    // If either side is not positive both sizes become 0, so no row is touched. Smoothing then
    // fails the size test below, while the other types return 0.
    const int y_size = image.rows > 0 && image.cols > 0 ? image.rows : 0;
    const int x_size = y_size > 0 ? image.cols : 0;
    const std::size_t size = static_cast<std::size_t>(x_size) * y_size;
    std::vector<unsigned char> work(size);
    for (int i = 0; i < y_size; ++i) {
        std::memcpy(work.data() + static_cast<std::size_t>(i) * x_size, image[i], x_size);
    }

    switch (type) {
    case 0: {
        if (dt > kMaxDistanceThreshold) {
            Fail(stdout,
                 Format("Distance_thresh (%f) too big for integer arithmetic.\n", dt) +
                     "Either reduce it to <=15 or recompile with variable \"total\"\n"
                     "as a float: see top \"defines\" section.\n",
                 error);
            return -1;
        }
        if (x_size < 2 * kSmoothMaskSize + 1 || y_size < 2 * kSmoothMaskSize + 1) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "Mask size (1.5*distance_thresh+1=%d) too big for image (%dx%d).\n",
                          kSmoothMaskSize, image.cols, image.rows);
            Fail(stdout, text, error);
            return -1;
        }
        SusanSmooth(work.data(), x_size, y_size, SusanBrightnessTable(bt, 2));
        break;
    }
    case 1: {
        const BrightnessTable bp = SusanBrightnessTable(bt, 6);
        std::vector<std::int32_t> r(size, 0);
        std::vector<unsigned char> mid(size, kSusanNoEdge);
        SusanEdges(work.data(), r.data(), mid.data(), bp, kEdgeGeometricArgument, x_size, y_size);
        SusanThin(r.data(), mid.data(), x_size, y_size);
        // Cleared only now, because SusanEdges reads the picture from the same buffer.
        std::fill(work.begin(), work.end(), 0);
        SusanDrawEdges(work.data(), mid.data(), x_size, y_size);
        break;
    }
    case 2: {
        const BrightnessTable bp = SusanBrightnessTable(bt, 6);
        std::vector<std::int32_t> r(size, 0);
        std::vector<SusanCorner> corners;
        if (!SusanCorners(work.data(), r.data(), bp, kCornerMaxUsan, corners, x_size, y_size,
                          error)) {
            return -1;
        }
        // The list already carries each corner's position and brightness, so the picture can be
        // wiped before drawing.
        std::fill(work.begin(), work.end(), 0);
        SusanDrawCorners(work.data(), corners, x_size);
        break;
    }
    default:
        break;
    }

    for (int i = 0; i < y_size; ++i) {
        std::memcpy(image[i], work.data() + static_cast<std::size_t>(i) * x_size, x_size);
    }
    return static_cast<int>(size);
}
