/*
 * Splits an image into colour classes by mean shift in L*u*v* space, either over the whole image
 * or with one class per rectangle from the caller. Segment drives it all: the search finds one
 * mode at a time and labels its pixels in m_class_map, later passes drop small classes, recompute
 * the modes and, for options 1 and 2, absorb small regions, and WriteOutput turns the labels into
 * pixels. The steps share m_class_map, the modes and the list of pixels still unclassed, so their
 * order matters. Labels 0 to m_class_count - 1 are classes; once the search is over, m_class_count
 * itself stands for no class.
 */
#include "cues/mcmcMeanShift.h"

#include "platform/TextSink.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

// Marks a pixel without a class while the search runs. It lies above every class label, so the
// search need not know yet how many classes there will be.
constexpr unsigned char kUnassigned = 255;
constexpr int kLuvMask = 8 | 16 | 32;
constexpr int kMaxFailures = 10;
constexpr int kShiftIterations = 10;
constexpr double kConvergedMoveSq = 0.1;
// Absorption limits in ascending order. Regions are listed afresh for each limit, so a speck that
// grew by taking in a neighbour is judged by its new size; regions of 8 or more pixels are never
// absorbed.
constexpr int kSmallRegionSizes[] = {2, 4, 6, 8};

// Per option 0, 1, 2.
constexpr double kFirstRadiusFactor[] = {2.0, 3.0, 4.0};
// A pixel joins the basin when more than this many of its neighbours are in it, so options 0, 1
// and 2 ask for at least 3, 2 and 1 neighbours.
constexpr int kGrowThreshold[] = {2, 1, 0};
constexpr int kEliminationSize[] = {10, 20, -1};  // -1: the minimum class size
constexpr double kMinClassFloor[] = {50.0, 100.0, 350.0};
constexpr double kMinClassRootDivisor[] = {4.0, 2.0, 1.0};

// Radii for the rectangle mode, tried from wide to narrow: the wide window moves the mode across
// the colour cloud, the narrower ones then settle it.
constexpr double kRectangleRadiusFactor[] = {8.0, 6.0, 4.0};
constexpr double kFinalRadiusFactor = 1.26;

// No two L*u*v* colours of the RGB cube lie this far apart; once the absorption radius
// passes it, a further round cannot take a neighbour the last one refused.
constexpr double kBeyondAnyLuvDistance = 1000.0;

// With r2 equal to r * r the box test does not alter the verdict, it only spares most colours the
// squared distance. Both tests are strict, so a radius of 0 accepts nothing, not even an equal
// colour.
bool InBoxAndSphere(double dL, double du, double dv, double r, double r2)
{
    return std::fabs(dL) < r && std::fabs(du) < r && std::fabs(dv) < r &&
           dL * dL + du * du + dv * dv < r2;
}

// The mean-shift window: cheap partial sums reject most colours before the squared distance.
bool InShiftWindow(double dL, double du, double dv, double r, double r2)
{
    const double a = std::fabs(dL);
    if (a >= r) {
        return false;
    }
    // Inside a circle of radius r, two absolute differences add up to at most r times the square
    // root of 2; the next test uses the square root of 3 for three of them. With r = 10,
    // differences of 8 and 7 sum to 15, above 14.142, and are rejected without a multiplication of
    // the differences.
    const double b = a + std::fabs(du);
    if (b >= 1.4142 * r) {
        return false;
    }
    if (b + std::fabs(dv) >= 1.7321 * r) {
        return false;
    }
    return dL * dL + du * du + dv * dv < r2;
}

template <class T>
void Release(std::vector<T>& v)
{
    // Swapping with an empty temporary gives the memory back; clear() alone would keep the
    // capacity for as long as the object lives.
    std::vector<T>().swap(v);
}

}  // namespace

mcmcMeanShift::mcmcMeanShift() = default;

mcmcMeanShift::~mcmcMeanShift() = default;

