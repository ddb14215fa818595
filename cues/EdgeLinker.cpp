/*
 * Splits an image into regions bounded by edge chains and gives each pixel a region number. Run
 * takes the colour gradient, keeps local maxima above a quantile threshold, traces them into
 * chains, links open chain ends across gaps and flood-fills the space between; edge pixels then
 * take a neighbour's label. The stages hand over through per-pixel maps: scale_map says which
 * pixels may be traced, chain_map which chain holds a pixel, edge_map which pixels bound regions.
 * SetImage comes first, then changes of settings, then Run, then GetLabels.
 */
#include "cues/EdgeLinker.h"

#include "cues/mcmcEdgeOp.h"
#include "platform/Assert.h"
#include "platform/MessageBox.h"
#include "platform/Storage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

// Row c lists the step codes that may follow code c, ended by 0; two tabs between rows.
constexpr const char* kStepTableText =
    "1,2,3,4,5,6,7,8,0,\t\t7,8,1,2,3,0,0,0,0,\t\t8,1,2,3,4,0,0,0,0,\t\t1,2,3,4,5,0,0,0,0,"
    "\t\t2,3,4,5,6,0,0,0,0,\t\t3,4,5,6,7,0,0,0,0,\t\t4,5,6,7,8,0,0,0,0,\t\t5,6,7,8,1,0,0,0,0,"
    "\t\t6,7,8,1,2,0,0,0,0,";

// Entry k - 1 is the column and row offset of step code k. Codes turn by 45 degrees, from 1
// (right) through 3 (one row down), so k and k + 4 are opposite.
constexpr int kStepOffsets[8][2] = {{1, 0},  {1, 1},   {0, 1},  {-1, 1},
                                    {-1, 0}, {-1, -1}, {0, -1}, {1, -1}};

constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr double kDegreesPerRadian = 57.29577951308232;

int Sign(int v)
{
    return (v > 0) - (v < 0);
}

bool Adjacent(IntPair a, IntPair b)
{
    return std::abs(a.x - b.x) <= 1 && std::abs(a.y - b.y) <= 1;
}

int CityBlock(IntPair a, IntPair b)
{
    return std::abs(a.x - b.x) + std::abs(a.y - b.y);
}

// Distance 0 scores 0, not infinity: when LinkScore compares a chain's end with its own chain, the
// end itself then loses to the far end.
double Inverse(int d)
{
    return d == 0 ? 0.0 : 1.0 / d;
}

}  // namespace

// Runs one linker with fixed settings and hands back the labels and the region count. The gradient
// comes from image, which must have the size of plane0.
int ComputeEdgePartition(const IntPlane& plane0, const IntPlane& /*plane1*/,
                         const IntPlane& /*plane2*/, double sigma, IntPlane& labels, int* count,
                         unsigned char /*colour*/, const ColorRaster<unsigned char>& image)
{
    mcmcEdgeLinker linker;
    linker.SetImage(plane0.cols, plane0.rows, plane0.data);
    // SetImage restores the defaults, so settings have to follow it; set earlier, sigma would fall
    // back to 0.5 and min_chain_length to 6.
    linker.sigma = sigma;
    linker.min_chain_length = 2;
    linker.max_chain_length = 100000;
    const double fraction = 0.2;
    linker.SetLowerFraction(1, &fraction);
    linker.Run(image);
    linker.GetLabels(labels);
    *count = linker.region_count;
    return 0;
}

mcmcEdgeLinker::mcmcEdgeLinker()
{
    SetDefaults();
}

mcmcEdgeLinker::~mcmcEdgeLinker()
{
    DeleteChains();
    FreeLabels();
}

void mcmcEdgeLinker::SetDefaults()
{
    // Each entry is one digit and a comma; each row ends with two tabs.
    int pos = 0;
    // A row takes 9 * 2 + 2 = 20 characters, so row r starts at 20 * r. Row 0, for no step yet,
    // allows all eight codes; row 1 holds 7, 8, 1, 2, 3, the codes within 90 degrees of code 1.
    for (int r = 0; r < 9; ++r) {
        for (int c = 0; c < 9; ++c) {
            std::sscanf(kStepTableText + pos, "%d,", &step_table[r][c]);
            pos += 2;
        }
        pos += 2;
    }
    for (int k = 0; k < 8; ++k) {
        step_offsets[k][0] = kStepOffsets[k][0];
        step_offsets[k][1] = kStepOffsets[k][1];
    }
    // With both flags cleared the next Run computes gradient and chains anew.
    gradient_done = 0;
    linking_done = 0;
    sigma = 0.5;
    lower_fraction = 0.3;
    lower_threshold = 0.0;
    min_chain_length = 6;
}

// Keeps the low byte of each value, so 300 is stored as 44, and treats negative sizes as 0. Chains
// of an earlier image stay in the list until TraceChains deletes them.
int mcmcEdgeLinker::SetImage(int cols_, int rows_, const std::int32_t* const* values)
{
    SetDefaults();
    cols = std::max(cols_, 0);
    rows = std::max(rows_, 0);
    plane0.assign(static_cast<std::size_t>(rows) * cols, 0);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            plane0[Index(c, r)] = static_cast<unsigned char>(values[r][c] & 0xff);
        }
    }
    SizeMaps();
    return 0;
}

void mcmcEdgeLinker::SizeMaps()
{
    const std::size_t n = static_cast<std::size_t>(rows) * cols;
    magnitude.assign(n, 0.0f);
    y_component.assign(n, 0.0f);
    x_component.assign(n, 0.0f);
    direction.assign(n, 0.0f);
    chain_map.assign(n, nullptr);
    edge_map.assign(n, 0);
    scale_map.assign(n, 0);
}

