#pragma once

#include "cues/mcmcFilterBank.h"
#include "numeric/ColorRaster.h"
#include "numeric/Matrix.h"
#include "numeric/zelt_Rand.h"
#include "numeric/zelt_Raster.h"

#include <cstdint>

/// The image context of one segmentation run or image experiment: the colour image with its
/// L*u*v* planes, grey intensity, channel planes and their pairwise sums, colour edge
/// strength, smoothed intensity and detail, and seven filter banks (six on the colour channels
/// and sums, one on the intensity). Built once from the photo; owns every plane and bank. The
/// colour flag chooses the active banks: the six colour banks, or the grey bank.
class mcmcImageFeatures {
public:
    mcmcImageFeatures() = default;
    virtual ~mcmcImageFeatures() = default;
    mcmcImageFeatures(const mcmcImageFeatures&) = delete;
    mcmcImageFeatures& operator=(const mcmcImageFeatures&) = delete;

    /// Fills every plane from the image; the banks are left as they are.
    void Build(const ColorRaster<unsigned char>& image, bool is_color);

    /// The working size: the input of the first active bank when it has one, else the image's.
    /// After PadAll this is the padded size.
    int Rows() const;
    int Cols() const;

    /// Active banks get the basic kernel set; border 0.
    virtual void BuildColorFilters();
    /// Active banks get the texture kernel set (the grey bank with fixed response ranges);
    /// border 4. Builds the colour banks on a colour image despite the name.
    virtual void BuildGrayFilters();
    virtual void ComputeHistograms();
    virtual void ComputeRegionHistograms(const Matrix<int>& labels, int label);
    /// Adds every pixel of the label's intensity to pdf, weight 1.
    virtual void AddRegionIntensities(DiscretePdf& pdf, const Matrix<int>& labels, int label);
    /// Adds 1 to the grid cell nearest to every pixel's integer L*u*v* (lower cell on a tie);
    /// pixels outside the grid add nothing.
    virtual void AddRegionColors(DiscretePdf3D& pdf, const Matrix<int>& labels, int label);
    /// intensity and the grey bank's input take the image; the grey bank's responses are
    /// recomputed with its kernels.
    virtual void SetGrayImage(const Matrix<unsigned char>& image);
    virtual void PadAll(int pad_rows, int pad_cols);
    virtual void CropAll(int pad_rows, int pad_cols);
    virtual void ComputeResponsesAll();

    /// Filters of the active banks together.
    int FilterCount() const;
    /// Starts the walk over the active banks' responses (bank order, then filter order):
    /// filter 0 of the first active bank, with its histogram bin width. nullptr (bin width
    /// untouched) when that bank has no filter, responses or histograms.
    Raster<double>* FirstResponse(double* bin_width);
    /// The next response of the walk; nullptr (bin width untouched) past the last filter, for
    /// a position below 0, or when its bank lacks responses or histograms.
    Raster<double>* NextResponse(double* bin_width);

    ColorRaster<unsigned char> color_raster;
    Raster<double> intensity;
    Raster<double> L_plane;
    Raster<double> u_plane;
    Raster<double> v_plane;
    Raster<double> Lu_plane;
    Raster<double> Lv_plane;
    Raster<double> uv_plane;
    /// At most 5.0.
    Raster<double> edge_strength;
    Raster<double> smoothed;
    Raster<double> detail;
    /// On L, u, v, L+u, L+v, u+v, in this order.
    mcmcFilterBank color_banks[6];
    mcmcFilterBank gray_bank;
    /// Rows and columns left out at each image edge by the histogram operations.
    std::int32_t border = 0;
    /// Written by the segmentation layer: the first component of each pixel's region mean.
    Raster<double> reconstruction;
    /// The intensity as built; the grey region models read it.
    Raster<double> gray_plane;
    Raster<double> last_reconstruction;
    double L_min = 0;
    double L_max = 0;
    double u_min = 0;
    double u_max = 0;
    double v_min = 0;
    double v_max = 0;
    bool is_color = false;
    std::int32_t response_cursor = 0;

private:
    /// The bank and filter at position `index` of the response walk; false beyond it.
    bool LocateResponse(int index, mcmcFilterBank*& bank, int& filter);
};

/// Sum of the elements above 0.
double SumPositive(const Matrix<double>& m);
/// Sum of the elements below 0.
double SumNegative(const Matrix<double>& m);
