/*
 * Models a region of a grey image as one Gaussian, and scores pixels through a table of -ln
 * probabilities built from its mean and variance. EstimateMeans fills the batch means,
 * EstimateLabel may pull the first one into a cluster, EstimateCovariances turns the means into
 * variances and tables, and ComputeEnergies sums the table values, so the steps depend on each
 * other in that order. After each step the model's own fields repeat component 0 of the batch, and
 * they stand in when the batch is missing or too short. Sampling works from the mean and variance
 * directly and needs PrepareSampler first.
 */
#include "models/mcmcModelIntensity.h"

#include "cues/mcmcClusterSpace.h"
#include "cues/mcmcImageFeatures.h"
#include "models/GreyModelSupport.h"
#include "models/RegionAccess.h"
#include "models/mcmcModelFactory.h"
#include "models/mcmcModelRecord.h"
#include "platform/File.h"

#include <cmath>
#include <cstdio>
#include <numbers>

namespace {

// These limits give 37 bins, since 220 / 6 is 36.67; bin 0 holds the whole levels 35 to 40 and bin
// 36 holds 251 to 256.
constexpr double kTableMin = 35;
constexpr double kTableMax = 255;
constexpr double kTableBin = 6;
/// Grey levels within this distance of the first mean are the close pixels.
constexpr double kCloseDistance = 5;
/// More pixels than this, and more than this share close, make the close pixels decide.
constexpr int kRobustPixels = 300;
// Both tests are strict. Of 1000 pixels, 950 close ones give 0.95 and decide alone, while 900 give
// exactly the limit and do not; a component of 300 pixels uses all of them.
constexpr double kRobustShare = 0.9;
// Keeps the standard deviation at about 2.24 or more, so a flat region does not get a table that
// is one narrow spike, and the division by the variance stays defined.
constexpr double kVarianceFloor = 5;
/// -ln of a bin without mass.
constexpr double kEmptyBinEnergy = 60;

}  // namespace

mcmcModelIntensity::mcmcModelIntensity()
{
    type = 7;
    pixel_cost = 0;  // ln 1
}

mcmcModelIntensity& mcmcModelIntensity::operator=(const mcmcModelIntensity& other)
{
    if (&other == this) {
        return *this;
    }
    mcmcRegionModel::operator=(other);
    mean = other.mean;
    variance = other.variance;
    // AssignTable is used so that an empty source table empties this one too; the table's plain
    // assignment would keep the old bins.
    tessel::AssignTable(likelihood_table, other.likelihood_table);
    return *this;
}

void mcmcModelIntensity::AssignAsCreated(const mcmcModelIntensity& other)
{
    // Returning here spares a self-copy the reset, which would empty the batch arrays and take
    // draws.
    if (&other == this) {
        return;
    }
    ResetAsCreated();
    *this = other;
}

void mcmcModelIntensity::ResetAsCreated()
{
    // Clearing keeps the vectors' capacity, so a model that is reused for many regions does not
    // allocate its batch arrays anew each time.
    EmptyBatchBuffers();
    means.clear();
    variances.clear();
    likelihood_tables.clear();
    // A new model's sampler takes two draws; named, as a value-initialised temporary is
    // zeroed byte by byte first.
    DiscretePdfGaussian fresh;
    sampler = fresh;
}

bool mcmcModelIntensity::Write(tessel::File& f) const
{
    return tessel::WriteMeanVarianceRecord(*this, f, mean, variance);
}

bool mcmcModelIntensity::Read(tessel::File& f)
{
    // A mean or variance that is not a number would steer the refit into the wrong cluster
    // and poison every comparison of parameter vectors.
    if (!tessel::ReadMeanVarianceRecord(*this, f, mean, variance)) {
        return false;
    }
    // The table is not stored: a model read back scores 0 per pixel until it is refitted,
    // neither with the table nor with the batch of an earlier fit.
    tessel::AssignTable(likelihood_table, mcmcHistogram());
    ClearBatch();
    return true;
}

