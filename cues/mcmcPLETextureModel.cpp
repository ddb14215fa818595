/*
 * Learns, scores and draws grey textures from one set of filter potentials, and holds the helper
 * functions and base-class steps that the colour model shares. Learn builds the candidate levels,
 * fills the response tables, and alternates weighted sweeps over the region's pixels with
 * potential updates. Synthesize and EnergyMap then use those candidates and potentials, so Learn
 * has to run before them; with 0 iterations it reads the potentials from the region's file. All
 * three turn level energies into weights the same way: find the lowest energy, then take exp of
 * the negative gap to it.
 */
#include "cues/mcmcPLETextureModel.h"

#include "cues/PPMFile.h"
#include "cues/mcmcPLETextureModel_Support.h"
#include "numeric/ElementCast.h"
#include "numeric/TextParse.h"
#include "numeric/zelt_Rand.h"
#include "platform/File.h"
#include "platform/ProgressCtrl.h"
#include "platform/TextIO.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace {

std::string& ResponseFolderSetting()
{
    // A function-local static is built on first use, so code that runs during static
    // initialisation elsewhere can already set or read the folder.
    static std::string folder;
    return folder;
}

}  // namespace

namespace tessel {

std::string ResponseFolder()
{
    if (ResponseFolderSetting().empty()) {
        // The error_code overload reports failure without throwing, and "/tmp" stands in then. The
        // lookup is repeated on each call while the setting is empty, so setting an empty folder
        // returns to this default.
        std::error_code error;
        const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
        return error ? std::string("/tmp") : temp.string();
    }
    return ResponseFolderSetting();
}

void SetResponseFolder(const std::string& folder)
{
    ResponseFolderSetting() = folder;
}

std::string ResponseFilePath(int id)
{
    // Id 7 gives "7.rsp" inside the folder; the path operator supplies the separator, so the
    // folder may be set with or without a trailing one.
    return (std::filesystem::path(ResponseFolder()) / FormatString("%d.rsp", id)).string();
}

void ProgressRange(int low, int high)
{
    if (g_pProgressCtrl != nullptr) {
        g_pProgressCtrl->SetRange(low, high);
        g_pProgressCtrl->ShowWindow(true);
    }
}

void ProgressPos(int pos)
{
    // Without a progress control the three progress calls do nothing, so the models also run
    // without a window. Setting a position shows the control too, which brings it back after
    // ProgressHide.
    if (g_pProgressCtrl != nullptr) {
        g_pProgressCtrl->SetPos(pos);
        g_pProgressCtrl->ShowWindow(true);
    }
}

void ProgressHide()
{
    if (g_pProgressCtrl != nullptr) {
        g_pProgressCtrl->ShowWindow(false);
    }
}

void RoundTripPotential(mcmcHistogram& h)
{
    // Prints with 14 decimals and parses the text back, so the value in memory loses what the text
    // cannot carry: 0.1234567890123456 becomes 0.12345678901235. If parsing fails the value stays
    // as it was.
    auto trip = [](double& v) {
        double parsed = 0;
        if (ParseDouble(FormatString("%.14lf", v), parsed)) {
            v = parsed;
        }
    };
    trip(h.x_min);
    trip(h.d);
    trip(h.below);
    trip(h.above);
    for (int i = 0; i < h.count; ++i) {
        trip(h.bins[i]);
    }
}

void WritePotentials(std::FILE* f, mcmcPLE& ple)
{
    for (int j = 0; j < ple.filter_count; ++j) {
        ple.potentials.Data(j, 0).Write(f);
    }
}

// Appends to staged and leaves ple untouched, so a file that breaks off halfway changes no
// potential. After a false return staged may hold some entries, and the caller must discard them.
bool ReadPotentials(std::FILE* f, const mcmcPLE& ple, std::vector<mcmcHistogram>& staged)
{
    for (int j = 0; j < ple.filter_count; ++j) {
        mcmcHistogram h = ple.potentials.Data(j, 0);
        // A potential of another size would not fit the response bins.
        if (h.Read(f) != ple.potentials.Data(j, 0).count || h.count <= 0) {
            return false;
        }
        staged.push_back(h);
    }
    return true;
}

void CommitPotentials(mcmcPLE& ple, const std::vector<mcmcHistogram>& staged, std::size_t& next)
{
    for (int j = 0; j < ple.filter_count; ++j) {
        // The cast assigns the mcmcHistogram part alone, so anything a derived element type adds
        // is kept. The index next moves on for the caller, which lets several models draw from one
        // staged list in turn.
        static_cast<mcmcHistogram&>(ple.potentials.Data(j, 0)) = staged[next++];
    }
    ple.PotentialsChanged();
}

std::FILE* OpenPotentialFile(const char* path, const char* mode)
{
    // A null path never reaches fopen, so callers have a single null result to test for both a
    // missing path and a failed open.
    return path == nullptr ? nullptr : std::fopen(path, mode);
}

void KeepWrittenPotentials(mcmcPLE& ple)
{
    for (int j = 0; j < ple.filter_count; ++j) {
        RoundTripPotential(ple.potentials.Data(j, 0));
    }
    ple.PotentialsChanged();
}

double LowestEnergy(const double* energies, int n)
{
    // The start value lies far above kOutsideEnergy, so real candidates replace it; it is returned
    // unchanged when n is 0.
    double m = 1e10;
    for (int k = 0; k < n; ++k) {
        m = std::min(m, energies[k]);
    }
    return m;
}

// Sums exp(-(energy - lowest)) and takes the log, leaving out gaps above the limit. Energies 5, 5
// and 9000 with lowest 5 give gaps 0, 0 and 8995, a sum of 2 and a result of 0.693. The caller
// must account for lowest itself.
double LogPartition(const double* energies, int n, double lowest)
{
    double s = 0;
    for (int k = 0; k < n; ++k) {
        if (energies[k] - lowest <= mcmcPLETextureModel::kMaxEnergyGap) {
            s += std::exp(-(energies[k] - lowest));
        }
    }
    return std::log(s);
}

int DrawCandidate(RandomUniform& uniform, int count)
{
    // With 16 candidates a draw of 0.5 gives index 8. The min keeps the index at 15 should the
    // product ever reach 16.
    return std::min(static_cast<int>(uniform.Draw() * count), count - 1);
}

double WeightOf(double gap)
{
    return gap > mcmcPLETextureModel::kMaxEnergyGap ? 0.0 : std::exp(-gap);
}

std::uint8_t ToByte(double v)
{
    return ToElement<unsigned char>(v);
}

}  // namespace tessel

