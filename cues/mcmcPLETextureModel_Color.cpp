/*
 * Extends the texture model to colour by running six potential models side by side, on L*, u*, v*
 * and their three pairwise sums. A candidate is a colour triple whose six values all fall inside
 * their models' levels, and its energy is the sum of the six level energies. Learn fits the six
 * together and stops on their joint convergence; Synthesize and EnergyMap then weigh the same
 * candidate list at each pixel. PrepareCandidates must have built that list, and the level
 * energies of all six models must belong to the current pixel before CandidateEnergy is called.
 */
#include "cues/PPMFile.h"
#include "cues/mcmcPLETextureModel.h"
#include "cues/mcmcPLETextureModel_Support.h"
#include "numeric/TextParse.h"
#include "numeric/zelt_Rand.h"
#include "platform/File.h"
#include "platform/TextIO.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The index build and both colour conversions in Synthesize take this one mask, so a change here
// reaches all of them.
constexpr int kAllLuvChannels = 8 | 16 | 32;

/// The six marginals of (x, y, z): x, y, z, x + y, x + z, y + z.
void Marginals(double x, double y, double z, double out[6])
{
    // This order is shared by ple, candidate_bins and the features' colour banks, so changing it
    // here alone would pair values with the wrong model. For example (50, 10, -20) gives 50, 10,
    // -20, 60, 30, -10.
    out[0] = x;
    out[1] = y;
    out[2] = z;
    out[3] = x + y;
    out[4] = x + z;
    out[5] = y + z;
}

/// Level bin of v in the member's levels, -1 outside them.
int LevelBin(const mcmcPLE& ple, double v)
{
    // Floor matters just below the range: with a minimum of 0 and a step of 8, -3 gives -0.375 and
    // floors to -1, while a plain cast would put it in bin 0. The range is checked before the
    // cast, so large values cannot overflow int.
    const double b = std::floor((v - ple.level_min) / ple.level_step);
    return b >= 0 && b < ple.LevelCount() ? static_cast<int>(b) : -1;
}

}  // namespace

void mcmcPLEColorTexture::PrepareCandidates()
{
    // All six models must be set up before the loops below, since IsValid reads the levels of the
    // sum models as well.
    for (int m = 0; m < kMembers; ++m) {
        ple[m].Init(&features->color_banks[m], true, rows, cols);
    }
    // Learn may run repeatedly on one object; without clearing, the lists would grow and mix
    // candidates of different levels.
    for (std::vector<int>& bins : candidate_bins) {
        bins.clear();
    }
    candidate_x.clear();
    candidate_y.clear();
    candidate_z.clear();
    const mcmcPLE& px = ple[0];
    const mcmcPLE& py = ple[1];
    const mcmcPLE& pz = ple[2];
    for (int i = 0; i < px.LevelCount(); ++i) {
        const double x = i * px.level_step + px.level_min;
        for (int j = 0; j < py.LevelCount(); ++j) {
            const double y = j * py.level_step + py.level_min;
            for (int k = 0; k < pz.LevelCount(); ++k) {
                const double z = k * pz.level_step + pz.level_min;
                // Each channel is inside its own levels here, but a pairwise sum may still leave
                // its model's range; such triples are dropped, so the list can be shorter than the
                // product of the three level counts.
                if (!IsValid(x, y, z)) {
                    continue;
                }
                double v[kMembers];
                Marginals(x, y, z, v);
                for (int m = 0; m < kMembers; ++m) {
                    // IsValid has just passed these same values, so no -1 is stored. The six bin
                    // lists and the three value lists grow together, and index k means the same
                    // candidate in all of them.
                    candidate_bins[m].push_back(LevelBin(ple[m], v[m]));
                }
                candidate_x.push_back(x);
                candidate_y.push_back(y);
                candidate_z.push_back(z);
            }
        }
    }
    candidate_count = static_cast<int>(candidate_x.size());
}

bool mcmcPLEColorTexture::IsValid(double x, double y, double z) const
{
    double v[kMembers];
    Marginals(x, y, z, v);
    for (int m = 0; m < kMembers; ++m) {
        if (LevelBin(ple[m], v[m]) < 0) {
            return false;
        }
    }
    return true;
}