// Works in two passes: a plain mean for each component, then a mean over the pixels close to it,
// which replaces the first when nearly all pixels are close. A few outliers in a large even region
// then no longer shift the result.
bool mcmcModelIntensity::EstimateMeans(int a, int b)
{
    const std::size_t n_components = b > 0 ? static_cast<std::size_t>(b) : 0;
    // Sized before the early return, so means has b entries even when there is no image;
    // EstimateFromRegions indexes it without looking at the result.
    means.assign(n_components, 0.0);
    if (image == nullptr || n_components == 0) {
        mean = 0;
        num_pixels = 0;
        return false;
    }
    const Matrix<double>& plane = image->intensity;
    std::vector<double> sums(n_components, 0.0);
    std::vector<int> counts(n_components, 0);
    ForEachComponentRunShared(a, b, plane.rows, plane.cols, [&](int i, int r, int first, int last) {
        const double* grey = plane.row_ptrs[r];
        // Summed locally and stored once for the run. There is no lock on the totals, so runs of
        // one component must not overlap in time.
        double sum = sums[i];
        for (int c = first; c < last; ++c) {
            sum += grey[c];
        }
        sums[i] = sum;
        counts[i] += last - first;
    });
    for (std::size_t i = 0; i < n_components; ++i) {
        means[i] = counts[i] > 0 ? sums[i] / counts[i] : 0.0;
    }
    std::vector<double> close_sums(n_components, 0.0);
    std::vector<int> close_counts(n_components, 0);
    ForEachComponentRunShared(a, b, plane.rows, plane.cols, [&](int i, int r, int first, int last) {
        const double* grey = plane.row_ptrs[r];
        const double m = means[i];
        double sum = close_sums[i];
        int count = close_counts[i];
        for (int c = first; c < last; ++c) {
            const double g = grey[c];
            // The distance is taken from the first-pass mean, which is why all the means must be
            // finished before this pass starts.
            if (std::fabs(g - m) < kCloseDistance) {
                sum += g;
                ++count;
            }
        }
        close_sums[i] = sum;
        close_counts[i] = count;
    });
    for (std::size_t i = 0; i < n_components; ++i) {
        // The share test also guards the division: more than 0.9 of over 300 pixels means that
        // close_counts is not 0.
        if (counts[i] > kRobustPixels &&
            static_cast<double>(close_counts[i]) / counts[i] > kRobustShare) {
            means[i] = close_sums[i] / close_counts[i];
        }
    }
    mean = means[0];
    num_pixels = counts[0];
    return counts[0] >= 1;
}

bool mcmcModelIntensity::ComputeEnergy(int a, int b)
{
    return ComputeEnergies(a, b);
}

// Draws a cluster at random by the cluster histogram and pulls component 0's mean into it. Without
// a cluster space the fitted mean stays.
void mcmcModelIntensity::EstimateLabel(int label)
{
    if (cluster_space == nullptr) {
        return;
    }
    Matrix<float> histogram;
    ClusterHistogram(histogram, label);
    if (cluster_histogram.rows * cluster_histogram.cols <= 0) {
        return;  // no cluster to draw from
    }
    const int k = cluster_space->SampleCluster(cluster_histogram);
    // A model without a batch, for example one just read, starts from its own mean.
    if (means.empty()) {
        means.assign(1, mean);
    }
    Matrix<double> value(1, 1);
    value.data[0] = means[0];
    Matrix<double> pulled;
    PullIntoCluster(pulled, cluster_space, value, k);
    mean = pulled.data[0];
    // Written back to the batch as well, because EstimateCovariances measures its squares from
    // means and not from mean.
    means[0] = mean;
}

// Adds up the Gaussian's density at whole grey levels bin by bin, then stores -ln of each sum. The
// variance v must be above 0, which the caller's floor ensures.
void mcmcModelIntensity::BuildLikelihoodTable(mcmcHistogram& table, double m, double v)
{
    table.Set(kTableMin, kTableMax, kTableBin);
    mcmcHistogram mass;
    mass.Set(kTableMin, kTableMax, kTableBin);
    // The logarithm of the normalising factor, so that it can be added to the exponent. A variance
    // of 25 gives 1.609 + 0.919 = 2.528, and exp(-2.528) = 0.080 is the density at the mean.
    const double log_norm = 0.5 * std::log(v) + std::log(std::sqrt(2.0 * std::numbers::pi));
    // Going on to 260 fills the last bin completely, as it reaches up to level 256; stopping at
    // 255 would leave out one of its six levels.
    for (int s = 0; s <= 260; ++s) {
        const double t = ClampEnergy((s - m) * (s - m) / (2.0 * v)) + log_norm;
        // exp(-700) is about 1e-304, close to the smallest normal double, so anything beyond
        // counts as no mass. A bin made up only of such levels then gets kEmptyBinEnergy.
        const double p = t > 700 ? 0.0 : std::exp(-t);
        const double bin = std::floor((s - mass.x_min) / mass.d);
        if (bin < 0) {
            mass.below += p;
        } else if (bin < mass.count) {
            mass.bins[static_cast<int>(bin)] += p;
        } else {
            mass.above += p;
        }
    }
    for (int j = 0; j < table.count; ++j) {
        table.bins[j] = mass.bins[j] > 0 ? -std::log(mass.bins[j]) : kEmptyBinEnergy;
    }
}

