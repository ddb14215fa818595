/*
 * Turns a label map into one learned texture model per sufficiently large label, by a grey or a
 * colour route. Setup has to run first, because both routes read the labels, counts and validity
 * flags it fills. The colour route also splits the labels into connected pieces and pastes a
 * square swatch from them for each label. Each route reuses a single model, so a label's
 * potentials, energy map and picture are taken out before the loop moves on to the next label.
 */
#include "cues/mcmcTextureLearner.h"

#include "cues/PPMFile.h"
#include "platform/TextIO.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int kGrayIterations = 100;
constexpr int kColorIterations = 500;
/// Side of a synthesised swatch, and of the part of it that is tiled (its outer ring left out).
constexpr int kSynthSide = 50;
// Equals kSynthSide minus one pixel on each side, so the two must change together.
constexpr int kTile = 48;

/// plane(r, c) = swatch(r mod 48 + 1, c mod 48 + 1) over the plane's size.
template <class T>
void Tile(Matrix<T>& plane, const Matrix<T>& swatch)
{
    // Source indices run from 1 to 48: plane pixel (50, 0) reads swatch pixel (3, 1).
    for (int r = 0; r < plane.rows; ++r) {
        for (int c = 0; c < plane.cols; ++c) {
            plane.Data(r, c) = swatch.Data(r % kTile + 1, c % kTile + 1);
        }
    }
}

}  // namespace

void mcmcTextureLearner::Setup(const Matrix<int>& label_map, mcmcImageFeatures* features_)
{
    features = features_;
    labels = label_map;
    // Stays 0 when every label is negative or the map is empty, and the learning loops then do
    // nothing. Gaps in the numbering still get an entry: labels -1, 0 and 3 give a count of 4,
    // with 1 and 2 holding zero pixels and marked invalid.
    label_count = 0;
    const int n = labels.rows * labels.cols;
    for (int i = 0; i < n; ++i) {
        label_count = std::max(label_count, labels.data[i] + 1);
    }
    valid.SetDimension(label_count, 1);
    pixel_counts.SetDimension(label_count, 1);
    for (int l = 0; l < label_count; ++l) {
        pixel_counts.Data(l, 0) = 0;
    }
    for (int i = 0; i < n; ++i) {
        // A negative label would index in front of the counts.
        if (labels.data[i] >= 0) {
            ++pixel_counts.Data(labels.data[i], 0);
        }
    }
    for (int l = 0; l < label_count; ++l) {
        // The limit is inclusive, so a 60 x 60 region, exactly 3600 pixels, qualifies.
        valid.Data(l, 0) = pixel_counts.Data(l, 0) >= kMinPixels ? 1 : 0;
    }
}

void mcmcTextureLearner::LearnGray(mcmcHistogram* potentials, Matrix<double>* energy_maps,
                                   Raster<unsigned char>* pictures)
{
    swatch_rows = features->Rows();
    swatch_cols = features->Cols();
    gray_model.Init(features, &labels, &mask, swatch_rows, swatch_cols);
    // Tells Learn that this is the first label actually learnt, which need not be label 0 when
    // that one is too small.
    bool first = true;
    for (int l = 0; l < label_count; ++l) {
        if (valid.Data(l, 0) == 0) {
            continue;
        }
        features->SetGrayImage(features->color_raster.R);
        features->ComputeRegionHistograms(labels, l);
        gray_model.Learn(kGrayIterations, first, l);
        first = false;
        potentials[l] = gray_model.ple.potentials.Data(0, 0);
        if (energy_maps != nullptr) {
            gray_model.EnergyMap(energy_maps[l]);
        }
        if (pictures != nullptr) {
            Raster<unsigned char> synth(kSynthSide, kSynthSide);
            gray_model.Synthesize(synth, l);
            pictures[l].SetDimension(features->color_raster.rows, features->color_raster.cols);
            Tile(pictures[l], synth);
        }
        // The same model serves the next label, so it gets the source plane back whether or not a
        // picture was synthesised.
        gray_model.SetImage(features->color_raster.R);
    }
}