// Accepts exactly one value and returns 1; with another count it changes nothing and returns 0.
// Once linking is done a new value has no effect on further Runs, which skip the thresholds.
int mcmcEdgeLinker::SetLowerFraction(int count, const double* values)
{
    if (count != 1) {
        return 0;
    }
    lower_fraction = values[0];
    return 1;
}

// Returns 1 when the label matrix can't be allocated, else 0. Gradient and chains are kept between
// calls, so a second Run on the same image only labels the regions again.
int mcmcEdgeLinker::Run(const ColorRaster<unsigned char>& image)
{
    if (!gradient_done) {
        ComputeGradient(image);
        gradient_done = 1;
    }
    if (!linking_done) {
        ComputeThresholds();
        TraceChains();
        LinkChains();
        linking_done = 1;
    }
    if (AllocateLabels() != 0) {
        return 1;
    }
    LabelRegions();
    return 0;
}

// Copies the area both label maps cover and leaves the rest of out as it was; without labels out
// is not touched.
int mcmcEdgeLinker::GetLabels(IntPlane& out) const
{
    if (labels.data == nullptr) {
        return 0;
    }
    const int r_end = std::min(out.rows, rows);
    const int c_end = std::min(out.cols, cols);
    for (int r = 0; r < r_end; ++r) {
        for (int c = 0; c < c_end; ++c) {
            out.data[r][c] = labels.data[r][c];
        }
    }
    return 0;
}

void mcmcEdgeLinker::ComputeGradient(const ColorRaster<unsigned char>& image)
{
    TESSEL_ASSERT(image.rows == rows && image.cols == cols);
    mcmcEdgeOp op;
    op.SetImage(image);
    Matrix<double> x;
    Matrix<double> y;
    op.ColorGradient(sigma, x, y, nullptr);
    for (int k = 0; k < rows * cols; ++k) {
        const double gx = x.data[k];
        const double gy = y.data[k];
        const double m = std::sqrt(gx * gx + gy * gy);
        const double angle = std::atan2(gy, gx) * kDegreesPerRadian;
        magnitude[k] = static_cast<float>(m);
        // Folds the angle into 0..180, so -90 is stored as 90; OrientAngle accepts no negative
        // angle. The two components keep the sign that is lost here.
        direction[k] = static_cast<float>(angle >= 0 ? angle : angle + 180.0);
        y_component[k] = static_cast<float>(m * std::sin(angle * kRadiansPerDegree));
        x_component[k] = static_cast<float>(m * std::cos(angle * kRadiansPerDegree));
    }
}

// Finds the magnitude below which about the given fraction of pixels lies, from a histogram of
// 1000 bins. A fraction of 1 or more is returned unchanged and so acts as the threshold itself.
double mcmcEdgeLinker::GradientQuantile(double fraction) const
{
    if (fraction >= 1.0) {
        return fraction;
    }
    if (magnitude.empty()) {
        return 0.0;
    }
    const auto [lo_it, hi_it] = std::minmax_element(magnitude.begin(), magnitude.end());
    const float lo = *lo_it;
    const float hi = *hi_it;
    // A flat map has no spread to divide into bins: every pixel sits at the minimum.
    if (!(hi > lo)) {
        return lo;
    }
    int histogram[1000] = {};
    for (const float v : magnitude) {
        // The greatest value lands in bin 1000, one past the array, and is moved to 999.
        int bin = static_cast<int>((v - lo) * 1000.0 / (hi - lo) + 0.5);
        if (bin > 999) {
            bin = 999;
        }
        ++histogram[bin];
    }
    const double target = fraction * rows * cols;
    double sum = 0.0;
    int added = 0;
    // With magnitudes from 0 to 100, 1000 pixels and fraction 0.2 the target is 200. If bins 0 to
    // 49 are needed to reach it, added ends at 50 and the result is 100 * 49 * 0.001 = 4.9.
    while (added < 1000 && sum < target) {
        sum += histogram[added];
        ++added;
    }
    return lo + (hi - lo) * static_cast<float>(added - 1) * 0.001f;
}

void mcmcEdgeLinker::ComputeThresholds()
{
    lower_threshold = GradientQuantile(lower_fraction);
}

// Tells whether a pixel's magnitude is a strict maximum along its gradient. Outer pixels are
// turned down first, so the eight neighbours read here exist.
bool mcmcEdgeLinker::IsEdgeMaximum(int col, int row) const
{
    if (IsOuter(col, row) || !IsInside(col, row)) {
        return false;
    }
    const double a = magnitude[Index(col, row)];
    if (!(a > lower_threshold)) {
        return false;
    }
    const double gx = x_component[Index(col, row)];
    const double gy = y_component[Index(col, row)];
    const double p = std::fabs(gx);
    const double q = std::fabs(gy);
    const auto mag = [&](int c, int r) { return static_cast<double>(magnitude[Index(c, r)]); };
    double h;
    double l;
    double major;
    double minor;
    if (p >= q) {
        h = mag(col - 1, row);
        l = mag(col + 1, row);
        major = p;
        minor = q;
    } else {
        h = mag(col, row - 1);
        l = mag(col, row + 1);
        major = q;
        minor = p;
    }
    double m;
    double o;
    // Opposite signs of gx and gy pick the diagonal from upper left to lower right, otherwise the
    // other one is used. The last two branches differ in order only, so that m stays on the side
    // of h and o on the side of l.
    if (gx * -gy > 0) {
        m = mag(col - 1, row - 1);
        o = mag(col + 1, row + 1);
    } else if (p >= q) {
        m = mag(col - 1, row + 1);
        o = mag(col + 1, row - 1);
    } else {
        m = mag(col + 1, row - 1);
        o = mag(col - 1, row + 1);
    }
    const double weighted = a * (minor + major);
    // For gx = 3, gy = -1, a = 10, left neighbour 8 and upper left 12, 10 * 4 = 40 beats 1 * 12 +
    // 3 * 8 = 36; the other side must be beaten too. Being strict, the tests reject plateaus and
    // zero gradients.
    return weighted > minor * m + major * h && weighted > minor * o + major * l;
}