void mcmcPLEColorTexture::FillTables(int /*region*/)
{
    // The window leaves out the border on each side, with inclusive ends: 100 rows and a border of
    // 8 give rows 8 to 91.
    const int b = features->border;
    for (mcmcPLE& member : ple) {
        member.FillTables(b, features->Rows() - b - 1, b, features->Cols() - b - 1);
    }
    // The filled tables go to the file of id 0 whatever the region, replacing what an earlier fill
    // wrote there.
    SaveResponses(0);
}

bool mcmcPLEColorTexture::SaveResponses(int id)
{
    tessel::File file;
    if (!file.Open(tessel::ResponseFilePath(id), tessel::File::Mode::Create)) {
        return false;
    }
    // The tables follow one another in member order without any label, so LoadResponses has to
    // read them in the same order.
    for (const mcmcPLE& member : ple) {
        if (!member.WriteTables(file)) {
            return false;
        }
    }
    return true;
}

bool mcmcPLEColorTexture::LoadResponses(int id)
{
    if (id == loaded_response) {
        return true;
    }
    tessel::File file;
    if (!file.Open(tessel::ResponseFilePath(id), tessel::File::Mode::Read)) {
        return false;
    }
    for (mcmcPLE& member : ple) {
        if (!member.ReadTables(file)) {
            return false;
        }
    }
    // Set only once all six members are read, so an incomplete load is not recorded under this id.
    loaded_response = id;
    return true;
}

void mcmcPLEColorTexture::SetPixel(int row, int col, double x, double y, double z)
{
    double v[kMembers];
    Marginals(x, y, z, v);
    // The three sum images must change along with the channels, or the responses of the six banks
    // would describe different pictures.
    for (int m = 0; m < kMembers; ++m) {
        features->color_banks[m].UpdatePixel(row, col, v[m]);
    }
}

void mcmcPLEColorTexture::SetImage(const ColorRaster<unsigned char>& picture)
{
    const int n = picture.rows * picture.cols;
    Matrix<double> planes[kMembers];
    for (Matrix<double>& p : planes) {
        p.SetDimension(picture.rows, picture.cols);
    }
    for (int i = 0; i < n; ++i) {
        double v[kMembers];
        Marginals(picture.L.data[i], picture.u.data[i], picture.v.data[i], v);
        for (int m = 0; m < kMembers; ++m) {
            planes[m].data[i] = v[m];
        }
    }
    for (int m = 0; m < kMembers; ++m) {
        // A model that has not been through PrepareCandidates has no bank yet and is given the one
        // matching its index.
        if (ple[m].bank == nullptr) {
            ple[m].bank = &features->color_banks[m];
        }
        ple[m].SetImage(planes[m]);
    }
}

double mcmcPLEColorTexture::CandidateEnergy(int k) const
{
    double e = 0;
    for (int m = 0; m < kMembers; ++m) {
        // Every member contributes the energy of the level its own marginal falls in, so
        // candidates that share a marginal share that term. This reads whatever level_energies
        // hold now, so they must be computed for the wanted pixel first.
        const int b = candidate_bins[m][k];
        if (b < 0) {
            return kOutsideEnergy;
        }
        e += ple[m].level_energies.data[b];
    }
    return e;
}

// Text: per member every filter's potential as a histogram block, a line of 23 dashes
// between members.
bool mcmcPLEColorTexture::WriteParams(const char* path)
{
    std::FILE* f = tessel::OpenPotentialFile(path, "w");
    if (f == nullptr) {
        return false;
    }
    for (int m = 0; m < kMembers; ++m) {
        // Five separators stand between six members and none follows the last, unlike the grey
        // file, which ends with one. ReadParams expects exactly this layout.
        if (m > 0) {
            std::fputs(tessel::kPotentialSeparator, f);
        }
        tessel::WritePotentials(f, ple[m]);
    }
    return std::fclose(f) == 0;
}