void mcmcPLETextureModel::Init(mcmcImageFeatures* features_, const Matrix<int>* labels_,
                               const Matrix<int>* /*mask*/, int rows_, int cols_)
{
    features = features_;
    labels = labels_;
    rows = rows_;
    cols = cols_;
}

void mcmcPLETextureModel::SetFeatures(mcmcImageFeatures* features_)
{
    features = features_;
}

void mcmcPLETextureModel::BeginEnergyMap(Matrix<double>& out)
{
    // The size must be taken before the padding, so that out matches the unpadded image. Pixel (0,
    // 0) of out then corresponds to (kMargin, kMargin) in the padded features, which is why the
    // progress range is shifted as well.
    out.SetDimension(features->Rows(), features->Cols());
    out.Zero();
    features->PadAll(kMargin, kMargin);
    features->ComputeResponsesAll();
    tessel::ProgressRange(kMargin, out.rows + kMargin);
}

void mcmcPLETextureModel::EndEnergyMap()
{
    features->CropAll(kMargin, kMargin);
    // Cropping changes the images, so the responses are computed again; otherwise later users
    // would read those of the padded picture.
    features->ComputeResponsesAll();
    tessel::ProgressHide();
}

double mcmcPLETextureModel::StepSize(int i)
{
    int k = 0;
    // Each end is exclusive: iteration 19 still uses 0.5, iteration 20 uses 0.4, and iteration 100
    // passes two ends and gets 0.3. The bound of 3 stops the walk at the last size, 0.2.
    while (k < 3 && i >= kStepEnds[k]) {
        ++k;
    }
    return kSteps[k];
}