// Sets scale_map to 0 at maxima and 255 elsewhere; tracing steps only onto zeros.
void mcmcEdgeLinker::MarkEdgePixels()
{
    std::fill(scale_map.begin(), scale_map.end(), 255);
    std::fill(edge_map.begin(), edge_map.end(), 0);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            if (IsEdgeMaximum(c, r)) {
                scale_map[Index(c, r)] = 0;
            }
        }
    }
}

// Builds the chain list. The image border goes in first as a chain of its own, which LinkScore
// later recognises as first_chain; then a row by row scan starts a chain at each maximum no chain
// holds yet.
void mcmcEdgeLinker::TraceChains()
{
    DeleteChains();
    MarkEdgePixels();
    std::fill(chain_map.begin(), chain_map.end(), nullptr);
    if (rows <= 0 || cols <= 0) {
        return;
    }

    auto* border = new mcmcEdgeChain;
    const auto add_border = [&](int c, int r, float dir) {
        border->points.push_back({c, r});
        scale_map[Index(c, r)] = 0;
        chain_map[Index(c, r)] = border;
        direction[Index(c, r)] = dir;
    };
    // The border is walked round once: 4 columns by 3 rows give 4 + 2 + 3 + 1 = 10 pixels. The
    // checks for a single row or column keep pixels from entering twice.
    for (int c = 0; c < cols; ++c) {
        add_border(c, 0, 0.0f);
    }
    for (int r = 1; r < rows; ++r) {
        add_border(cols - 1, r, 90.0f);
    }
    if (rows > 1) {
        for (int c = cols - 2; c >= 0; --c) {
            add_border(c, rows - 1, 180.0f);
        }
    }
    if (cols > 1) {
        for (int r = rows - 2; r >= 1; --r) {
            add_border(0, r, 90.0f);
        }
    }
    // With both ends closed, linking never starts from the border, though other chains may link to
    // it.
    border->open[0] = 0;
    border->open[1] = 0;
    AppendChain(border);
    Paint(border, 255);

    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            if (scale_map[Index(c, r)] != 0 || chain_map[Index(c, r)] != nullptr) {
                continue;
            }
            auto* chain = new mcmcEdgeChain;
            TraceChain(chain, c, r);
            // A chain that is too short is dropped and its pixels are freed for later traces. Only
            // entries that still name it are cleared, since a chain that ran to the image border
            // also lists a pixel owned by the border chain.
            if (min_chain_length > 1 && chain->Count() < min_chain_length) {
                for (const IntPair& p : chain->points) {
                    if (chain_map[Index(p.x, p.y)] == chain) {
                        chain_map[Index(p.x, p.y)] = nullptr;
                    }
                }
                delete chain;
            } else {
                AppendChain(chain);
                Paint(chain, 255);
            }
        }
    }
}

// Grows a chain from a seed pixel, first at end 0, the front, then at end 1, the back, which sets
// out in the opposite direction. Code 0 makes each end's first step go by its angle; later steps
// go by the last step's code.
void mcmcEdgeLinker::TraceChain(mcmcEdgeChain* chain, int col, int row)
{
    chain->points.push_back({col, row});
    chain_map[Index(col, row)] = chain;
    const float d = direction[Index(col, row)];
    chain->angle[0] = d;
    chain->angle[1] = d - 180.0f;
    for (int end = 0; end < 2; ++end) {
        chain->step_code = 0;
        while (chain->Count() <= max_chain_length && chain->open[end]) {
            if (TraceStep(chain, end)) {
                break;
            }
        }
    }
}

// Moves one end on by a pixel and returns false, or returns true when tracing of this end is over.
// That alone doesn't close the end: one that found no pixel stays open for LinkChainEnd.
bool mcmcEdgeLinker::TraceStep(mcmcEdgeChain* chain, int end)
{
    const int code = chain->step_code != 0 ? chain->step_code : DirectionSector(chain->angle[end]);
    const IntPair e = chain->End(end);
    if (IsOuter(e.x, e.y)) {
        chain->open[end] = 0;
        return true;
    }
    const auto add = [&](IntPair p) {
        if (end == 0) {
            chain->points.push_front(p);
        } else {
            chain->points.push_back(p);
        }
    };

    int best_code = 0;
    double best_cost = 0.0;
    IntPair best{};
    const float here[2] = {y_component[Index(e.x, e.y)], x_component[Index(e.x, e.y)]};
    for (int i = 0; i < 9; ++i) {
        const int k = step_table[code][i];
        if (k == 0) {
            break;
        }
        const IntPair off = StepOffset(k);
        const IntPair n{e.x + off.x, e.y + off.y};
        // An outer pixel ends the chain at once, before other codes are weighed. It joins points,
        // but chain_map still names the border chain, so code that moves or drops points has to
        // check the map first.
        if (IsOuter(n.x, n.y)) {
            add(n);
            chain->open[end] = 0;
            return true;
        }
        const int ni = Index(n.x, n.y);
        if (scale_map[ni] != 0) {
            continue;
        }
        mcmcEdgeChain* owner = chain_map[ni];
        if (owner != nullptr && owner != chain) {
            // Meeting another chain's end merges the two; meeting its middle cuts it there, so
            // that the meeting pixel becomes an end that linking can aim at.
            if (n == owner->End(0)) {
                JoinChains(chain, end, owner, 0);
            } else if (n == owner->End(1)) {
                JoinChains(chain, end, owner, 1);
            } else {
                SplitChain(owner, n, end);
            }
            return true;
        }
        // With sigma 0.5 an own pixel counts as far back from the fifth place on, the end itself
        // being the first.
        if (owner == chain) {
            // Meeting its own pixels far back closes a loop; near ones are just its bend.
            if (PositionFromEnd(chain, n, end) >= 10.0 * sigma) {
                if (!(n == e)) {
                    SplitChain(chain, n, end);
                }
                return true;
            }
            continue;
        }
        const float v[2] = {static_cast<float>(off.x), static_cast<float>(off.y)};
        const float there[2] = {y_component[ni], x_component[ni]};
        const double cost = StepCost(v, here, there);
        // Of equal costs the code that comes first in the table row wins.
        if (best_code == 0 || cost < best_cost) {
            best_code = k;
            best_cost = cost;
            best = n;
        }
    }
    if (best_code == 0) {
        return true;
    }
    add(best);
    chain->angle[end] =
        static_cast<float>(OrientAngle(direction[Index(best.x, best.y)], best_code));
    chain_map[Index(best.x, best.y)] = chain;
    chain->step_code = best_code;
    return false;
}