bool mcmcPLEColorTexture::ReadParams(const char* path)
{
    std::FILE* f = tessel::OpenPotentialFile(path, "r");
    if (f == nullptr) {
        return false;
    }
    std::vector<mcmcHistogram> staged;
    bool ok = true;
    for (int m = 0; m < kMembers && ok; ++m) {
        if (m > 0) {
            std::string token;
            // The token is compared with a line end appended, because the separator constant
            // includes its own. A mismatch clears ok, which ends the loop and skips the member's
            // potentials.
            ok = tessel::ReadToken(f, token) && token + "\n" == tessel::kPotentialSeparator;
        }
        ok = ok && tessel::ReadPotentials(f, ple[m], staged);
    }
    std::fclose(f);
    if (!ok) {
        return false;
    }
    // One index runs through all members: with 3 filters each, the first takes entries 0 to 2 and
    // the second starts at 3. Nothing is committed until the whole file has been read, so a bad
    // file leaves all six as they were.
    std::size_t next = 0;
    for (mcmcPLE& member : ple) {
        tessel::CommitPotentials(member, staged, next);
    }
    return true;
}

void mcmcPLEColorTexture::Learn(int iterations, bool use_tables_, int region)
{
    use_tables = use_tables_;
    PrepareCandidates();
    std::vector<double> energies(static_cast<std::size_t>(candidate_count));
    // The tables are rebuilt below, so a remembered id would make LoadResponses skip a read that
    // is needed.
    loaded_response = -1;
    const std::string name = tessel::FormatString("a_%d.bta", region);
    if (iterations > 0) {
        FillTables(region);
        tessel::ProgressRange(0, iterations);
        tessel::ProgressPos(0);
    }
    // Only the first cell of the table window is visited, whatever its label.
    const bool has_cell = ple[0].HasTables() && ple[0].tables[0].IsFilled();
    auto sweep = [&](int i) {
        for (mcmcPLE& member : ple) {
            member.ClearModelHistograms();
        }
        if (has_cell && candidate_count > 0) {
            for (mcmcPLE& member : ple) {
                // The order within a sweep is fixed: clear, compute the energies of all six
                // members, weigh the candidates, then accumulate. Weighing needs the full sum, so
                // no member can be finished before the others have their energies.
                member.ClearSweepHistograms();
                member.ComputeLevelEnergiesFromTable(0, 0);
            }
            for (int k = 0; k < candidate_count; ++k) {
                energies[k] = CandidateEnergy(k);
            }
            const double m = tessel::LowestEnergy(energies.data(), candidate_count);
            for (int k = 0; k < candidate_count; ++k) {
                const double w = tessel::WeightOf(energies[k] - m);
                double v[kMembers];
                Marginals(candidate_x[k], candidate_y[k], candidate_z[k], v);
                for (int n = 0; n < kMembers; ++n) {
                    // Each member receives the candidate's weight at its own marginal, so many
                    // colours add up in one level of a member.
                    ple[n].AddToSweep(w, v[n], 0, 0);
                }
            }
            for (mcmcPLE& member : ple) {
                member.AccumulateSweep();
            }
        }
        bool converged = true;
        for (mcmcPLE& member : ple) {
            // The update stands left of && so that it runs for every member; the other way round,
            // the first member that has not converged would keep the later ones from being
            // updated.
            converged = member.UpdatePotentials(StepSize(i)) && converged;
        }
        return converged;
    };
    tessel::RunLearningIterations(iterations, sweep, [&] { WriteParams(name.c_str()); });
    tessel::ProgressHide();
    if (iterations != 0) {
        WriteParams(name.c_str());
        for (mcmcPLE& member : ple) {
            tessel::KeepWrittenPotentials(member);
        }
    } else {
        // Relies on PrepareCandidates above having sized the potentials, which the file is checked
        // against.
        ReadParams(name.c_str());
    }
}

