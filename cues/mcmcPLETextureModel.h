#pragma once

#include "cues/mcmcImageFeatures.h"
#include "cues/mcmcPLE.h"
#include "numeric/ColorRaster.h"
#include "numeric/Matrix.h"
#include "numeric/zelt_Raster.h"

#include <string>
#include <vector>

namespace tessel {

/// Folder of the response files "%d.rsp"; the system's temporary folder until set.
std::string ResponseFolder();
void SetResponseFolder(const std::string& folder);
/// The response file of an id in the response folder.
std::string ResponseFilePath(int id);

}  // namespace tessel

/// Base of the texture models: the image features they work on (not owned), the size of their
/// response tables and the region label map (not owned).
class mcmcPLETextureModel {
public:
    /// Iterations up to which each learning step size holds, and the sizes.
    static constexpr int kStepEnds[3] = {20, 100, 200};
    static constexpr double kSteps[4] = {0.5, 0.4, 0.3, 0.2};
    /// Energy of a candidate whose value lies outside the levels.
    static constexpr double kOutsideEnergy = 9000.0;
    /// Candidates this far above the best get weight 0 instead of underflowing.
    static constexpr double kMaxEnergyGap = 700.0;
    static constexpr int kSweeps = 30;
    /// Margin around a synthesised picture and around the image of an energy map.
    static constexpr int kMargin = 10;

    mcmcPLETextureModel() = default;
    virtual ~mcmcPLETextureModel() = default;
    mcmcPLETextureModel(const mcmcPLETextureModel&) = delete;
    mcmcPLETextureModel& operator=(const mcmcPLETextureModel&) = delete;

    /// The mask is not used.
    virtual void Init(mcmcImageFeatures* features, const Matrix<int>* labels,
                      const Matrix<int>* mask, int rows, int cols);
    virtual void SetFeatures(mcmcImageFeatures* features);

    /// The learning step size of iteration i.
    static double StepSize(int i);

    mcmcImageFeatures* features = nullptr;
    int rows = 0;
    int cols = 0;
    const Matrix<int>* labels = nullptr;
    int loaded_response = -1;
    bool use_tables = true;
    int candidate_count = 0;

protected:
    /// Sizes out to the features and zeroes it, pads the features by the margin and shows the
    /// progress over its rows.
    void BeginEnergyMap(Matrix<double>& out);
    /// Takes the margin off the features again and hides the progress.
    void EndEnergyMap();
};

/// Texture model of a grey region on the features' grey bank.
class mcmcPLEGrayTexture : public mcmcPLETextureModel {
public:
    /// Learns the potentials of the pixels labelled `region` over `iterations` iterations,
    /// writing them to "a_%d.bta" as it goes; with 0 iterations they are read from that file.
    virtual void Learn(int iterations, bool use_tables, int region);
    /// out(r, c) = negative log conditional probability of the pixel's own intensity.
    virtual void EnergyMap(Matrix<double>& out);
    /// Gibbs-sampled picture of out's size (which must be set); region -1 starts from
    /// uniformly drawn levels, else from the region's intensities. Rewrites "aa.ppm" per sweep.
    virtual void Synthesize(Raster<unsigned char>& out, int region);
    /// Potential file; false when the path is null or the file cannot be opened (or, on
    /// reading, does not hold a potential of the right size for every filter).
    virtual bool WriteParams(const char* path);
    virtual bool ReadParams(const char* path);
    virtual void SetImage(const Matrix<unsigned char>& picture);
    virtual void PrepareCandidates();
    virtual void FillTables(int region);
    virtual bool IsValid(double value) const;
    virtual bool SaveResponses(int id);
    virtual bool LoadResponses(int id);
    /// Changes one pixel of the bank's image, updating its responses.
    void SetPixel(int row, int col, double value);

    mcmcPLE ple;
    std::vector<int> candidate_bins;
    std::vector<double> candidate_values;

private:
    /// Table window and whether learning must (re)fill it.
    void TableWindow(int& r0, int& r1, int& c0, int& c1) const;
};

/// Texture model of a colour region on the six colour banks (L*, u*, v*, L*+u*, L*+v*,
/// u*+v*).
class mcmcPLEColorTexture : public mcmcPLETextureModel {
public:
    static constexpr int kMembers = 6;

    virtual void Learn(int iterations, bool use_tables, int region);
    virtual void EnergyMap(Matrix<double>& out);
    /// out must hold its size; its L*u*v* planes are filled along with its colour planes.
    virtual void Synthesize(ColorRaster<unsigned char>& out, int region);
    virtual bool WriteParams(const char* path);
    virtual bool ReadParams(const char* path);
    /// The picture's L*u*v* planes must be computed.
    virtual void SetImage(const ColorRaster<unsigned char>& picture);
    virtual void PrepareCandidates();
    virtual void FillTables(int region);
    virtual bool IsValid(double x, double y, double z) const;
    virtual bool SaveResponses(int id);
    virtual bool LoadResponses(int id);
    void SetPixel(int row, int col, double x, double y, double z);

    mcmcPLE ple[kMembers];
    std::vector<int> candidate_bins[kMembers];
    std::vector<double> candidate_x;
    std::vector<double> candidate_y;
    std::vector<double> candidate_z;

private:
    /// Candidate k's energy from the members' level energies; kOutsideEnergy when a marginal
    /// leaves its levels.
    double CandidateEnergy(int k) const;
};