// With n_rect = 0 the whole image is searched, otherwise class k comes from rectangle k. The
// arguments and plane sizes are checked before any member is changed, so a false return leaves the
// object as it was. The mask must hold at least one of the bits in kLuvMask.
bool mcmcMeanShift::Segment(const Rectangle* rectangles, int n_rect, int mask, unsigned seed,
                            int /*reserved*/, int option)
{
    if (n_rect < 0 || n_rect > kMaxClasses || (n_rect > 0 && rectangles == nullptr)) {
        return false;
    }
    if ((mask & kLuvMask) == 0 || option < 0 || option > 2) {
        return false;
    }
    const bool sized = rows >= 0 && cols >= 0 && pixel_count == rows * cols;
    if (!sized || R.rows * R.cols != pixel_count || G.rows * G.cols != pixel_count ||
        B.rows * B.cols != pixel_count) {
        return false;
    }

    m_option = option;
    m_channels = 3;
    m_failures = 0;
    m_random.Seed(seed);
    tessel::WriteText(tessel::TextStream::Error, ":");

    InitSegmentation(n_rect);
    if (m_automatic) {
        // The whole-image search gets kMaxClasses copies of the same rectangle, so the length of
        // this list is what caps the number of classes.
        SearchClasses(std::vector<Rectangle>(kMaxClasses, Rectangle{0, 0, cols, rows}), mask);
        // The later passes use labels as array indices. 255 would run past the remap table of
        // EliminateSmallClasses, so pixels without a class move to the first free label,
        // m_class_count.
        for (unsigned char& c : m_class_map) {
            if (c == kUnassigned) {
                c = static_cast<unsigned char>(m_class_count);
            }
        }
        BuildRegionList();
        const int elimination = kEliminationSize[m_option];
        EliminateSmallClasses(elimination < 0 ? m_min_class_size : elimination);
        tessel::WriteText(tessel::TextStream::Error, ":");

        // The modes move here, so the RGB values stored when each class was accepted are out of
        // date until ModesToRgb runs again.
        RefineModes(true);
        ModesToRgb(mask);
        if (m_option >= 1) {
            for (int size : kSmallRegionSizes) {
                // AbsorbRegion changes labels but not the region list, so within one pass the
                // regions stay disjoint and as they were listed. Only this rebuild sees what was
                // merged before.
                BuildRegionList();
                const int regions = static_cast<int>(m_region_size.size());
                for (int r = 0; r < regions; ++r) {
                    if (m_region_size[r] < size) {
                        AbsorbRegion(r);
                    }
                }
            }
        }
    } else {
        SearchClasses(std::vector<Rectangle>(rectangles, rectangles + n_rect), mask);
        RefineModes(false);
        ModesToRgb(mask);
    }

    WriteOutput();

    Release(m_active_colors);
    Release(m_color_weights);
    Release(m_active_pixels);
    Release(m_color_flags);
    Release(m_rect_values);
    Release(m_class_map);
    Release(m_pixel_flags);
    Release(m_basin);
    Release(m_window_pixels);
    Release(m_visited);
    Release(m_region_pixels);
    Release(m_region_start);
    Release(m_region_size);
    Release(m_region_class);
    // These pointers lead into m_rect_values, which was just released, or into the L, u and v
    // planes; either way they must not outlive the call.
    m_rect_L = m_rect_u = m_rect_v = nullptr;
    FreeColorIndex();

    tessel::WriteTextF(tessel::TextStream::Error, "\nOriginal Colors: %d\nSegment. Colors: %d\n",
                       num_colors, m_class_count);
    return true;
}

// Fills the class slots in order, one search per slot, retrying a slot until it succeeds or the
// failures run out. A whole-image class needs a basin of at least m_min_class_size pixels; a
// rectangle's class needs only a mode that differs from the earlier ones.
void mcmcMeanShift::SearchClasses(const std::vector<Rectangle>& search, int mask)
{
    int k = 0;
    bool searching = true;
    while (searching && k < static_cast<int>(search.size())) {
        LoadRectangle(search[k]);
        for (;;) {
            // After the first failure a search looks at a single sample, so it no longer compares
            // candidates and takes the first one that has any colour near it.
            if (m_automatic && m_failures > 0) {
                m_samples_per_search = 1;
            }
            bool accepted = false;
            bool skipped = false;
            LuvPoint mode;
            if (FindSeed(mode)) {
                SeekMode(mode);
                if (m_automatic) {
                    GrowBasin();
                }
                m_modes[k] = mode;
                tessel::WriteTextF(tessel::TextStream::Output, "my_contor = %d contor_trials = %d",
                                   static_cast<int>(m_basin.size()), m_failures);
                if (!m_automatic) {
                    // A duplicate still uses up its slot, which keeps class numbers in step with
                    // the rectangle numbers. Its mode stays in m_modes, but no pixels are labelled
                    // for it here.
                    skipped = IsDuplicateMode(k);
                    accepted = !skipped;
                } else if (static_cast<int>(m_basin.size()) >= m_min_class_size) {
                    // Must come before AcceptClass: pruning recognises the basin by m_pixel_flags,
                    // and AcceptClass clears those flags.
                    PruneActive();
                    accepted = true;
                }
            }
            if (accepted) {
                AcceptClass(k, mask);
                ++k;
                break;
            }
            // The rejected basin must be unflagged, or its pixels would count as neighbours when
            // the next basin grows.
            ClearBasin();
            if (skipped) {
                ++k;
                break;
            }
            // Failures count over the whole call: the eleventh ends the search.
            if (m_failures++ >= kMaxFailures) {
                searching = false;
                break;
            }
        }
    }
    m_class_count = k;
}

void mcmcMeanShift::ModesToRgb(int mask)
{
    for (int j = 0; j < m_class_count; ++j) {
        const double luv[3] = {m_modes[j].L, m_modes[j].u, m_modes[j].v};
        LuvToRgbPixel(luv, m_mode_rgb[j].data(), mask);
    }
}