void mcmcPLEColorTexture::Synthesize(ColorRaster<unsigned char>& out, int region)
{
    if (candidate_count <= 0 || out.rows <= 0 || out.cols <= 0) {
        return;
    }
    const int rows_ = out.rows + 2 * kMargin;
    const int cols_ = out.cols + 2 * kMargin;
    ColorRaster<unsigned char> working;
    working.SetSize(rows_, cols_);
    const int n = rows_ * cols_;
    // Starts from white and converts it to L*u*v*, so pixels that get no sampled colour below
    // still hold a valid one.
    std::memset(working.R.data, 255, static_cast<std::size_t>(n));
    std::memset(working.G.data, 255, static_cast<std::size_t>(n));
    std::memset(working.B.data, 255, static_cast<std::size_t>(n));
    for (Raster<int>* plane : {&working.L, &working.u, &working.v}) {
        plane->SetDimension(rows_, cols_);
    }
    working.BuildColorIndex(kAllLuvChannels);
    working.RgbToLuv(kAllLuvChannels);
    if (region >= 0) {
        DiscretePdf3D start;
        const mcmcPLE& px = ple[0];
        const mcmcPLE& py = ple[1];
        const mcmcPLE& pz = ple[2];
        start.Set(px.level_min, px.level_max, px.level_step, py.level_min, py.level_max,
                  py.level_step, pz.level_min, pz.level_max, pz.level_step);
        features->AddRegionColors(start, *labels, region);
        start.BuildSamplingTable();
        const int ny = start.grid.ndim2;
        const int nz = start.grid.ndim3;
        for (int p = 0; p < n; ++p) {
            const double t = std::trunc(start.rng.Next() / start.resolution);
            // The negated test also catches NaN, for which both comparisons are false, and it
            // comes before the cast to int, which needs a value in range.
            if (!(t >= 0 && t < start.table.rows)) {
                continue;  // the pixel stays white
            }
            const int cell = start.table.data[static_cast<int>(t)];
            // Undoes cell = (i * ny + j) * nz + k. With ny = 4 and nz = 5, cell 47 gives i = 47 /
            // 20 = 2, j = 9 % 4 = 1 and k = 47 % 5 = 2.
            const int i = cell / (ny * nz);
            const int j = (cell / nz) % ny;
            const int k = cell % nz;
            working.L.data[p] = static_cast<int>(i * start.dx + start.x_min);
            working.u.data[p] = static_cast<int>(j * start.dy + start.y_min);
            working.v.data[p] = static_cast<int>(k * start.dz + start.z_min);
        }
    } else {
        RandomUniform uniform;
        for (int p = 0; p < n; ++p) {
            const int k = tessel::DrawCandidate(uniform, candidate_count);
            working.L.data[p] = static_cast<int>(candidate_x[k]);
            working.u.data[p] = static_cast<int>(candidate_y[k]);
            working.v.data[p] = static_cast<int>(candidate_z[k]);
        }
    }
    // Reads only the L*u*v* planes, so it does not matter that working's R, G and B are still
    // white; they are filled after the first sweep.
    SetImage(working);
    tessel::ProgressRange(0, kSweeps);
    DiscretePdf choice;
    choice.Set(0, candidate_count - 1, 1.0);
    std::vector<double> energies(static_cast<std::size_t>(candidate_count));
    for (int s = 0; s < kSweeps; ++s) {
        tessel::ProgressPos(s);
        for (int r = kMargin; r < out.rows + kMargin; ++r) {
            for (int c = kMargin; c < out.cols + kMargin; ++c) {
                for (mcmcPLE& member : ple) {
                    member.ComputeLevelEnergies(r, c);
                }
                for (int k = 0; k < candidate_count; ++k) {
                    energies[k] = CandidateEnergy(k);
                }
                const double m = tessel::LowestEnergy(energies.data(), candidate_count);
                // Within 600 of zero the raw energies can be used: exp(600) is about 3.8e260 and
                // still fits in a double, and exp(-600) has not underflowed. Further out, m is
                // subtracted, which scales the weights by a common factor and keeps the best at 1.
                const bool relative = std::fabs(m) > 600.0;
                for (int k = 0; k < candidate_count; ++k) {
                    choice.bins.data[k] =
                        tessel::WeightOf(relative ? energies[k] - m : energies[k]);
                }
                const int k = static_cast<int>(choice.Sample());
                // Changes all six banks before the next pixel is visited, so that its energies
                // already depend on this draw.
                SetPixel(r, c, candidate_x[k], candidate_y[k], candidate_z[k]);
            }
        }
        for (int p = 0; p < n; ++p) {
            // The bank holds doubles while the planes hold ints; truncating first makes the RGB
            // values and the stored L*u*v* values describe the same colour.
            const double luv[3] = {
                static_cast<double>(static_cast<int>(features->color_banks[0].input.data[p])),
                static_cast<double>(static_cast<int>(features->color_banks[1].input.data[p])),
                static_cast<double>(static_cast<int>(features->color_banks[2].input.data[p]))};
            int rgb[3] = {0, 0, 0};
            working.LuvToRgbPixel(luv, rgb, kAllLuvChannels);
            working.R.data[p] = tessel::ToByte(rgb[0]);
            working.G.data[p] = tessel::ToByte(rgb[1]);
            working.B.data[p] = tessel::ToByte(rgb[2]);
            working.L.data[p] = static_cast<int>(luv[0]);
            working.u.data[p] = static_cast<int>(luv[1]);
            working.v.data[p] = static_cast<int>(luv[2]);
        }
        WritePPM(working, "aa.ppm");
    }
    for (Raster<int>* plane : {&out.L, &out.u, &out.v}) {
        plane->SetDimension(out.rows, out.cols);
    }
    for (int r = 0; r < out.rows; ++r) {
        for (int c = 0; c < out.cols; ++c) {
            // Skips the margin by hand in the flat arrays: with 84 working columns, pixel (0, 0)
            // of out comes from index 10 * 84 + 10 = 850.
            const int p = (r + kMargin) * cols_ + c + kMargin;
            out.R.Data(r, c) = working.R.data[p];
            out.G.Data(r, c) = working.G.data[p];
            out.B.Data(r, c) = working.B.data[p];
            out.L.Data(r, c) = working.L.data[p];
            out.u.Data(r, c) = working.u.data[p];
            out.v.Data(r, c) = working.v.data[p];
        }
    }
    tessel::ProgressHide();
}

