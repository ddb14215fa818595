/*
 * Models a region of a grey image by how often each grey level occurs in it, and scores a pixel by
 * how rare its level is. Fitting counts the pixels of a batch of components into one table each,
 * turns the frequencies into energies and copies component 0 into the model's own mean and table.
 * The energy pass reads the batch tables and falls back on the model's own where the batch is
 * short. Cloning takes one component out of the batch, so it belongs after both passes. Drawing
 * grey levels needs PrepareSampler first, which turns the energies back into frequencies.
 */
#include "models/mcmcModelDelta.h"

#include "cues/mcmcImageFeatures.h"
#include "models/GreyModelSupport.h"
#include "models/mcmcModelFactory.h"
#include "models/mcmcModelRecord.h"
#include "platform/File.h"

#include <cmath>
#include <cstdio>

namespace {

// The span of 220 in steps of 6 gives 36.67, hence 37 bins: the last one starts at 251 and runs up
// to 257, past kTableMax.
constexpr double kTableMin = 35;
constexpr double kTableMax = 255;
constexpr double kTableBin = 6;
/// Frequencies at or below this count as an empty bin, which scores kEmptyBinEnergy.
constexpr double kSmallestFrequency = 1e-20;
// Keeps the score of a level the fit never saw finite, where -ln 0 would be infinite.
constexpr double kEmptyBinEnergy = 20;

}  // namespace

mcmcModelDelta::mcmcModelDelta()
{
    type = 10;
    pixel_cost = 0.25;
}

mcmcModelDelta& mcmcModelDelta::operator=(const mcmcModelDelta& other)
{
    if (&other == this) {
        return *this;
    }
    mcmcRegionModel::operator=(other);
    mean = other.mean;
    likelihood_table = other.likelihood_table;
    return *this;
}

void mcmcModelDelta::AssignAsCreated(const mcmcModelDelta& other)
{
    // A self-copy leaves before the reset, so it takes no draws and keeps its batch arrays.
    if (&other == this) {
        return;
    }
    ResetAsCreated();
    // The table's own assignment keeps its bins for an empty source, a new model has none.
    tessel::AssignTable(likelihood_table, other.likelihood_table);
    *this = other;
}

void mcmcModelDelta::ResetAsCreated()
{
    EmptyBatchBuffers();
    values.clear();
    likelihood_tables.clear();
    // A new model's sampler takes two draws.
    sampler = DiscretePdf();
}

// Type field after the head: float64 mean.
bool mcmcModelDelta::Write(tessel::File& f) const
{
    return mcmcModel::Write(f) && f.WriteF64(mean);
}

bool mcmcModelDelta::Read(tessel::File& f)
{
    // Everything is read into locals first, so a short record or a mean that is not finite returns
    // false with the model as it was.
    tessel::ModelRecordHead head;
    double m = 0;
    if (!tessel::ReadModelRecordHead(f, head) || !f.ReadF64(m) || !std::isfinite(m)) {
        return false;
    }
    tessel::TakeModelRecordHead(*this, head);
    mean = m;
    return true;
}

void mcmcModelDelta::AllocBatchTables(int b)
{
    // A zero or negative b gives empty arrays; cast directly, a negative one would become a huge
    // size.
    const std::size_t n = b > 0 ? static_cast<std::size_t>(b) : 0;
    values.assign(n, 0.0);
    likelihood_tables.assign(n, mcmcHistogram());
    for (mcmcHistogram& table : likelihood_tables) {
        table.Set(kTableMin, kTableMax, kTableBin);
    }
}