// Sets up the state the search starts from. The whole-image mode keeps lists of active pixels and
// active colours that shrink with each class; the rectangle mode works on the rectangle's own
// pixels, tries three radii and always runs as option 2.
void mcmcMeanShift::InitSegmentation(int n_rect)
{
    UpdateLuv();
    SetNeighbourOffsets(m_image_offsets, cols);
    m_class_map.assign(pixel_count, kUnassigned);
    m_pixel_flags.assign(pixel_count, 0);
    m_basin.clear();

    m_automatic = n_rect == 0;
    if (m_automatic) {
        m_active_pixels.resize(pixel_count);
        for (int p = 0; p < pixel_count; ++p) {
            m_active_pixels[p] = p;
        }
        m_active_colors.resize(num_colors);
        m_color_weights.resize(num_colors);
        for (int c = 0; c < num_colors; ++c) {
            m_active_colors[c] = c;
            m_color_weights[c] = color_count[c];
        }
        m_color_flags.assign(num_colors, 0);
        m_radius_count = 1;
    } else {
        m_active_pixels.clear();
        m_radius_count = 3;
        m_option = 2;
    }
    // Has to be last, since the radii depend on m_automatic, m_option and m_radius_count, all
    // settled above.
    ComputeRadii();
}

void mcmcMeanShift::SetNeighbourOffsets(int* table, int width)
{
    // Linear offsets with no row-end test: a pixel at the end of a row touches the start of
    // the neighbouring rows. The class colours depend on it, so stored segmentations and
    // cluster caches stay reproducible only while it stays.
    const int offsets[8] = {-width - 1, -width, -width + 1, 1, width + 1, width, width - 1, -1};
    std::copy(offsets, offsets + 8, table);
}

// Sum of the variances of L, u and v over all pixels, computed from the colour table: each colour
// counts as often as it occurs, which saves a pass over the pixels.
double mcmcMeanShift::WeightedCovarianceTrace() const
{
    const long long n = pixel_count;
    if (n < 2) {
        // One pixel has no spread; N - 1 = 0 would make every radius NaN.
        return 0.0;
    }
    // 64-bit sums, because 30 million pixels with a value of 100 already add up to 3 billion, more
    // than a 32-bit int holds.
    long long sum[3] = {0, 0, 0};
    for (int c = 0; c < num_colors; ++c) {
        const long long w = color_count[c];
        sum[0] += w * color_L[c];
        sum[1] += w * color_u[c];
        sum[2] += w * color_v[c];
    }
    // Integer division drops the fraction towards zero, so the spread is measured around a
    // whole-number colour close to the true mean. Radii, and with them the classes, depend on this
    // rounding.
    const long long mean[3] = {sum[0] / n, sum[1] / n, sum[2] / n};
    double trace = 0.0;
    for (int c = 0; c < num_colors; ++c) {
        const double w = color_count[c];
        const double d[3] = {static_cast<double>(color_L[c] - mean[0]),
                             static_cast<double>(color_u[c] - mean[1]),
                             static_cast<double>(color_v[c] - mean[2])};
        trace += w * d[0] * d[0] + w * d[1] * d[1] + w * d[2] * d[2];
    }
    return trace / static_cast<double>(n - 1);
}

// All radii scale with the colour spread of the image. A trace of 400 gives a = 2: option 1 then
// searches with radius 6 and has a final radius of 7.56, while the rectangle mode uses 16, 12 and
// 8 with a final radius of 10.08.
void mcmcMeanShift::ComputeRadii()
{
    const double a = std::sqrt(0.01 * WeightedCovarianceTrace());
    if (m_automatic) {
        m_radius[0] = a * kFirstRadiusFactor[m_option];
    } else {
        for (int d = 0; d < 3; ++d) {
            m_radius[d] = a * kRectangleRadiusFactor[d];
        }
    }
    m_radius_sq0 = m_radius[0] * m_radius[0];
    m_final_radius = m_radius[m_radius_count - 1] * kFinalRadiusFactor;
    tessel::WriteTextF(tessel::TextStream::Output, "\n %.2f %.2f ", m_radius[0], m_final_radius);

    // The minimum grows with the side length of the image. At 640 x 480 the root is about 554,
    // which gives 138, 277 and 554 pixels for options 0, 1 and 2; for small images the floor takes
    // over.
    const double root = std::sqrt(static_cast<double>(pixel_count));
    m_min_class_size =
        static_cast<int>(std::max(kMinClassFloor[m_option], root / kMinClassRootDivisor[m_option]));
    tessel::WriteText(tessel::TextStream::Error, ":");
}