void mcmcTextureLearner::LearnColor(mcmcHistogram* l_potentials, mcmcHistogram* u_potentials,
                                    mcmcHistogram* v_potentials, Matrix<double>* energy_maps,
                                    ColorRaster<unsigned char>* pictures)
{
    swatch_rows = swatch_cols = kSwatchSide;
    color_model.Init(features, &labels, &mask, swatch_rows, swatch_cols);
    // Once is enough for all labels, since the label map does not change in the loop; BuildSwatch
    // then only reweights the pieces.
    PrepareComponents();
    for (int l = 0; l < label_count; ++l) {
        if (valid.Data(l, 0) == 0) {
            continue;
        }
        BuildSwatch(l);
        features->ComputeRegionHistograms(labels, l);
        color_model.Learn(kColorIterations, true, l);
        l_potentials[l] = color_model.ple[0].potentials.Data(0, 0);
        u_potentials[l] = color_model.ple[1].potentials.Data(0, 0);
        v_potentials[l] = color_model.ple[2].potentials.Data(0, 0);
        if (energy_maps != nullptr) {
            color_model.EnergyMap(energy_maps[l]);
        }
        if (pictures != nullptr) {
            ColorRaster<unsigned char> synth;
            synth.SetSize(kSynthSide, kSynthSide);
            color_model.Synthesize(synth, l);
            ColorRaster<unsigned char>& picture = pictures[l];
            picture.SetSize(features->Rows(), features->Cols());
            Tile(picture.R, synth.R);
            Tile(picture.G, synth.G);
            Tile(picture.B, synth.B);
        }
        color_model.SetImage(features->color_raster);
    }
}

// Relabels a copy, so that labels keeps the original numbers, then gathers the statistics of all
// pieces in one pass over the image.
void mcmcTextureLearner::PrepareComponents()
{
    component_map.SetDimension(labels.rows, labels.cols);
    const int size = labels.rows * labels.cols;
    std::copy(labels.data, labels.data + size, component_map.data);
    component_map.RelabelRegions(false, nullptr);
    // The largest value names the count even when relabelling stopped early.
    int n = 0;
    for (int i = 0; i < size; ++i) {
        n = std::max(n, component_map.data[i] + 1);
    }
    centroids.assign(static_cast<std::size_t>(n), Point2D());
    component_sizes.SetDimension(n, 1);
    component_labels.SetDimension(n, 1);
    component_boxes.assign(static_cast<std::size_t>(n), Box());
    std::vector<double> row_sums(static_cast<std::size_t>(n), 0.0);
    std::vector<double> col_sums(static_cast<std::size_t>(n), 0.0);
    for (int k = 0; k < n; ++k) {
        component_sizes.Data(k, 0) = 0;
        // A component number without pixels keeps -1 and so matches no real label in BuildSwatch.
        component_labels.Data(k, 0) = -1;
    }
    for (int r = 0; r < labels.rows; ++r) {
        for (int c = 0; c < labels.cols; ++c) {
            const int k = component_map.Data(r, c);
            if (k < 0) {
                continue;
            }
            ++component_sizes.Data(k, 0);
            row_sums[k] += r;
            col_sums[k] += c;
            component_labels.Data(k, 0) = labels.Data(r, c);
            Box& box = component_boxes[k];
            box.min_col = std::min(box.min_col, c);
            box.max_col = std::max(box.max_col, c);
            box.min_row = std::min(box.min_row, r);
            box.max_row = std::max(box.max_row, r);
        }
    }
    for (int k = 0; k < n; ++k) {
        const int s = component_sizes.Data(k, 0);
        // Avoids dividing by zero for an empty component. Otherwise the mean is truncated: one
        // pixel in row 2 and one in row 3 give 2.5, stored as 2.
        if (s > 0) {
            centroids[k] =
                Point2D(static_cast<int>(row_sums[k] / s), static_cast<int>(col_sums[k] / s));
        }
    }
    if (n > 0) {
        // One bin per component, numbered from 0; BuildSwatch overwrites the bins with its own
        // weights.
        component_pdf.Set(0, n - 1, 1.0);
    }
}