// Sums the grey values and fills the bins in the same pass. It reads the intensity plane while
// ComputeEnergy reads gray_plane, so both must use the same grey scale for the table to apply.
bool mcmcModelDelta::EstimateMeans(int a, int b)
{
    mean = 0;
    num_pixels = 0;
    AllocBatchTables(b);
    const std::size_t n_components = values.size();
    if (image == nullptr || n_components == 0) {
        return false;
    }
    const Matrix<double>& plane = image->intensity;
    std::vector<double> sums(n_components, 0.0);
    std::vector<int> counts(n_components, 0);
    ForEachComponentRunShared(a, b, plane.rows, plane.cols, [&](int i, int r, int first, int last) {
        const double* grey = plane.row_ptrs[r];
        mcmcHistogram& table = likelihood_tables[i];
        // The totals are updated without a lock, so two runs of the same component must not be
        // handled at the same time.
        double sum = sums[i];
        for (int c = first; c < last; ++c) {
            const double g = grey[c];
            // Grey 100 gives floor(65 / 6) = 10 and counts in bin 10, 34 gives -1 and goes below,
            // 257 gives 37 and goes above. Without floor, a cast would round -0.17 to 0 and put 34
            // in the first bin.
            const double bin = std::floor((g - table.x_min) / table.d);
            if (bin < 0) {
                table.below += 1;
            } else if (bin < table.count) {
                table.bins[static_cast<int>(bin)] += 1;
            } else {
                table.above += 1;
            }
            sum += g;
        }
        sums[i] = sum;
        counts[i] += last - first;
    });
    for (std::size_t i = 0; i < n_components; ++i) {
        // A component without pixels keeps the 0 that AllocBatchTables wrote.
        if (counts[i] > 0) {
            values[i] = sums[i] / counts[i];
        }
        mcmcHistogram& table = likelihood_tables[i];
        // Must come before the logarithm, as the bins hold counts until here. A bin with a quarter
        // of the pixels ends as -ln 0.25 = 1.39.
        table.Normalize();
        for (int j = 0; j < table.count; ++j) {
            const double f = table.bins[j];
            table.bins[j] = f > kSmallestFrequency ? -std::log(f) : kEmptyBinEnergy;
        }
    }
    // Component 0 doubles as the model itself: AdjustEnergy, PixelEnergy and PrepareSampler read
    // these copies and not the batch.
    mean = values[0];
    num_pixels = counts[0];
    likelihood_table = likelihood_tables[0];
    return num_pixels > 0;
}

bool mcmcModelDelta::ComputeEnergy(int a, int b)
{
    const std::size_t n_components = b > 0 ? static_cast<std::size_t>(b) : 0;
    // With no batch, as after ClearBatch, a single component is scored by the model's own table.
    if (likelihood_tables.empty() && b == 1) {
        values.assign(1, mean);
        likelihood_tables.assign(1, likelihood_table);
    }
    // A batch shorter than asked scores its missing components with the model's own table.
    if (likelihood_tables.size() < n_components) {
        values.resize(n_components, mean);
        likelihood_tables.resize(n_components, likelihood_table);
    }
    AllocateBatch(b);
    std::vector<double> sums(n_components, 0.0);
    std::vector<double> splits(n_components, 0.0);
    std::vector<int> counts(n_components, 0);
    if (image != nullptr) {
        const Matrix<double>& plane = image->gray_plane;
        const tessel::GreyTableLookup table(likelihood_tables);
        ForEachComponentRunShared(
            a, b, plane.rows, plane.cols, [&](int i, int r, int first, int last) {
                // The split terms clamp the bare energy, without the pixel cost.
                tessel::AddGreyTableRun(table, static_cast<std::size_t>(i), plane.row_ptrs[r],
                                        first, last, 0.0, sums[i], splits[i]);
                counts[i] += last - first;
            });
    }
    for (std::size_t i = 0; i < n_components; ++i) {
        FinishComponent(static_cast<int>(i), sums[i], splits[i], counts[i]);
    }
    TakeComponentZero();
    return num_pixels > 0;
}

bool mcmcModelDelta::ComputeEnergies(int a, int b)
{
    return ComputeEnergy(a, b);
}

void mcmcModelDelta::AdjustEnergy(int label, const PixelList& added, const PixelList& removed)
{
    // Only the score of one pixel is supplied here, from the model's own table; the shared helper
    // does the adding and removing.
    tessel::AdjustGreyEnergy(
        *this, label, added, removed, [&](const Matrix<double>& plane, int r, int c) {
            return likelihood_table.ValueAt(tessel::GreyPlaneValue(plane, r, c));
        });
}

void mcmcModelDelta::PixelFeature(Matrix<double>& out, int row, int col)
{
    tessel::GreyPixelFeature(image, out, row, col);
}