// Counts from 1 at the given end; 0 means the pixel is not in the chain.
int mcmcEdgeLinker::PositionFromEnd(const mcmcEdgeChain* chain, IntPair at, int end)
{
    int j = 0;
    if (end == 0) {
        for (auto it = chain->points.begin(); it != chain->points.end(); ++it) {
            ++j;
            if (*it == at) {
                return j;
            }
        }
    } else {
        for (auto it = chain->points.rbegin(); it != chain->points.rend(); ++it) {
            ++j;
            if (*it == at) {
                return j;
            }
        }
    }
    return 0;
}

// Cuts a chain at a pixel and appends the cut-off part to the list. The chain passed in keeps the
// tracing end, so a caller in the middle of a trace still holds the right one. A pixel missing
// from points changes nothing.
void mcmcEdgeLinker::SplitChain(mcmcEdgeChain* chain, IntPair at, int end)
{
    auto* piece = new mcmcEdgeChain;
    // The piece runs from the chain's far end (seen from the tracing end) to the cut pixel,
    // which becomes its closed tail; its head inherits that far end's state.
    const int side = end == 1 ? 0 : 1;
    const int taken = PositionFromEnd(chain, at, side);
    if (taken == 0) {
        delete piece;
        return;
    }
    // Cutting A B C D E at C with end 1 gives the piece A B C and leaves D E; with end 0 the piece
    // is E D C and A B stays.
    for (int i = 0; i < taken; ++i) {
        if (side == 0) {
            piece->points.push_back(chain->points.front());
            chain->points.pop_front();
        } else {
            piece->points.push_back(chain->points.back());
            chain->points.pop_back();
        }
    }
    for (const IntPair& p : piece->points) {
        if (chain_map[Index(p.x, p.y)] == chain) {
            chain_map[Index(p.x, p.y)] = piece;
        }
    }
    piece->open[1] = 0;
    piece->open[0] = chain->open[side];
    piece->angle[0] = chain->angle[side];
    piece->num_candidates[0] = chain->num_candidates[side];
    std::copy(std::begin(chain->candidates[side]), std::end(chain->candidates[side]),
              std::begin(piece->candidates[0]));
    // The new end lies next to the piece's tail and needs no link. After a loop met at end 0, this
    // also makes TraceChain skip end 1.
    chain->open[side] = 0;
    chain->num_candidates[side] = 0;
    AppendChain(piece);
}

// Moves other's pixels onto the given end, starting from the end that was met so the path stays
// unbroken, then deletes other; pointers to it are invalid afterwards. P Q joined at end 1 to the
// tail of A B C becomes P Q C B A.
void mcmcEdgeLinker::JoinChains(mcmcEdgeChain* chain, int end, mcmcEdgeChain* other, int other_end)
{
    const auto take = [&](const IntPair& p) {
        if (end == 0) {
            chain->points.push_front(p);
        } else {
            chain->points.push_back(p);
        }
        if (chain_map[Index(p.x, p.y)] == other) {
            chain_map[Index(p.x, p.y)] = chain;
        }
    };
    if (other_end == 0) {
        for (const IntPair& p : other->points) {
            take(p);
        }
    } else {
        for (auto it = other->points.rbegin(); it != other->points.rend(); ++it) {
            take(*it);
        }
    }
    const int far = 1 - other_end;
    chain->open[end] = other->open[far];
    chain->num_candidates[end] = other->num_candidates[far];
    std::copy(std::begin(other->candidates[far]), std::end(other->candidates[far]),
              std::begin(chain->candidates[end]));
    RemoveChain(other);
    delete other;
}

// Linking paints and closes but never adds or removes a chain, so the walk over next stays valid.
void mcmcEdgeLinker::LinkChains()
{
    for (mcmcEdgeChain* chain = first_chain; chain != nullptr; chain = chain->next) {
        LinkChainEnd(chain, nullptr, 0);
        LinkChainEnd(chain, nullptr, 1);
    }
}