// Points m_rect_L, m_rect_u and m_rect_v at the values to search: the image planes themselves, or
// a packed copy of the rectangle. In the second case pixel indices count within the rectangle, and
// AcceptClass converts them back.
void mcmcMeanShift::LoadRectangle(const Rectangle& rect)
{
    if (m_automatic) {
        m_rect_L = L.data;
        m_rect_u = u.data;
        m_rect_v = v.data;
        m_rect_x = 0;
        m_rect_y = 0;
        m_rect_width = cols;
        m_rect_height = rows;
        m_rect_count = pixel_count;
    } else {
        // Rectangles come from the caller: keep only their part inside the image.
        const long long x0 = std::clamp<long long>(rect.x, 0, cols);
        const long long y0 = std::clamp<long long>(rect.y, 0, rows);
        // The sum is formed in 64 bits so that a huge width cannot overflow, and x0 as the lower
        // bound turns a negative width into an empty rectangle. For x = -5, width 20 and 100
        // columns, columns 0 to 14 remain.
        const long long x1 =
            std::clamp<long long>(static_cast<long long>(rect.x) + rect.width, x0, cols);
        const long long y1 =
            std::clamp<long long>(static_cast<long long>(rect.y) + rect.height, y0, rows);
        m_rect_x = static_cast<int>(x0);
        m_rect_y = static_cast<int>(y0);
        m_rect_width = static_cast<int>(x1 - x0);
        m_rect_height = static_cast<int>(y1 - y0);
        m_rect_count = m_rect_width * m_rect_height;
        // One buffer holds the three planes one after another. Resizing may move it, so the
        // pointers are set again on every load.
        m_rect_values.resize(3 * static_cast<std::size_t>(m_rect_count));
        std::int32_t* out_L = m_rect_values.data();
        std::int32_t* out_u = out_L + m_rect_count;
        std::int32_t* out_v = out_u + m_rect_count;
        int i = 0;
        for (int r = m_rect_y; r < m_rect_y + m_rect_height; ++r) {
            for (int c = m_rect_x; c < m_rect_x + m_rect_width; ++c, ++i) {
                const int p = r * cols + c;
                out_L[i] = L.data[p];
                out_u[i] = u.data[p];
                out_v[i] = v.data[p];
            }
        }
        m_rect_L = out_L;
        m_rect_u = out_u;
        m_rect_v = out_v;
    }
    // Neighbour steps follow the width of the searched block, not that of the image, because
    // sample positions are indices into that block.
    SetNeighbourOffsets(m_rect_offsets, m_rect_width);
    tessel::WriteText(tessel::TextStream::Error, ":");
}

// Draws a random pixel and averages it with its neighbours, so that a single noisy pixel is less
// likely to steer the search. Needs a non-empty pool, which FindSeed checks first.
mcmcMeanShift::LuvPoint mcmcMeanShift::SamplePoint()
{
    const int n = m_automatic ? static_cast<int>(m_active_pixels.size()) : m_rect_count;
    const long long r = m_random.Next();
    // The product is 64 bits wide. A draw equal to kMax would give index n, one past the end,
    // hence the clamp below.
    int index = static_cast<int>(r * n / tessel::RunTimeRandom::kMax);
    if (index >= n) {
        index = n - 1;
    }
    const int p = m_automatic ? m_active_pixels[index] : index;

    long long sum[3] = {m_rect_L[p], m_rect_u[p], m_rect_v[p]};
    long long count = 1;
    // Neighbours are bounded by the pool size n, not by the image: once classes have taken
    // pixels, neighbours at image indices n and beyond are left out of the sample.
    for (int offset : m_rect_offsets) {
        const int q = p + offset;
        if (q < 0 || q >= n) {
            continue;
        }
        if (m_automatic && m_class_map[q] != kUnassigned) {
            break;
        }
        sum[0] += m_rect_L[q];
        sum[1] += m_rect_u[q];
        sum[2] += m_rect_v[q];
        ++count;
    }
    // The candidate stays on the integer grid of the L*u*v* planes.
    LuvPoint point;
    // The division truncates towards zero: a sum of 17 over 9 pixels gives 1, and a sum of -17
    // gives -1.
    point.L = static_cast<double>(sum[0] / count);
    point.u = static_cast<double>(sum[1] / count);
    point.v = static_cast<double>(sum[2] / count);
    return point;
}

// Picks the sample with the most pixels inside the first radius, a start that is already in a
// dense part of the colour space. Returns false, with seed untouched, when the pool is empty or no
// sample has a pixel near it.
bool mcmcMeanShift::FindSeed(LuvPoint& seed)
{
    const int pool = m_automatic ? static_cast<int>(m_active_pixels.size()) : m_rect_count;
    if (pool <= 0) {
        return false;
    }
    const double r = m_radius[0];
    long long best = 0;
    for (int s = 0; s < m_samples_per_search; ++s) {
        const LuvPoint candidate = SamplePoint();
        long long weight = 0;
        if (m_automatic) {
            for (int c : m_active_colors) {
                if (InBoxAndSphere(color_L[c] - candidate.L, color_u[c] - candidate.u,
                                   color_v[c] - candidate.v, r, m_radius_sq0)) {
                    weight += m_color_weights[c];
                }
            }
        } else {
            for (int i = 0; i < m_rect_count; ++i) {
                if (InBoxAndSphere(m_rect_L[i] - candidate.L, m_rect_u[i] - candidate.u,
                                   m_rect_v[i] - candidate.v, r, m_radius_sq0)) {
                    ++weight;
                }
            }
        }
        // The comparison is strict, so the earlier of two equally good samples wins and a sample
        // with no support is never chosen.
        if (weight > best) {
            best = weight;
            seed = candidate;
        }
    }
    return best > 0;
}