void mcmcPLEColorTexture::EnergyMap(Matrix<double>& out)
{
    BeginEnergyMap(out);
    const int rows_ = out.rows;
    const int cols_ = out.cols;
    std::vector<double> energies(static_cast<std::size_t>(candidate_count));
    const Raster<double>* own_planes[3] = {&features->L_plane, &features->u_plane,
                                           &features->v_plane};
    for (int r = kMargin; r < rows_ + kMargin; ++r) {
        for (int c = kMargin; c < cols_ + kMargin; ++c) {
            tessel::ProgressPos(r);
            for (mcmcPLE& member : ple) {
                member.ComputeLevelEnergies(r, c);
            }
            for (int k = 0; k < candidate_count; ++k) {
                energies[k] = CandidateEnergy(k);
            }
            const double m = tessel::LowestEnergy(energies.data(), candidate_count);
            // The pixel's own colour, each channel moved to the lower edge of its level bin.
            double own[3];
            for (int a = 0; a < 3; ++a) {
                const mcmcPLE& p = ple[a];
                // The energies use padded coordinates, but the pixel's own colour is read from
                // these planes in unpadded ones, hence the shift by kMargin.
                const double v = own_planes[a]->Data(r - kMargin, c - kMargin);
                own[a] = std::floor((v - p.level_min) / p.level_step) * p.level_step + p.level_min;
            }
            double v[kMembers];
            // Candidates are built from lower edges too, so the sums land in the same bins as the
            // matching candidate's. With a step of 8 from 0, channels 21 and 15 become 16 and 8
            // and sum to 24, while the raw sum 36 would fall one bin higher.
            Marginals(own[0], own[1], own[2], v);
            double actual = 0;
            for (int a = 0; a < kMembers; ++a) {
                const int b = LevelBin(ple[a], v[a]);
                if (b < 0) {
                    // One marginal outside its levels replaces the partial sum altogether, the
                    // same rule CandidateEnergy follows.
                    actual = kOutsideEnergy;
                    break;
                }
                actual += ple[a].level_energies.data[b];
            }
            // The negative log probability of the pixel's colour: if it has the lowest energy and
            // no other candidate lies within the gap limit, this is 0 + log 1 = 0, and it grows as
            // other colours become likelier.
            out.Data(r - kMargin, c - kMargin) =
                actual - m + tessel::LogPartition(energies.data(), candidate_count, m);
        }
    }
    EndEnergyMap();
}