void mcmcPLEGrayTexture::PrepareCandidates()
{
    ple.Init(&features->gray_bank, use_tables, rows, cols);
    candidate_count = ple.LevelCount();
    candidate_bins.resize(static_cast<std::size_t>(candidate_count));
    candidate_values.resize(static_cast<std::size_t>(candidate_count));
    for (int i = 0; i < candidate_count; ++i) {
        candidate_bins[i] = i;
        // Candidate i is the lower edge of level i, so a step of 16 from a minimum of 0 puts
        // candidate 3 at 48. Because index and level agree, level energies can be indexed by
        // candidate directly.
        candidate_values[i] = i * ple.level_step + ple.level_min;
    }
}

void mcmcPLEGrayTexture::TableWindow(int& r0, int& r1, int& c0, int& c1) const
{
    // Both ends are inclusive. With 100 rows and a border of 8 the window runs from 8 to 91, which
    // is 84 rows, the same count as Rows() - 2 * border in Learn.
    const int b = features->border;
    r0 = b;
    r1 = features->Rows() - b - 1;
    c0 = b;
    c1 = features->Cols() - b - 1;
}

void mcmcPLEGrayTexture::FillTables(int /*region*/)
{
    if (!use_tables) {
        return;
    }
    int r0, r1, c0, c1;
    TableWindow(r0, r1, c0, c1);
    ple.FillTables(r0, r1, c0, c1);
}

bool mcmcPLEGrayTexture::IsValid(double value) const
{
    // Compared as a double before any cast to int, so huge values cannot overflow, and floor sends
    // values just below level_min to -1 instead of 0.
    const double b = std::floor((value - ple.level_min) / ple.level_step);
    return b >= 0 && b < ple.LevelCount();
}

bool mcmcPLEGrayTexture::SaveResponses(int id)
{
    tessel::File file;
    if (!file.Open(tessel::ResponseFilePath(id), tessel::File::Mode::Create)) {
        return false;
    }
    return ple.WriteTables(file);
}

bool mcmcPLEGrayTexture::LoadResponses(int id)
{
    if (id == loaded_response) {
        return true;
    }
    tessel::File file;
    if (!file.Open(tessel::ResponseFilePath(id), tessel::File::Mode::Read) ||
        !ple.ReadTables(file)) {
        return false;
    }
    // Recorded only after a complete read, so a failed load is not mistaken for this id on the
    // next call.
    loaded_response = id;
    return true;
}

void mcmcPLEGrayTexture::SetPixel(int row, int col, double value)
{
    ple.bank->UpdatePixel(row, col, value);
}

void mcmcPLEGrayTexture::SetImage(const Matrix<unsigned char>& picture)
{
    Matrix<double> plane(picture.rows, picture.cols);
    for (int i = 0; i < picture.rows * picture.cols; ++i) {
        plane.data[i] = picture.data[i];
    }
    // Before PrepareCandidates has run, ple has no bank yet; it gets the features' grey bank here
    // so that a picture can be set first.
    if (ple.bank == nullptr) {
        ple.bank = &features->gray_bank;
    }
    ple.SetImage(plane);
}

// Text: every filter's potential as a histogram block, then a line of 23 dashes.
bool mcmcPLEGrayTexture::WriteParams(const char* path)
{
    std::FILE* f = tessel::OpenPotentialFile(path, "w");
    if (f == nullptr) {
        return false;
    }
    tessel::WritePotentials(f, ple);
    std::fputs(tessel::kPotentialSeparator, f);
    // Buffered text may reach the disk only on closing, so the result of fclose decides whether
    // the write counts as done.
    return std::fclose(f) == 0;
}