void mcmcMeanShift::SetRadius(int index)
{
    m_R = m_radius[index];
    m_R2 = m_R * m_R;
}

// Does one mean-shift step over distinct colours, weighted by how many active pixels have each. It
// also flags the colours in the window, which SeekMode later uses to collect the pixels. Returns
// false on an empty window, where the mean would divide by zero.
bool mcmcMeanShift::ColourWindowMean(const LuvPoint& centre, LuvPoint& mean)
{
    long long weight = 0;
    long long sum[3] = {0, 0, 0};
    for (int c : m_active_colors) {
        const bool inside = InShiftWindow(color_L[c] - centre.L, color_u[c] - centre.u,
                                          color_v[c] - centre.v, m_R, m_R2);
        m_color_flags[c] = inside ? 1 : 0;
        if (inside) {
            const long long w = m_color_weights[c];
            weight += w;
            sum[0] += w * color_L[c];
            sum[1] += w * color_u[c];
            sum[2] += w * color_v[c];
        }
    }
    if (weight == 0) {
        return false;
    }
    mean.L = static_cast<double>(sum[0]) / static_cast<double>(weight);
    mean.u = static_cast<double>(sum[1]) / static_cast<double>(weight);
    mean.v = static_cast<double>(sum[2]) / static_cast<double>(weight);
    return true;
}

// The rectangle counterpart of ColourWindowMean: it goes over pixels instead of colours and
// remembers their indices, which become the basin.
bool mcmcMeanShift::PixelsInWindow(const LuvPoint& centre, LuvPoint& mean)
{
    m_window_pixels.clear();
    long long sum[3] = {0, 0, 0};
    for (int i = 0; i < m_rect_count; ++i) {
        if (InShiftWindow(m_rect_L[i] - centre.L, m_rect_u[i] - centre.u, m_rect_v[i] - centre.v,
                          m_R, m_R2)) {
            m_window_pixels.push_back(i);
            sum[0] += m_rect_L[i];
            sum[1] += m_rect_u[i];
            sum[2] += m_rect_v[i];
        }
    }
    if (m_window_pixels.empty()) {
        return false;
    }
    const double count = static_cast<double>(m_window_pixels.size());
    mean.L = static_cast<double>(sum[0]) / count;
    mean.u = static_cast<double>(sum[1]) / count;
    mean.v = static_cast<double>(sum[2]) / count;
    return true;
}

// Moves the mode to the mean of its window until a step is shorter than about 0.32, the root of
// kConvergedMoveSq, with at most kShiftIterations steps per radius. Each radius starts from where
// the last one ended, and only the outcome at the last radius decides convergence.
void mcmcMeanShift::SeekMode(LuvPoint& mode)
{
    m_basin.clear();
    bool converged = false;
    for (int d = 0; d < m_radius_count; ++d) {
        SetRadius(d);
        converged = false;
        for (int it = 0; it < kShiftIterations; ++it) {
            LuvPoint mean;
            const bool any =
                m_automatic ? ColourWindowMean(mode, mean) : PixelsInWindow(mode, mean);
            if (!any) {
                break;
            }
            const double dL = mean.L - mode.L;
            const double du = mean.u - mode.u;
            const double dv = mean.v - mode.v;
            // On convergence the mode is not moved again, so the flags or pixel list just made
            // describe exactly the window around the mode that is returned.
            if (dL * dL + du * du + dv * dv < kConvergedMoveSq) {
                converged = true;
                break;
            }
            mode = mean;
        }
    }
    // The rectangle mode takes the last window as its basin whether or not the steps converged.
    if (!m_automatic) {
        m_basin = m_window_pixels;
        return;
    }
    // The basin stays empty here, which falls short of the minimum class size, so SearchClasses
    // counts a failure.
    if (!converged) {
        return;
    }
    // Colour flags are refreshed only for active colours. That is enough, since every active pixel
    // has an active colour, a rule PruneActive restores after each class.
    for (int p : m_active_pixels) {
        if (m_color_flags[pixel_color[p]] != 0) {
            m_pixel_flags[p] = 1;
            m_basin.push_back(p);
        }
    }
}