double mcmcModelDelta::FeatureDistance(const Matrix<double>& feature)
{
    if (feature.rows * feature.cols < 1) {
        return 0;
    }
    const double d = feature.data[0] - mean;
    return d * d;
}

double mcmcModelDelta::PixelEnergy(int row, int col, const Matrix<int>* m)
{
    return tessel::GreyTableBlockEnergy(*this, likelihood_table, m, row, col);
}

mcmcRegionModel* mcmcModelDelta::CloneComponent(int i)
{
    // Component 0 is the model itself and needs no batch, so only higher indices are checked. The
    // caller owns the returned clone.
    if (i > 0 && (static_cast<std::size_t>(i) >= batch_energies.size() ||
                  static_cast<std::size_t>(i) >= likelihood_tables.size())) {
        return nullptr;
    }
    auto* clone = new mcmcModelDelta;
    clone->CopyComponent(*this, i);
    return clone;
}

void mcmcModelDelta::CopyComponent(const mcmcModelDelta& batch, int i)
{
    // A new model's table is empty: the assignment from the batch's keeps none of its bins
    // (the table's own assignment keeps them for an empty source).
    tessel::AssignTable(likelihood_table, batch.likelihood_table);
    *this = batch;
    // Has to follow the whole assignment, which would otherwise put component 0's mean and table
    // back.
    if (i > 0) {
        TakeComponent(batch, i);
        mean = batch.values[i];
        likelihood_table = batch.likelihood_tables[i];
    }
}

bool mcmcModelDelta::GiveComponentInPlace(int i, mcmcRegionModel& held)
{
    // Every refusal comes before the first draw or change, so false leaves held as it was. The
    // cast below rests on the type test.
    if (&held == this || held.type != type ||
        (i > 0 && (static_cast<std::size_t>(i) >= batch_energies.size() ||
                   static_cast<std::size_t>(i) >= likelihood_tables.size()))) {
        return false;
    }
    // The factory makes every model of this type code of this class.
    auto& target = static_cast<mcmcModelDelta&>(held);
    // The clone's creation draws, then the held model's new sampler's.
    tessel::TakeCreationDraws(type);
    target.ResetAsCreated();
    // The assignment from the clone would copy each of these fields as it stands.
    target.CopyComponent(*this, i);
    return true;
}

void mcmcModelDelta::PrepareSampler()
{
    sampler.Set(kTableMin, kTableMax, kTableBin);
    for (int j = 0; j < likelihood_table.count && j < sampler.count; ++j) {
        // Undoes the -ln: 1.39 goes back to 0.25, and an empty bin's 20 becomes about 2e-9. Each
        // value is placed at its bin's lower edge, so bin 10 sits at 95.
        sampler.SetValue(kTableMin + kTableBin * j, std::exp(-likelihood_table.bins[j]));
    }
    sampler.BuildSamplingTable(true);
}

bool mcmcModelDelta::Synthesize(Matrix<double>& out, int, int)
{
    tessel::EnsureFeatureSize(out);
    // Draws from the table PrepareSampler built, so that must have run since the last fit. The
    // position plays no part.
    const double v = sampler.SampleFromTable();
    out.data[0] = v;
    out.data[1] = v;
    out.data[2] = v;
    return true;
}

bool mcmcModelDelta::MeanAt(Matrix<double>& out, int, int)
{
    tessel::SetGreyFeature(out, mean);
    return true;
}

void mcmcModelDelta::Describe(char* buffer, std::size_t size)
{
    if (buffer == nullptr || size == 0) {
        return;
    }
    std::snprintf(buffer, size, "delta %.2f(%.5f)-%.2f", energy, data_energy / num_pixels, mean);
}

void mcmcModelDelta::ParameterVector(Matrix<double>& out)
{
    out.SetDimension(1, 1);
    out.data[0] = mean;
}

int mcmcModelDelta::Size()
{
    return likelihood_table.DataSize();
}

void mcmcModelDelta::ClearBatch()
{
    mcmcRegionModel::ClearBatch();
    values.clear();
    likelihood_tables.clear();
}

void mcmcModelDelta::EstimateFromRegions(const int*, int count, mcmcLayerRegion*)
{
    // The fit uses the pixels alone; neither the ids nor the regions' current models are
    // consulted.
    EstimateMeans(1, count);
}