bool mcmcPLEGrayTexture::ReadParams(const char* path)
{
    std::FILE* f = tessel::OpenPotentialFile(path, "r");
    if (f == nullptr) {
        return false;
    }
    std::vector<mcmcHistogram> staged;
    const bool ok = tessel::ReadPotentials(f, ple, staged);
    std::fclose(f);
    if (!ok) {
        return false;
    }
    std::size_t next = 0;
    tessel::CommitPotentials(ple, staged, next);
    return true;
}

void mcmcPLEGrayTexture::Learn(int iterations, bool use_tables_, int region)
{
    use_tables = use_tables_;
    // Needed even with 0 iterations: ReadParams compares the file with the filter and bin counts
    // that this call sets up.
    PrepareCandidates();
    std::vector<double> weights(static_cast<std::size_t>(candidate_count));
    // The tables are about to change, so forgetting the id makes the next LoadResponses read its
    // file again.
    loaded_response = -1;
    const std::string name = tessel::FormatString("a_%d.bta", region);
    const int b = features->border;
    int r0, r1, c0, c1;
    TableWindow(r0, r1, c0, c1);
    if (iterations > 0) {
        FillTables(region);
        if (!ple.TablesMatch(r0, r1, c0, c1)) {
            // Tables kept from an earlier region must hold this image's bins in this
            // region's ranges; anything else is built and filled again.
            ple.Init(ple.bank, true, rows, cols);
            // Called on ple directly, because this class's FillTables returns at once when
            // use_tables is false.
            ple.FillTables(r0, r1, c0, c1);
        }
        tessel::ProgressRange(0, iterations);
        tessel::ProgressPos(0);
    }
    // Limits the sweep to pixels that have both a table cell and a label. With 100 feature rows, a
    // border of 5 and 60 label rows this is min(90, 55) = 55, so the last label row read is 59.
    // Table cells count from the window's corner, labels from the map's.
    const int window_rows = std::min(features->Rows() - 2 * b, labels->rows - b);
    const int window_cols = std::min(features->Cols() - 2 * b, labels->cols - b);
    auto sweep = [&](int i) {
        ple.ClearModelHistograms();
        for (int j = 0; j < window_rows; ++j) {
            for (int k = 0; k < window_cols; ++k) {
                if (labels->Data(b + j, b + k) != region) {
                    continue;
                }
                ple.ClearSweepHistograms();
                ple.ComputeLevelEnergiesFromTable(j, k);
                const double* e = ple.level_energies.data;
                // Measuring from the lowest energy gives the best level weight 1, so the weights
                // cannot all underflow to 0.
                const double m = tessel::LowestEnergy(e, candidate_count);
                for (int l = 0; l < candidate_count; ++l) {
                    ple.AddToSweep(tessel::WeightOf(e[l] - m), candidate_values[l], j, k);
                }
                ple.AccumulateSweep();
            }
        }
        return ple.UpdatePotentials(StepSize(i));
    };
    tessel::RunLearningIterations(iterations, sweep, [&] { WriteParams(name.c_str()); });
    tessel::ProgressHide();
    if (iterations != 0) {
        WriteParams(name.c_str());
        // The potentials in use are those the file holds, without trusting a file that may
        // not have been written.
        tessel::KeepWrittenPotentials(ple);
    } else {
        ReadParams(name.c_str());
    }
}