// Adds pixels next to the basin whatever their colour, which closes small gaps and ragged edges
// before the basin's size is judged.
void mcmcMeanShift::GrowBasin()
{
    if (m_basin.empty()) {
        return;
    }
    const int threshold = kGrowThreshold[m_option];
    const std::size_t basin_end = m_basin.size();
    const int n = pixel_count;
    // With 5 columns and 4 rows the inner indices are 6 to 13; their neighbours reach from 0 to
    // 19, exactly the image, so they need no bounds test.
    const int inner_begin = cols + 1;
    const int inner_end = n - cols - 1;
    for (int p : m_active_pixels) {
        if (m_pixel_flags[p] != 0) {
            continue;
        }
        // Off the first and last rows every neighbour offset stays inside the image.
        const bool inner = p >= inner_begin && p < inner_end;
        int count = 0;
        for (int offset : m_image_offsets) {
            const int q = p + offset;
            if ((inner || (q >= 0 && q < n)) && m_pixel_flags[q] != 0 &&
                m_class_map[q] == kUnassigned) {
                ++count;
            }
        }
        if (count > threshold) {
            m_basin.push_back(p);
        }
    }
    // Joiners are flagged only after the pass so that growth is one ring, not a flood.
    for (std::size_t i = basin_end; i < m_basin.size(); ++i) {
        m_pixel_flags[m_basin[i]] = 1;
    }
}

// Mode k must already be stored in m_modes. Two modes less than 1 apart in L*u*v* count as the
// same.
bool mcmcMeanShift::IsDuplicateMode(int k) const
{
    for (int i = 0; i < k; ++i) {
        const double dL = m_modes[i].L - m_modes[k].L;
        const double du = m_modes[i].u - m_modes[k].u;
        const double dv = m_modes[i].v - m_modes[k].v;
        if (dL * dL + du * du + dv * dv < 1.0) {
            return true;
        }
    }
    return false;
}

// Takes the flagged basin out of the active pixels, keeping their order. The weights are then
// recounted from the pixels that remain, because growth can take some pixels of a colour and leave
// others.
void mcmcMeanShift::PruneActive()
{
    std::size_t kept = 0;
    for (int p : m_active_pixels) {
        if (m_pixel_flags[p] == 0) {
            m_active_pixels[kept++] = p;
        }
    }
    m_active_pixels.resize(kept);

    std::fill(m_color_weights.begin(), m_color_weights.end(), 0);
    for (int p : m_active_pixels) {
        ++m_color_weights[pixel_color[p]];
    }
    m_active_colors.clear();
    for (int c = 0; c < num_colors; ++c) {
        if (m_color_weights[c] > 0) {
            m_active_colors.push_back(c);
        }
    }
}

void mcmcMeanShift::AcceptClass(int k, int mask)
{
    const double luv[3] = {m_modes[k].L, m_modes[k].u, m_modes[k].v};
    LuvToRgbPixel(luv, m_mode_rgb[k].data(), mask);
    const unsigned char label = static_cast<unsigned char>(k);
    for (int b : m_basin) {
        if (m_automatic) {
            m_class_map[b] = label;
        } else {
            // Converts an index in the rectangle to one in the image. For a rectangle at x = 10, y
            // = 5 with width 4 in an image of 100 columns, index 6 is row 6, column 12, so pixel
            // 612.
            const int p = (m_rect_y + b / m_rect_width) * cols + m_rect_x + b % m_rect_width;
            m_class_map[p] = label;
        }
    }
    ClearBasin();
}

void mcmcMeanShift::ClearBasin()
{
    if (m_automatic) {
        for (int b : m_basin) {
            m_pixel_flags[b] = 0;
        }
    }
    m_basin.clear();
}

// Splits the class map into connected regions of one class. Region r occupies m_region_size[r]
// consecutive entries of m_region_pixels from m_region_start[r]. Labels must already be compact,
// as they index m_largest_region.
void mcmcMeanShift::BuildRegionList()
{
    // Each pixel's class until it is listed, then kListed, so that one test tells a pixel to
    // take. kListed is neither a class nor kUnassigned: a pixel still unassigned is listed
    // with its own kind, as a class would be.
    constexpr unsigned char kListed = kUnassigned - 1;
    static_assert(kListed > mcmcMeanShift::kMaxClasses);
    m_visited.assign(m_class_map.begin(), m_class_map.end());
    m_region_pixels.resize(pixel_count);
    m_region_start.clear();
    m_region_size.clear();
    m_region_class.clear();
    // A class without any pixel keeps 0 here and is therefore dropped by EliminateSmallClasses.
    m_largest_region.fill(0);

    // Breadth-first fill that uses the region's own pixel list as its queue: each pixel is
    // marked when listed, so the list never exceeds the image and no recursion is needed.
    // The fill works on locals: its byte stores could otherwise alias every member it reads.
    const int n = pixel_count;
    const int inner_begin = cols + 1;
    const int inner_end = n - cols - 1;
    int offsets[8];
    std::copy(std::begin(m_image_offsets), std::end(m_image_offsets), offsets);
    unsigned char* const listed = m_visited.data();
    std::int32_t* const pixels = m_region_pixels.data();
    int end = 0;
    for (int seed = 0; seed < n; ++seed) {
        if (listed[seed] == kListed) {
            continue;
        }
        const unsigned char c = m_class_map[seed];
        const int start = end;
        listed[seed] = kListed;
        pixels[end++] = seed;
        for (int i = start; i < end; ++i) {
            const int p = pixels[i];
            // Off the first and last rows every neighbour offset stays inside the image.
            const bool inner = p >= inner_begin && p < inner_end;
            for (const int offset : offsets) {
                const int q = p + offset;
                if ((inner || (q >= 0 && q < n)) && listed[q] == c) {
                    listed[q] = kListed;
                    pixels[end++] = q;
                }
            }
        }
        const int size = end - start;
        m_region_start.push_back(start);
        m_region_size.push_back(size);
        m_region_class.push_back(c);
        m_largest_region[c] = std::max(m_largest_region[c], size);
    }
}