// Repeats the close-pixel test around the final means, which may have moved since EstimateMeans
// through the close pixels or a cluster. The share is therefore counted afresh and can decide
// differently here.
bool mcmcModelIntensity::EstimateCovariances(int a, int b)
{
    const std::size_t n_components = b > 0 ? static_cast<std::size_t>(b) : 0;
    // Missing means are filled with the model's own, so that every component has a centre to
    // measure from.
    if (means.size() < n_components) {
        means.resize(n_components, mean);
    }
    std::vector<double> squares(n_components, 0.0);
    std::vector<double> close_squares(n_components, 0.0);
    std::vector<int> counts(n_components, 0);
    std::vector<int> close_counts(n_components, 0);
    if (image != nullptr) {
        const Matrix<double>& plane = image->intensity;
        ForEachComponentRunShared(a, b, plane.rows, plane.cols,
                                  [&](int i, int r, int first, int last) {
                                      const double* grey = plane.row_ptrs[r];
                                      const double m = means[i];
                                      double square_sum = squares[i];
                                      double close_sum = close_squares[i];
                                      int close_count = close_counts[i];
                                      for (int c = first; c < last; ++c) {
                                          const double d = grey[c] - m;
                                          square_sum += d * d;
                                          if (std::fabs(d) < kCloseDistance) {
                                              close_sum += d * d;
                                              ++close_count;
                                          }
                                      }
                                      squares[i] = square_sum;
                                      close_squares[i] = close_sum;
                                      close_counts[i] = close_count;
                                      counts[i] += last - first;
                                  });
    }
    // Both arrays get their full size before the work is shared out; each range then writes only
    // its own elements and nothing is reallocated meanwhile.
    variances.assign(n_components, 0.0);
    likelihood_tables.assign(n_components, mcmcHistogram());
    // A table takes some 260 exponentials: the components' tables are shared out as well.
    ForComponentRanges(a, b, [&](int lo, int hi) {
        for (int i = lo; i < hi; ++i) {
            double v;
            // One pixel has no spread and would divide by 0 below. The 1.0 is then raised to the
            // floor of 5, like any smaller variance.
            if (counts[i] <= 1) {
                v = 1.0;
            } else if (counts[i] > kRobustPixels &&
                       static_cast<double>(close_counts[i]) / counts[i] > kRobustShare) {
                // Each close pixel lies less than 5 from the mean, so this variance stays below
                // 25. It divides by the count itself, the other branch by the count less one.
                v = close_squares[i] / close_counts[i];
            } else {
                v = squares[i] / (counts[i] - 1);
            }
            if (v < kVarianceFloor) {
                v = kVarianceFloor;
            }
            variances[i] = v;
            BuildLikelihoodTable(likelihood_tables[i], means[i], v);
        }
    });
    // With b at 0 there is no component 0 to read, and the model keeps its variance, table and
    // pixel count.
    if (n_components > 0) {
        variance = variances[0];
        likelihood_table = likelihood_tables[0];
        num_pixels = counts[0];
    }
    return true;
}