void mcmcPLEGrayTexture::Synthesize(Raster<unsigned char>& out, int region)
{
    if (candidate_count <= 0 || out.rows <= 0 || out.cols <= 0) {
        return;
    }
    // A 64 by 64 picture is worked on as 84 by 84. The margin keeps its starting values throughout
    // and only gives the filters neighbours at the edges.
    const int rows_ = out.rows + 2 * kMargin;
    const int cols_ = out.cols + 2 * kMargin;
    Raster<unsigned char> working(rows_, cols_);
    if (region >= 0) {
        DiscretePdf start;
        start.Set(ple.level_min, ple.level_max, ple.level_step);
        features->AddRegionIntensities(start, *labels, region);
        start.BuildSamplingTable(true);
        for (int i = 0; i < rows_ * cols_; ++i) {
            const double v = start.SampleFromTable();
            working.data[i] = v < 0 ? 255 : tessel::ToByte(v);
        }
    } else {
        RandomUniform uniform;
        for (int i = 0; i < rows_ * cols_; ++i) {
            working.data[i] =
                tessel::ToByte(candidate_values[tessel::DrawCandidate(uniform, candidate_count)]);
        }
    }
    // Has to precede the sweeps: it loads the start picture into the bank and makes sure ple has
    // one, which the reference to its input below relies on.
    SetImage(working);
    tessel::ProgressRange(0, kSweeps);
    DiscretePdf choice;
    choice.Set(0, candidate_count - 1, 1.0);
    const Raster<double>& image = ple.bank->input;
    for (int s = 0; s < kSweeps; ++s) {
        tessel::ProgressPos(s);
        for (int r = kMargin; r < out.rows + kMargin; ++r) {
            for (int c = kMargin; c < out.cols + kMargin; ++c) {
                ple.ComputeLevelEnergies(r, c);
                const double* e = ple.level_energies.data;
                const double m = tessel::LowestEnergy(e, candidate_count);
                for (int k = 0; k < candidate_count; ++k) {
                    choice.bins.data[k] = tessel::WeightOf(e[k] - m);
                }
                const int k = static_cast<int>(choice.Sample());
                // Updating the responses at once lets the next pixel be drawn given this new
                // value, as Gibbs sampling requires.
                SetPixel(r, c, candidate_values[k]);
            }
        }
        for (int i = 0; i < rows_ * cols_; ++i) {
            working.data[i] = tessel::ToByte(image.data[i]);
        }
        WritePPMGray(working, "aa.ppm");
    }
    for (int r = 0; r < out.rows; ++r) {
        for (int c = 0; c < out.cols; ++c) {
            out.Data(r, c) = working.Data(r + kMargin, c + kMargin);
        }
    }
    tessel::ProgressHide();
}

void mcmcPLEGrayTexture::EnergyMap(Matrix<double>& out)
{
    BeginEnergyMap(out);
    const int rows_ = out.rows;
    const int cols_ = out.cols;
    std::vector<double> energies(static_cast<std::size_t>(candidate_count));
    for (int r = kMargin; r < rows_ + kMargin; ++r) {
        for (int c = kMargin; c < cols_ + kMargin; ++c) {
            tessel::ProgressPos(r);
            ple.ComputeLevelEnergies(r, c);
            const double* e = ple.level_energies.data;
            for (int k = 0; k < candidate_count; ++k) {
                // An outside candidate gets 9000, which is normally far more than 700 above the
                // best and so adds nothing to the partition sum.
                energies[k] = IsValid(candidate_values[k]) ? e[k] : kOutsideEnergy;
            }
            const double m = tessel::LowestEnergy(energies.data(), candidate_count);
            const double own = features->intensity.Data(r - kMargin, c - kMargin);
            const double level = std::floor((own - ple.level_min) / ple.level_step);
            const double actual = IsValid(own) ? e[static_cast<int>(level)] : kOutsideEnergy;
            // This is -log of exp(-actual) divided by the sum over all candidates, with m
            // cancelled out. Two candidates of equal energy give 0 + log 2 = 0.693, the negative
            // log of one half.
            out.Data(r - kMargin, c - kMargin) =
                actual - m + tessel::LogPartition(energies.data(), candidate_count, m);
        }
    }
    EndEnergyMap();
}
