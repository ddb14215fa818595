#pragma once

#include "cues/mcmcImageFeatures.h"
#include "cues/mcmcPLETextureModel.h"
#include "numeric/ColorRaster.h"
#include "numeric/Matrix.h"
#include "numeric/Point2D.h"
#include "numeric/mcmcHistogram.h"
#include "numeric/zelt_Rand.h"
#include "numeric/zelt_Raster.h"

#include <cstdint>
#include <vector>

/// Learns one texture model per label of a label map: the learned potentials, an energy map
/// over the image and a synthesised picture per label. Owns one colour and one grey model and
/// reuses them label after label; the features are the caller's. Labels of fewer than
/// kMinPixels pixels are skipped and their result entries left as they were.
class mcmcTextureLearner {
public:
    static constexpr int kMinPixels = 3600;
    /// Side of the colour swatch cut out of a region.
    static constexpr int kSwatchSide = 100;
    /// Draws after which BuildSwatch gives up on filling the swatch.
    static constexpr int kMaxSwatchDraws = 100000;

    mcmcTextureLearner() = default;
    ~mcmcTextureLearner() = default;
    mcmcTextureLearner(const mcmcTextureLearner&) = delete;
    mcmcTextureLearner& operator=(const mcmcTextureLearner&) = delete;

    /// Remembers the features, copies the labels and counts every label's pixels; negative
    /// labels count for no label.
    void Setup(const Matrix<int>& label_map, mcmcImageFeatures* features);
    /// Every array is indexed by label and holds at least label_count entries; the energy maps
    /// and pictures may be null.
    void LearnColor(mcmcHistogram* l_potentials, mcmcHistogram* u_potentials,
                    mcmcHistogram* v_potentials, Matrix<double>* energy_maps,
                    ColorRaster<unsigned char>* pictures);
    void LearnGray(mcmcHistogram* potentials, Matrix<double>* energy_maps,
                   Raster<unsigned char>* pictures);
    /// The 4-connected pieces of the labels with their sizes, centroids, labels and boxes.
    void PrepareComponents();
    /// Pastes pieces of the label into the swatch and writes it to "c_%d.ppm". Returns false
    /// when the draws ran out before every swatch pixel was filled (the swatch then holds the
    /// pixels filled so far, the rest black).
    bool BuildSwatch(int label);

    /// 1 for a label of at least kMinPixels pixels; label_count x 1.
    Array2D<unsigned char> valid;
    mcmcImageFeatures* features = nullptr;
    /// Largest label + 1.
    int label_count = 0;
    ColumnVector<std::int32_t> pixel_counts;
    Matrix<int> labels;
    /// Passed to the models' Init, which do not use it.
    Matrix<int> mask;
    int swatch_rows = 0;
    int swatch_cols = 0;
    mcmcPLEColorTexture color_model;
    mcmcPLEGrayTexture gray_model;
    ColorRaster<unsigned char> swatch;
    Raster<int> component_map;
    DiscretePdf component_pdf;
    /// x the mean row, y the mean column, each truncated.
    std::vector<Point2D> centroids;
    ColumnVector<std::int32_t> component_sizes;
    ColumnVector<std::int32_t> component_labels;
    /// Per component: smallest column, largest column, smallest row, largest row.
    struct Box {
        int min_col = 9999;
        int max_col = -1;
        int min_row = 9999;
        int max_row = -1;
    };
    std::vector<Box> component_boxes;
};