bool mcmcModelIntensity::ComputeEnergies(int a, int b)
{
    const std::size_t n_components = b > 0 ? static_cast<std::size_t>(b) : 0;
    // After Read or ClearBatch there is no batch, so the model's own fields serve as a batch of
    // one.
    if (variances.empty() && b == 1) {
        means.assign(1, mean);
        variances.assign(1, variance);
        likelihood_tables.assign(1, likelihood_table);
    }
    // A batch shorter than asked scores its missing components with the model's own table.
    if (likelihood_tables.size() < n_components) {
        means.resize(n_components, mean);
        variances.resize(n_components, variance);
        likelihood_tables.resize(n_components, likelihood_table);
    }
    AllocateBatch(b);
    std::vector<double> sums(n_components, 0.0);
    std::vector<double> splits(n_components, 0.0);
    std::vector<int> counts(n_components, 0);
    if (image != nullptr) {
        const Matrix<double>& plane = image->gray_plane;
        mcmcClusterSpace* space = cluster_space;
        // Cluster probabilities are added up only if the space has its maps and the histogram has
        // a cell for each cluster; otherwise the pass yields energies alone.
        const bool accumulate =
            space != nullptr && space->prob_maps != nullptr &&
            cluster_histogram.rows * cluster_histogram.cols >= space->num_clusters;
        const tessel::GreyTableLookup table(likelihood_tables);
        ForEachComponentRunShared(
            a, b, plane.rows, plane.cols, [&](int i, int r, int first, int last) {
                tessel::AddGreyTableRun(table, static_cast<std::size_t>(i), plane.row_ptrs[r],
                                        first, last, pixel_cost, sums[i], splits[i]);
                if (accumulate) {
                    space->AddRunProbabilities(batch_histograms[i], r, first, last);
                }
                counts[i] += last - first;
            });
    }
    for (std::size_t i = 0; i < n_components; ++i) {
        FinishComponent(static_cast<int>(i), sums[i], splits[i], counts[i]);
    }
    TakeComponentZero();
    return true;
}

void mcmcModelIntensity::AdjustEnergy(int label, const PixelList& added, const PixelList& removed)
{
    tessel::AdjustGreyEnergy(
        *this, label, added, removed, [&](const Matrix<double>& plane, int r, int c) {
            // Looks up the model's own table, which holds component 0, so the result matches that
            // component's fit and not another one's.
            return likelihood_table.ValueAt(tessel::GreyPlaneValue(plane, r, c));
        });
}

void mcmcModelIntensity::PixelFeature(Matrix<double>& out, int row, int col)
{
    tessel::GreyPixelFeature(image, out, row, col);
}

double mcmcModelIntensity::FeatureDistance(const Matrix<double>& feature)
{
    // An empty feature counts as distance 0. Otherwise the result is squared: a feature of 120
    // against a mean of 100 gives 400.
    if (feature.rows * feature.cols < 1) {
        return 0;
    }
    const double d = mean - feature.data[0];
    return d * d;
}

double mcmcModelIntensity::PixelEnergy(int row, int col, const Matrix<int>* m)
{
    return tessel::GreyTableBlockEnergy(*this, likelihood_table, m, row, col);
}

double mcmcModelIntensity::ClusterProbability()
{
    // Without a cluster space or histogram the answer is 0, whereas mcmcModelDelta always answers
    // 1.
    if (cluster_space == nullptr || cluster_histogram.rows * cluster_histogram.cols <= 0) {
        return 0;
    }
    Matrix<double> value(1, 1);
    value.data[0] = mean;
    return cluster_space->ClusterProbability(cluster_histogram, value);
}

mcmcRegionModel* mcmcModelIntensity::CloneComponent(int i)
{
    // Index 0 copies the model itself and needs no batch. A higher index must be covered by both
    // the energies and the tables, or the result is null; a clone belongs to the caller.
    if (i > 0 && (static_cast<std::size_t>(i) >= batch_energies.size() ||
                  static_cast<std::size_t>(i) >= likelihood_tables.size())) {
        return nullptr;
    }
    auto* clone = new mcmcModelIntensity;
    clone->CopyComponent(*this, i);
    return clone;
}

void mcmcModelIntensity::CopyComponent(const mcmcModelIntensity& batch, int i)
{
    *this = batch;
    if (i > 0) {
        // Overrides what the assignment above just copied from component 0, so it cannot come
        // earlier. The index is not checked here; both callers do that first.
        TakeComponent(batch, i);
        mean = batch.means[i];
        variance = batch.variances[i];
        likelihood_table = batch.likelihood_tables[i];
    }
}