// Joins an open end to its best candidates. from is the chain this end was reached from, null at
// the start of a run.
void mcmcEdgeLinker::LinkChainEnd(mcmcEdgeChain* chain, mcmcEdgeChain* from, int end)
{
    // Linking an end to another chain's end goes on from that end; an explicit stack keeps
    // the depth of such runs of chains off the call stack.
    std::vector<LinkFrame> stack;
    stack.push_back({chain, from, end});

    while (!stack.empty()) {
        LinkFrame f = stack.back();
        stack.pop_back();
        mcmcEdgeChain* c = f.chain;
        if (!f.started) {
            if (!c->open[f.end]) {
                continue;
            }
            if (!RankLinkCandidates(c, f.end)) {
                // A chain with no candidate is wiped from the edge map, so it doesn't bound a
                // region.
                Paint(c, 0);
                continue;
            }
            f.started = true;
            f.next = 0;
            f.linked = false;
        }

        LinkStep step = LinkStep::kNext;
        LinkFrame child{};
        // The place in the list is kept in the frame, so a frame resumed after its child goes on
        // with the next candidate.
        while (step == LinkStep::kNext && f.next < c->num_candidates[f.end]) {
            const mcmcLinkCandidate cand = c->candidates[f.end][f.next++];
            if (cand.chain == f.from) {
                LinkBack(f, cand);
            } else if (f.linked) {
                step = LinkFurther(f, cand);
            } else if (cand.chain == c) {
                LinkToItself(f, cand);
            } else {
                step = LinkToOther(f, cand, child);
            }
        }
        if (step == LinkStep::kDescend) {
            // The child goes on top, so the run of chains is followed to its end before this
            // frame's other candidates are tried.
            stack.push_back(f);
            stack.push_back(child);
            continue;
        }
        // When no candidate could be linked the end is given up, so it isn't searched again.
        if (!f.linked) {
            Close(c, f.end);
        }
        if (c->open[f.end]) {
            stack.push_back(LinkFrame{c, f.from, f.end});
        }
    }
}

// Scales the scores to a sum of 1 and sorts them from best to worst; false means there are none.
// Scores 0.5 and 0.3 become 0.625 and 0.375. LinkFurther relies on the order to stop early.
bool mcmcEdgeLinker::RankLinkCandidates(mcmcEdgeChain* chain, int end)
{
    FindLinkCandidates(chain, end);
    mcmcLinkCandidate* cand = chain->candidates[end];
    const int num = chain->num_candidates[end];
    float sum = 0.0f;
    for (int i = 0; i < num; ++i) {
        sum += cand[i].score;
    }
    if (sum != 0.0f) {
        for (int i = 0; i < num; ++i) {
            cand[i].score /= sum;
        }
    }
    for (int i = 0; i < num; ++i) {
        for (int j = i + 1; j < num; ++j) {
            if (cand[j].score > cand[i].score) {
                std::swap(cand[i], cand[j]);
            }
        }
    }
    return num > 0;
}

// Kinds 0 and 1 are end numbers of the candidate's chain; kind 2 is the pixel hit on its side.
IntPair mcmcEdgeLinker::LinkTarget(const mcmcLinkCandidate& cand)
{
    return cand.kind == 2 ? IntPair{cand.col, cand.row} : cand.chain->End(cand.kind);
}

void mcmcEdgeLinker::LinkBack(LinkFrame& f, const mcmcLinkCandidate& cand)
{
    // The chain this run came from is already joined to this end: it counts as the first link.
    if (f.linked) {
        return;
    }
    Close(f.chain, f.end);
    f.linked = true;
    f.reference = cand.score;
}

// Only paints: unlike the first link it closes no end and follows no chain. Side hits are passed
// over.
mcmcEdgeLinker::LinkStep mcmcEdgeLinker::LinkFurther(LinkFrame& f, const mcmcLinkCandidate& cand)
{
    // Further links only for candidates nearly as good as the first one.
    if (cand.score <= 0.75f * f.reference) {
        // The candidates are sorted, so the rest can't pass either. With a reference of 0.4 a
        // score has to exceed 0.3.
        return LinkStep::kStop;
    }
    const IntPair e = f.chain->End(f.end);
    const IntPair target = LinkTarget(cand);
    if (cand.kind == 2 || Adjacent(target, e)) {
        return LinkStep::kNext;
    }
    const std::vector<IntPair> link = StraightLink(e.x, e.y, target.x, target.y);
    if (!IsLinkBlocked(link)) {
        Paint(link);
    }
    return LinkStep::kNext;
}

// Closes a loop between the chain's two ends. A blocked way leaves linked false, so the next
// candidate is still tried as a first link.
void mcmcEdgeLinker::LinkToItself(LinkFrame& f, const mcmcLinkCandidate& cand)
{
    mcmcEdgeChain* c = f.chain;
    const IntPair e = c->End(f.end);
    const IntPair target = LinkTarget(cand);
    if (!Adjacent(target, e)) {
        const std::vector<IntPair> link = StraightLink(e.x, e.y, target.x, target.y);
        if (IsLinkBlocked(link)) {
            return;
        }
        Paint(link);
    }
    Close(c, f.end);
    if (cand.kind == 1 - f.end) {
        Close(c, 1 - f.end);
    }
    f.linked = true;
    f.reference = cand.score;
}

// Makes the first link to another chain. After a side hit the remaining candidates go to
// LinkFurther; after an end hit the caller continues from that end with child, whose from is this
// chain so that LinkBack recognises it.
mcmcEdgeLinker::LinkStep mcmcEdgeLinker::LinkToOther(LinkFrame& f, const mcmcLinkCandidate& cand,
                                                     LinkFrame& child)
{
    const IntPair e = f.chain->End(f.end);
    const IntPair target = LinkTarget(cand);
    if (!Adjacent(target, e)) {
        // A blocked way to the other chain's end may still reach the pixel that was hit.
        std::vector<IntPair> link = StraightLink(e.x, e.y, target.x, target.y);
        bool blocked = IsLinkBlocked(link);
        if (blocked && cand.kind != 2) {
            const IntPair hit{cand.col, cand.row};
            link = StraightLink(e.x, e.y, hit.x, hit.y);
            blocked = IsLinkBlocked(link);
        }
        if (blocked) {
            return LinkStep::kNext;
        }
        Paint(link);
    }
    Close(f.chain, f.end);
    f.linked = true;
    f.reference = cand.score;
    if (cand.kind == 2) {
        return LinkStep::kNext;
    }
    child = LinkFrame{cand.chain, f.chain, cand.kind};
    return LinkStep::kDescend;
}