// Needs PrepareComponents to have run. Each draw picks a piece of the label and a free swatch
// position, then pastes the piece with its centroid there, keeping pixels already filled.
bool mcmcTextureLearner::BuildSwatch(int label)
{
    const int n = static_cast<int>(centroids.size());
    bool any = false;
    for (int k = 0; k < n; ++k) {
        const bool mine = component_labels.Data(k, 0) == label;
        // Weighting by size favours large pieces; pieces of other labels get 0.
        component_pdf.bins.data[k] = mine ? component_sizes.Data(k, 0) : 0.0;
        // Stays false for a label without pixels, which skips the drawing and leaves the swatch
        // black.
        any = any || (mine && component_sizes.Data(k, 0) > 0);
    }
    const int side = kSwatchSide;
    Matrix<char> filled(side, side);
    filled.Zero();
    swatch.SetSize(side, side);
    std::memset(swatch.R.data, 0, static_cast<std::size_t>(side * side));
    std::memset(swatch.G.data, 0, static_cast<std::size_t>(side * side));
    std::memset(swatch.B.data, 0, static_cast<std::size_t>(side * side));
    DiscretePdf3D positions;
    positions.Set(0, side - 1, 1, 0, side - 1, 1, 0, 1, 1);
    for (int i = 0; i < side; ++i) {
        for (int j = 0; j < side; ++j) {
            positions.grid.At(i, j, 0) = 1.0;
            positions.grid.At(i, j, 1) = 1.0;
        }
    }
    int count = 0;
    // A region none of whose pieces holds its own centroid pixel could be drawn for ever.
    for (int draw = 0; any && count < side * side && draw < kMaxSwatchDraws; ++draw) {
        const int k = static_cast<int>(component_pdf.Sample());
        // The previous paste zeroed cells, so the grid must sum to 1 again before it is compared
        // with u. With two positions free, their four cells hold 0.25 each, and u = 0.6 stops at
        // the third cell, the second position.
        positions.Normalize();
        const double u = positions.rng.Next();
        // Fallback position if rounding keeps the running sum just below u.
        int r0 = side - 1;
        int c0 = side - 1;
        double sum = 0;
        bool found = false;
        for (int i = 0; i < side && !found; ++i) {
            for (int j = 0; j < side && !found; ++j) {
                for (int z = 0; z < 2 && !found; ++z) {
                    sum += positions.grid.At(i, j, z);
                    if (sum >= u) {
                        r0 = i;
                        c0 = j;
                        found = true;
                    }
                }
            }
        }
        if (k < 0 || k >= n) {
            continue;
        }
        const Box& box = component_boxes[k];
        const int cr = static_cast<int>(centroids[k].x);
        const int cc = static_cast<int>(centroids[k].y);
        for (int r = box.min_row; r <= box.max_row; ++r) {
            for (int c = box.min_col; c <= box.max_col; ++c) {
                // Tests the label, not the component, so other pieces of the same label inside the
                // box are pasted along. If the centroid pixel carries the label, it lands on the
                // drawn free position and the draw makes progress; for a ring-shaped piece it may
                // not.
                if (labels.Data(r, c) != label) {
                    continue;
                }
                // Shifts the centroid onto the drawn position: with centroid (40, 60) and position
                // (10, 20), image pixel (45, 58) goes to (15, 18).
                const int tr = r0 + r - cr;
                const int tc = c0 + c - cc;
                if (tr < 0 || tr >= side || tc < 0 || tc >= side || filled.Data(tr, tc) != 0) {
                    continue;
                }
                swatch.R.Data(tr, tc) = features->color_raster.R.Data(r, c);
                swatch.G.Data(tr, tc) = features->color_raster.G.Data(r, c);
                swatch.B.Data(tr, tc) = features->color_raster.B.Data(r, c);
                filled.Data(tr, tc) = 1;
                // Both layers must be cleared, or the filled position could still be drawn.
                positions.grid.At(tr, tc, 0) = 0.0;
                positions.grid.At(tr, tc, 1) = 0.0;
                ++count;
            }
        }
    }
    // Written even when the swatch is incomplete.
    WritePPM(swatch, tessel::FormatString("c_%d.ppm", label).c_str());
    return count == side * side;
}