bool mcmcModelIntensity::GiveComponentInPlace(int i, mcmcRegionModel& held)
{
    // Refuses before anything is drawn or reset, so held is unchanged on false. Giving a model to
    // itself is refused because the reset would empty the batch about to be read.
    if (&held == this || held.type != type ||
        (i > 0 && (static_cast<std::size_t>(i) >= batch_energies.size() ||
                   static_cast<std::size_t>(i) >= likelihood_tables.size()))) {
        return false;
    }
    // The factory makes every model of this type code of this class.
    auto& target = static_cast<mcmcModelIntensity&>(held);
    // The clone's creation draws, then the held model's new sampler's.
    tessel::TakeCreationDraws(type);
    target.ResetAsCreated();
    // The assignment from the clone would copy each of these fields as it stands.
    target.CopyComponent(*this, i);
    return true;
}

void mcmcModelIntensity::PrepareSampler()
{
    // Takes the standard deviation, so a variance of 25 is passed as 5. Call it again after a
    // refit, or Synthesize and SynthesizeRun go on drawing from the old Gaussian.
    sampler.Set(mean, std::sqrt(variance), 1.0);
}

bool mcmcModelIntensity::Synthesize(Matrix<double>& out, int, int)
{
    tessel::EnsureFeatureSize(out);
    // The Gaussian's tails reach past the grey range, so a draw of -3 becomes 0 and one of 260
    // becomes 255.
    const double v = tessel::ClampTo(sampler.SampleFromTable(), 0, 255);
    out.data[0] = v;
    out.data[1] = v;
    out.data[2] = v;
    return true;
}

// The values array needs room for three numbers per pixel and final_values for one flag per pixel.
// An empty run returns without drawing.
void mcmcModelIntensity::SynthesizeRun(int, int first, int last, Matrix<double>&, double* values,
                                       bool* final_values)
{
    if (last <= first) {
        return;
    }
    const int n = last - first;
    // The draws first, in the values' room, then spread from the back so none is overwritten
    // before it is read.
    sampler.SamplesFromTable(n, values);
    // With two pixels, j = 1 fills places 3 to 5 from place 1, then j = 0 fills 0 to 2 from place
    // 0. Going forwards, the first step would already have overwritten place 1.
    for (int j = n - 1; j >= 0; --j) {
        const double v = tessel::ClampTo(values[j], 0, 255);
        values[3 * j] = v;
        values[3 * j + 1] = v;
        values[3 * j + 2] = v;
        final_values[j] = true;
    }
}

bool mcmcModelIntensity::MeanAt(Matrix<double>& out, int, int)
{
    tessel::SetGreyFeature(out, mean);
    return true;
}

void mcmcModelIntensity::Describe(char* buffer, std::size_t size)
{
    if (buffer == nullptr || size == 0) {
        return;
    }
    std::snprintf(buffer, size, "%.2f(%.5f) intensity %.1f:%.1f", energy, data_energy / num_pixels,
                  mean, variance);
}

void mcmcModelIntensity::ParameterVector(Matrix<double>& out)
{
    out.SetDimension(1, 1);
    // Clamped here only; the mean itself keeps its value.
    out.data[0] = tessel::ClampTo(mean, 0, 255);
}

void mcmcModelIntensity::ClearBatch()
{
    // The inputs stay: SetInputs replaces them right after.
    means.clear();
    variances.clear();
    likelihood_tables.clear();
}

void mcmcModelIntensity::EstimateFromRegions(const int* ids, int count, mcmcLayerRegion* partition)
{
    // An empty list must stop here, as means[0] is read at the end.
    if (count <= 0) {
        return;
    }
    // The -1 stays for a region whose model is not of this class, and for all regions when there
    // is no cluster space.
    std::vector<int> clusters(static_cast<std::size_t>(count), -1);
    Matrix<double> value(1, 1);
    for (int i = 0; i < count; ++i) {
        const auto* current =
            dynamic_cast<const mcmcModelIntensity*>(tessel::RegionModelOf(partition, ids[i]));
        if (current != nullptr && cluster_space != nullptr) {
            value.data[0] = current->mean;
            // Each region's cluster is found from its current mean before the fit, and the new
            // mean is then pulled into that same cluster, so a refit does not choose clusters
            // afresh.
            clusters[i] = cluster_space->NearestCluster(value);
        }
    }
    EstimateMeans(1, count);
    Matrix<double> pulled;
    for (int i = 0; i < count; ++i) {
        value.data[0] = means[i];
        PullIntoCluster(pulled, cluster_space, value, clusters[i]);
        means[i] = pulled.data[0];
    }
    // EstimateMeans set mean before the pull, so it is taken again from the pulled component 0.
    mean = means[0];
}