// Searches outward from the end in square rings and notes the first pixel met of each chain, until
// kMaxCandidates are found or the rings run out.
void mcmcEdgeLinker::FindLinkCandidates(mcmcEdgeChain* chain, int end)
{
    const IntPair e = chain->End(end);
    const IntPair far_end = chain->End(1 - end);
    const int count = chain->Count();
    // Applies while the far end is open too: 12 pixels and sigma 0.5 give a limit of 12.
    // ring_index 0 is the ring at distance 1, so distance 13 is the last searched.
    const int ring_limit = static_cast<int>(count + sigma);
    const bool far_open = chain->open[1 - end] != 0;
    int& num = chain->num_candidates[end];

    // The rings keep their storage from end to end: the search ran mostly in their growth.
    std::vector<IntPair>& ring = search_ring;
    std::vector<IntPair>& next_ring = next_search_ring;
    ring.clear();
    next_ring.clear();
    for (int k = 1; k <= 8; ++k) {
        ring.push_back(StepOffset(k));
    }
    int ring_index = 0;
    while (num < mcmcEdgeChain::kMaxCandidates) {
        if (ring.empty()) {
            if (next_ring.empty()) {
                break;
            }
            ring.swap(next_ring);
            next_ring.clear();
            ++ring_index;
            if (far_open && ring_index > ring_limit) {
                break;
            }
        }
        const IntPair off = ring.back();
        ring.pop_back();
        const IntPair p{e.x + off.x, e.y + off.y};
        if (!IsInside(p.x, p.y)) {
            continue;
        }
        mcmcEdgeChain* w = chain_map[Index(p.x, p.y)];
        // A free pixel passes the search on: (1, 1) leads to (2, 1), (2, 2) and (1, 2), while (2,
        // 1) leads only to (3, 1). Each offset thus comes up once, and 8 offsets grow to 16. A
        // pixel held by a chain passes nothing on and hides what lies behind it.
        if (w == nullptr) {
            const int sa = Sign(off.x);
            const int sb = Sign(off.y);
            if (std::abs(off.x) == std::abs(off.y)) {
                next_ring.push_back({off.x + sa, off.y});
                next_ring.push_back({off.x + sa, off.y + sb});
                next_ring.push_back({off.x, off.y + sb});
            } else if (std::abs(off.x) > std::abs(off.y)) {
                next_ring.push_back({off.x + sa, off.y});
            } else {
                next_ring.push_back({off.x, off.y + sb});
            }
            continue;
        }
        if (w == chain) {
            // Only the chain's own far end, and only when the chain is long enough to close
            // a loop on itself.
            if (!(p == far_end) || count <= 20.0 * sigma || count < 3) {
                continue;
            }
        }
        bool known = false;
        for (int i = 0; i < num; ++i) {
            if (chain->candidates[end][i].chain == w) {
                known = true;
                break;
            }
        }
        if (known) {
            continue;
        }
        mcmcLinkCandidate& cand = chain->candidates[end][num];
        cand.chain = w;
        cand.col = p.x;
        cand.row = p.y;
        cand.score = LinkScore(chain, end, w, p, cand.kind);
        ++num;
    }
}

// Scores the ways to reach a chain, by its head, its tail or the hit pixel, and reports the best
// one in kind.
float mcmcEdgeLinker::LinkScore(const mcmcEdgeChain* chain, int end, const mcmcEdgeChain* other,
                                IntPair hit, int& kind) const
{
    const IntPair e = chain->End(end);
    const IntPair head = other->End(0);
    const IntPair tail = other->End(1);
    // Worked out in double and rounded once, so that equal scores (a side hit at two thirds
    // of an end's distance) stay equal and the tie goes to the later kind.
    float s[3];
    s[0] = static_cast<float>(Inverse(CityBlock(e, head)));
    s[1] = static_cast<float>(Inverse(CityBlock(e, tail)));
    int n = 2;
    // A side hit at distance 2 scores 1/2 * 2/3 = 1/3, so an end wins only when nearer than 3. On
    // the border that halves to 1/6, and an end at distance 5 wins.
    if (!(hit == head) && !(hit == tail)) {
        // Hitting a chain's side is worth less than reaching an end, and the image border
        // least of all.
        double s2 = Inverse(CityBlock(e, hit)) * 2.0 / 3.0;
        if (chain == first_chain || other == first_chain) {
            s2 *= 0.5;
        }
        s[2] = static_cast<float>(s2);
        n = 3;
    }
    kind = 0;
    for (int i = 1; i < n; ++i) {
        if (s[i] >= s[kind]) {
            kind = i;
        }
    }
    return s[kind];
}