// Keeps a class only if its largest connected region has min_size pixels, so one scattered over
// many specks goes even when its total is large. Needs a fresh BuildRegionList.
void mcmcMeanShift::EliminateSmallClasses(int min_size)
{
    const int n = m_class_count;
    std::array<int, kMaxClasses + 1> remap{};
    int survivors = 0;
    for (int j = 0; j < n; ++j) {
        if (m_largest_region[j] >= min_size) {
            remap[j] = survivors;
            // Moving modes down in place is possible because survivors never exceeds j, so no mode
            // is overwritten before it has been read.
            m_modes[survivors] = m_modes[j];
            m_mode_rgb[survivors] = m_mode_rgb[j];
            ++survivors;
        } else {
            remap[j] = -1;
        }
    }
    // Dropped classes can be mapped only now that the number of survivors is known. Of four
    // classes with class 1 dropped, labels 0 to 4 become 0, 3, 1, 2 and 3, where 3 now means no
    // class.
    for (int j = 0; j < n; ++j) {
        if (remap[j] < 0) {
            remap[j] = survivors;
        }
    }
    remap[n] = survivors;
    for (unsigned char& c : m_class_map) {
        c = static_cast<unsigned char>(remap[c]);
    }
    m_class_count = survivors;
}

// Relabels all pixels from the modes and then moves each mode to the mean of its pixels. With
// final_assignment every pixel ends up in a class as long as there is one; otherwise pixels far
// from all modes stay unclassed.
void mcmcMeanShift::RefineModes(bool final_assignment)
{
    const int n = m_class_count;
    const unsigned char unassigned = static_cast<unsigned char>(n);

    const double r = m_radius[0];
    const double r2 = r * r;
    for (int p = 0; p < pixel_count; ++p) {
        const double pL = L.data[p];
        const double pu = u.data[p];
        const double pv = v.data[p];
        int best = n;
        // Starting at the squared radius makes this both the limit and the best so far; on a tie
        // the lower class number wins.
        double best_distance = r2;
        for (int j = 0; j < n; ++j) {
            const double dL = pL - m_modes[j].L;
            const double du = pu - m_modes[j].u;
            const double dv = pv - m_modes[j].v;
            if (std::fabs(dL) < r && std::fabs(du) < r && std::fabs(dv) < r) {
                const double d = dL * dL + du * du + dv * dv;
                if (d < best_distance) {
                    best = j;
                    best_distance = d;
                }
            }
        }
        m_class_map[p] = static_cast<unsigned char>(best);
    }

    // A pixel left over may join a neighbour's class if that class's mode lies within the final
    // radius. The map is changed in place, so a pixel that joins can pass its class on to later
    // ones, and of several fitting neighbours the last in offset order decides.
    m_R = m_final_radius;
    m_R2 = m_R * m_R;
    for (int p = 0; p < pixel_count; ++p) {
        if (m_class_map[p] != unassigned) {
            continue;
        }
        for (int offset : m_image_offsets) {
            const int q = p + offset;
            if (q < 0 || q >= pixel_count) {
                continue;
            }
            const int c = m_class_map[q];
            if (c < n && InBoxAndSphere(m_modes[c].L - L.data[p], m_modes[c].u - u.data[p],
                                        m_modes[c].v - v.data[p], m_R, m_R2)) {
                m_class_map[p] = static_cast<unsigned char>(c);
            }
        }
    }

    // A class that lost all its pixels keeps its previous mode rather than an undefined one.
    std::array<long long, kMaxClasses> count{};
    // The sums are taken over the labels from both passes above, and the modes change only after
    // all pixels have been counted.
    std::array<std::array<long long, 3>, kMaxClasses> sum{};
    for (int p = 0; p < pixel_count; ++p) {
        const int c = m_class_map[p];
        if (c < n) {
            ++count[c];
            sum[c][0] += L.data[p];
            sum[c][1] += u.data[p];
            sum[c][2] += v.data[p];
        }
    }
    for (int j = 0; j < n; ++j) {
        if (count[j] > 0) {
            const double m = static_cast<double>(count[j]);
            m_modes[j].L = static_cast<double>(sum[j][0]) / m;
            m_modes[j].u = static_cast<double>(sum[j][1]) / m;
            m_modes[j].v = static_cast<double>(sum[j][2]) / m;
        }
    }

    if (final_assignment && n > 0) {
        AssignNearestMode();
    }
    tessel::WriteText(tessel::TextStream::Error, ":");
}