// Lists the pixels strictly between two points, one for each step along the longer axis, with the
// other coordinate interpolated and truncated. From (0, 0) to (4, 2) it gives (1, 0), (2, 1), (3,
// 1); adjacent or equal points give none.
std::vector<IntPair> mcmcEdgeLinker::StraightLink(int x1, int y1, int x2, int y2)
{
    std::vector<IntPair> link;
    if (std::abs(x2 - x1) < std::abs(y2 - y1)) {
        const int step = y2 > y1 ? 1 : -1;
        for (int y = y1 + step; y != y2; y += step) {
            const double x = x1 + static_cast<double>(x2 - x1) * (y - y1) / (y2 - y1);
            link.push_back({static_cast<int>(std::trunc(x)), y});
        }
    } else if (x2 != x1) {
        const int step = x2 > x1 ? 1 : -1;
        for (int x = x1 + step; x != x2; x += step) {
            const double y = y1 + static_cast<double>(y2 - y1) * (x - x1) / (x2 - x1);
            link.push_back({x, static_cast<int>(std::trunc(y))});
        }
    }
    return link;
}

// Tells whether a link would run into painted edges. The last pixel is left out because it touches
// the target, whose own chain would count as an obstacle; links of one pixel are therefore never
// blocked.
bool mcmcEdgeLinker::IsLinkBlocked(const std::vector<IntPair>& link) const
{
    if (link.size() < 2) {
        return false;
    }
    const auto edge = [&](int c, int r) {
        c = std::clamp(c, 0, cols - 1);
        r = std::clamp(r, 0, rows - 1);
        return edge_map[Index(c, r)] == 255;
    };
    for (std::size_t i = 0; i + 1 < link.size(); ++i) {
        const int c = link[i].x;
        const int r = link[i].y;
        if (edge(c, r)) {
            return true;
        }
        const bool left = edge(c - 1, r);
        const bool right = edge(c + 1, r);
        const bool up = edge(c, r - 1);
        const bool down = edge(c, r + 1);
        // A diagonal step through two touching edge pixels would cross an existing boundary.
        if ((left && up) || (left && down) || (right && down) || (right && up)) {
            return true;
        }
    }
    return false;
}

// Makes a matrix filled with -1, which stands for no label yet. When memory runs out it frees what
// was built, shows a message and returns 1.
int mcmcEdgeLinker::AllocateLabels()
{
    FreeLabels();
    labels.rows = rows;
    labels.cols = cols;
    labels.data = tessel::TryNewArray<std::int32_t*>(static_cast<std::size_t>(rows));
    bool ok = labels.data != nullptr;
    if (ok) {
        // Clearing the row pointers first lets FreeLabels delete them all after a failure half
        // way.
        for (int r = 0; r < rows; ++r) {
            labels.data[r] = nullptr;
        }
        for (int r = 0; r < rows && ok; ++r) {
            labels.data[r] = tessel::TryNewArray<std::int32_t>(static_cast<std::size_t>(cols));
            ok = labels.data[r] != nullptr;
            if (ok) {
                std::fill(labels.data[r], labels.data[r] + cols, -1);
            }
        }
    }
    if (!ok) {
        FreeLabels();
        tessel::ShowMessage("Memory error for allocate region labels matrix", "Error",
                            tessel::MsgButtons::Ok, tessel::MsgIcon::None);
        return 1;
    }
    return 0;
}

// Goes by labels.rows, not rows, because SetImage may have changed the size since the labels were
// made.
void mcmcEdgeLinker::FreeLabels()
{
    if (labels.data != nullptr) {
        for (int r = 0; r < labels.rows; ++r) {
            delete[] labels.data[r];
        }
        delete[] labels.data;
    }
    labels = IntPlane{};
}

// Numbers regions from 0 in the order a row by row scan meets them.
void mcmcEdgeLinker::LabelRegions()
{
    region_count = 0;
    fill_stack.reserve(static_cast<std::size_t>(rows) * cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            if (edge_map[Index(c, r)] != 255 && labels.data[r][c] == -1) {
                FloodFill(c, r, region_count++);
            }
        }
    }
    FillEdgeLabels();
}

// Spreads a label over free pixels by side steps only, so a boundary that runs diagonally still
// parts two regions.
void mcmcEdgeLinker::FloodFill(int col, int row, int label)
{
    // Pixels are labelled as they are pushed, so each enters the stack at most once.
    std::vector<int>& stack = fill_stack;
    stack.clear();
    labels.data[row][col] = label;
    stack.push_back(Index(col, row));
    constexpr int kOrder[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};  // right, down, left, up
    while (!stack.empty()) {
        const int k = stack.back();
        stack.pop_back();
        const int c = k % cols;
        const int r = k / cols;
        for (const auto& d : kOrder) {
            const int nc = c + d[0];
            const int nr = r + d[1];
            if (!IsInside(nc, nr) || edge_map[Index(nc, nr)] == 255 || labels.data[nr][nc] != -1) {
                continue;
            }
            labels.data[nr][nc] = label;
            stack.push_back(Index(nc, nr));
        }
    }
}

// Grows the region labels over the edge pixels, one pixel a pass, until none is left at -1.
void mcmcEdgeLinker::FillEdgeLabels()
{
    if (rows <= 0 || cols <= 0) {
        return;
    }
    // An image with no free pixel (at most 2 rows or columns) is one region of label 0.
    if (region_count == 0) {
        for (int r = 0; r < rows; ++r) {
            std::fill(labels.data[r], labels.data[r] + cols, 0);
        }
        region_count = 1;
        return;
    }
    // Each pass reads the labels as the previous pass left them; only the pixels still
    // unlabelled are visited again, in row-major order.
    std::vector<int> pending;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            if (labels.data[r][c] == -1) {
                pending.push_back(Index(c, r));
            }
        }
    }
    constexpr int kOrder[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};  // right, lower, left, upper
    std::vector<std::pair<int, int>> assigned;
    std::vector<int> rest;
    while (!pending.empty()) {
        assigned.clear();
        rest.clear();
        for (const int k : pending) {
            const int c = k % cols;
            const int r = k / cols;
            int label = -1;
            // The first labelled neighbour wins: between 3 on the left and 5 on the right a pixel
            // takes 5.
            for (const auto& d : kOrder) {
                const int nc = c + d[0];
                const int nr = r + d[1];
                if (IsInside(nc, nr) && labels.data[nr][nc] != -1) {
                    label = labels.data[nr][nc];
                    break;
                }
            }
            if (label != -1) {
                assigned.push_back({k, label});
            } else {
                rest.push_back(k);
            }
        }
        if (assigned.empty()) {
            break;
        }
        // Written only after the pass; written at once, a label would run along a whole row of
        // edge pixels in one pass.
        for (const auto& [k, label] : assigned) {
            labels.data[k / cols][k % cols] = label;
        }
        pending.swap(rest);
    }
}

IntPair mcmcEdgeLinker::StepOffset(int code) const
{
    if (code < 1 || code > 8) {
        return {0, 0};
    }
    return {step_offsets[code - 1][0], step_offsets[code - 1][1]};
}

std::vector<float> mcmcEdgeLinker::StepVector(int code) const
{
    const IntPair off = StepOffset(code);
    return {static_cast<float>(off.x), static_cast<float>(off.y)};
}

// Adds the sine of the difference between the two gradient angles to 0.2588 times the step's
// length. With equal angles a straight step costs 0.259 and a diagonal one 0.366, so a straight
// step loses once its gradient turns by a little over 6 degrees.
double mcmcEdgeLinker::StepCost(std::span<const float> v, std::span<const float> p,
                                std::span<const float> q)
{
    const double a =
        p.size() == 2
            ? std::atan2(static_cast<double>(p[1]), static_cast<double>(p[0])) * kDegreesPerRadian
            : 400.0;
    const double b =
        q.size() == 2
            ? std::atan2(static_cast<double>(q[1]), static_cast<double>(q[0])) * kDegreesPerRadian
            : 400.0;
    double length_sq = 0.0;
    for (const float e : v) {
        length_sq += static_cast<double>(e) * e;
    }
    return std::sin(std::fabs(a - b) * kRadiansPerDegree) + 0.25881904514 * std::sqrt(length_sq);
}

// Turns an angle in -180..180 into the code that starts a trace. A direction of 100 gives code 3
// at one end; the other end starts from 100 - 180 = -80 and gets the opposite code, 7.
int mcmcEdgeLinker::DirectionSector(double angle)
{
    if (angle >= 157.5 || angle <= -157.5) {
        return 5;
    }
    if (angle >= 112.5) {
        return 4;
    }
    if (angle >= 57.5) {
        return 3;
    }
    if (angle >= 22.5) {
        return 2;
    }
    if (angle >= -22.5) {
        return 1;
    }
    if (angle >= -77.5) {
        return 8;
    }
    if (angle >= -112.5) {
        return 7;
    }
    return 6;
}

// A folded direction doesn't tell which way it points, so this picks a or a - 180 to agree with
// the step. For code 1, 170 becomes -10; for code 5, 30 becomes -150. Codes 2 to 4 keep a, and 6
// to 8 take a - 180.
double mcmcEdgeLinker::OrientAngle(double a, int k)
{
    if (a < 0) {
        tessel::ShowMessage("Angle is negative", "Anlge error", tessel::MsgButtons::Ok,
                            tessel::MsgIcon::None);
        return 0.0;
    }
    switch (k) {
    case 1:
        return a > 90 ? a - 180 : a;
    case 2:
    case 3:
    case 4:
        return a;
    case 5:
        return a >= 90 ? a : a - 180;
    case 6:
    case 7:
    case 8:
        return a - 180;
    default:
        return 0.0;
    }
}

// The list owns its chains, and new ones go to the tail, so the first one appended stays
// first_chain.
void mcmcEdgeLinker::AppendChain(mcmcEdgeChain* chain)
{
    chain->prev = last_chain;
    chain->next = nullptr;
    if (last_chain != nullptr) {
        last_chain->next = chain;
    } else {
        first_chain = chain;
    }
    last_chain = chain;
    ++chain_count;
}

// Only unlinks the chain; deleting it is left to the caller.
void mcmcEdgeLinker::RemoveChain(mcmcEdgeChain* chain)
{
    if (chain->prev != nullptr) {
        chain->prev->next = chain->next;
    } else {
        first_chain = chain->next;
    }
    if (chain->next != nullptr) {
        chain->next->prev = chain->prev;
    } else {
        last_chain = chain->prev;
    }
    chain->prev = nullptr;
    chain->next = nullptr;
    --chain_count;
}

void mcmcEdgeLinker::DeleteChains()
{
    mcmcEdgeChain* chain = first_chain;
    while (chain != nullptr) {
        mcmcEdgeChain* next = chain->next;
        delete chain;
        chain = next;
    }
    first_chain = nullptr;
    last_chain = nullptr;
    chain_count = 0;
}

void mcmcEdgeLinker::Paint(const mcmcEdgeChain* chain, unsigned char value)
{
    for (const IntPair& p : chain->points) {
        edge_map[Index(p.x, p.y)] = value;
    }
}

// Link pixels are marked in edge_map alone. As chain_map doesn't name them, a later candidate
// search passes through them, while IsLinkBlocked stops at them.
void mcmcEdgeLinker::Paint(const std::vector<IntPair>& link)
{
    for (const IntPair& p : link) {
        edge_map[Index(p.x, p.y)] = 255;
    }
}

void mcmcEdgeLinker::Close(mcmcEdgeChain* chain, int end)
{
    chain->open[end] = 0;
}