// Gives each pixel its nearest mode with no limit on distance. At least one class is needed, as
// mode 0 is read unconditionally. The modes are not recomputed afterwards.
void mcmcMeanShift::AssignNearestMode()
{
    const int n = m_class_count;
    for (int p = 0; p < pixel_count; ++p) {
        // LuvDistanceSq's arithmetic, inline: a call per pixel and mode was most of the pass.
        const double pL = L.data[p];
        const double pu = u.data[p];
        const double pv = v.data[p];
        const auto distance_sq = [&](const LuvPoint& mode) {
            const double dl = pL - mode.L;
            const double du = pu - mode.u;
            const double dv = pv - mode.v;
            return dl * dl + du * du + dv * dv;
        };
        int best = 0;
        double best_distance = distance_sq(m_modes[0]);
        for (int j = 1; j < n; ++j) {
            const double d = distance_sq(m_modes[j]);
            if (d < best_distance) {
                best = j;
                best_distance = d;
            }
        }
        m_class_map[p] = static_cast<unsigned char>(best);
    }
}

// Hands the pixels of one small region to neighbouring classes, each to the nearest in colour,
// under a radius that widens every round. It works inwards from the edge: a pixel taken in becomes
// a neighbour for those still waiting.
void mcmcMeanShift::AbsorbRegion(int region)
{
    const int n = m_class_count;
    const unsigned char unassigned = static_cast<unsigned char>(n);
    const std::int32_t* pixels = m_region_pixels.data() + m_region_start[region];
    const int size = m_region_size[region];
    const unsigned char own_class = static_cast<unsigned char>(m_region_class[region]);

    // The region gives up its own class first; otherwise its pixels would see each other as
    // classed neighbours and simply take the old class back.
    for (int i = 0; i < size; ++i) {
        m_class_map[pixels[i]] = unassigned;
    }
    // The first round already reaches 4 beyond the first radius: r[0] + 4, + 12, + 24, ...
    double radius = m_radius[0];
    double growth = 0.0;
    for (;;) {
        // The increment itself grows, which bounds the rounds: from a radius of 6 it reaches 10,
        // 18, 30 and, in round 22, 1018, past the limit where the loop gives up.
        growth += 4.0;
        radius += growth;
        const double r2 = radius * radius;
        bool any_unassigned = false;
        bool any_candidate = false;
        for (int i = 0; i < size; ++i) {
            const int p = pixels[i];
            if (m_class_map[p] != unassigned) {
                continue;
            }
            any_unassigned = true;
            int best = -1;
            double best_distance = 0.0;
            for (int offset : m_image_offsets) {
                const int q = p + offset;
                if (q < 0 || q >= pixel_count || m_class_map[q] == unassigned) {
                    continue;
                }
                any_candidate = true;
                const int c = m_class_map[q];
                const double d = LuvDistanceSq(p, m_modes[c].L, m_modes[c].u, m_modes[c].v);
                if (best < 0 || d < best_distance) {
                    best = c;
                    best_distance = d;
                }
            }
            if (best >= 0 && best_distance < r2) {
                m_class_map[p] = static_cast<unsigned char>(best);
            }
        }
        // Reached one round after the last pixel was taken, since a round notes the pixels it
        // finds unclassed before it assigns them.
        if (!any_unassigned) {
            return;
        }
        // A region with no neighbour of another class (the whole image) can never be taken
        // in; it keeps its own class instead of looping for ever.
        if (!any_candidate || radius > kBeyondAnyLuvDistance) {
            for (int i = 0; i < size; ++i) {
                if (m_class_map[pixels[i]] == unassigned) {
                    m_class_map[pixels[i]] = own_class;
                }
            }
            return;
        }
    }
}

// The whole-image mode writes the label map and paints each class in its mode's colour. The
// rectangle mode leaves labels alone and only blackens pixels outside every class.
void mcmcMeanShift::WriteOutput()
{
    const int n = m_class_count;
    if (m_automatic) {
        if (rows > 0 && cols > 0) {
            labels.SetDimension(rows, cols);
        } else {
            labels.Free();
        }
    }
    for (int p = 0; p < pixel_count; ++p) {
        const int c = m_class_map[p];
        if (m_automatic) {
            labels.data[p] = c < n ? c : n;
            if (c < n) {
                R.data[p] = static_cast<unsigned char>(m_mode_rgb[c][0]);
                G.data[p] = static_cast<unsigned char>(m_mode_rgb[c][1]);
                B.data[p] = static_cast<unsigned char>(m_mode_rgb[c][2]);
                continue;
            }
        } else if (c < n) {
            continue;  // rectangle mode keeps the input colour of every classed pixel
        }
        R.data[p] = 0;
        G.data[p] = 0;
        B.data[p] = 0;
    }
}
