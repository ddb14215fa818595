/*
 * Learns a Gibbs texture model by matching filter-response histograms, and gives the energy of
 * each candidate grey level at a pixel. Init takes ranges and observed histograms from the filter
 * bank; FillTables then stores, for a pixel window, the response bin every level would cause.
 * Energies sum the potentials of those bins, read from the tables or worked out from the bank's
 * current responses. A learning round clears the histograms, feeds AddToSweep, folds the sweep in
 * with AccumulateSweep and ends in UpdatePotentials. Both energy paths share one lookup of
 * potentials, rebuilt lazily after they change.
 */
#include "cues/mcmcPLE.h"

#include "platform/Assert.h"
#include "platform/Storage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace {

// Limit on the sum of absolute bin differences between the observed and model histograms of one
// filter; reaching it already counts as not converged.
constexpr double kConvergedL1 = 0.07;
// Observed bins below this count as empty, which also keeps std::log away from zero in Init.
constexpr double kEmptyObserved = 1e-10;
// Fills level_energies only until one of the ComputeLevelEnergies methods overwrites it.
constexpr double kInitialLevelEnergy = 1000.0;

/// A response that pixel p enters: its current value and the weight of p in it.
struct Affected {
    double response;
    double weight;
};

/// The responses of filter f that pixel (row, col) enters, in the order they are added up.
void GatherAffected(const mcmcFilterBank& bank, int f, int row, int col, std::vector<Affected>& out)
{
    // Clearing keeps the vector's capacity, so a caller looping over pixels with one vector seldom
    // allocates.
    out.clear();
    const Raster<double>& response = bank.responses[f];
    bank.ForEachAffectedResponse(f, row, col, [&](int qr, int qc, double w) {
        out.push_back({response.Data(qr, qc), w});
    });
}

// The doubles are compared exactly, because stored bytes are bin numbers that mean something only
// for the very x_min and d they were computed with.
bool SameRange(const mcmcHistogram& h, double x_min, double d, int count)
{
    return h.x_min == x_min && h.d == d && h.count == count;
}

}  // namespace

namespace tessel {

// Floors rather than truncates, so a value just under the range gets a negative bin and not bin 0.
// With x_min 0 and d 0.5, 1.2 gives floor(2.4) = 2 and -0.1 gives -1. Clamping comes before the
// cast, since converting a double outside the target type's range is undefined.
std::int8_t BinByte(double v, double x_min, double d)
{
    const double b = std::floor((v - x_min) / d);
    if (b < -128.0) {
        return -128;
    }
    // Written as a negated comparison so that NaN, which fails every comparison, takes this branch
    // instead of reaching the cast.
    if (!(b < 127.0)) {
        return 127;  // NaN too: nothing in range
    }
    return static_cast<std::int8_t>(b);
}

}  // namespace tessel

void ByteBuffer::Resize(int n)
{
    // An equal size keeps both the storage and the bytes in it; callers that need fresh contents
    // must overwrite them, as Read does.
    if (n == size) {
        return;
    }
    delete[] data;
    data = nullptr;
    size = std::max(n, 0);
    if (size > 0) {
        data = tessel::TryNewArray<std::int8_t>(static_cast<std::size_t>(size));
        if (data == nullptr) {
            tessel::MatrixStorageExhausted();
        }
    }
}

// int32 size, then size bytes.
bool ByteBuffer::Write(tessel::File& file) const
{
    return file.WriteI32(size) && (size == 0 || file.Write(data, static_cast<std::size_t>(size)));
}

bool ByteBuffer::Read(tessel::File& file, int max_size)
{
    std::int32_t n = 0;
    // The count is checked before anything is allocated, so a damaged file cannot ask for more
    // than max_size bytes.
    if (!file.ReadI32(n) || n < 0 || n > max_size) {
        return false;
    }
    // The bytes land in a temporary first; a short read returns before Resize has touched the
    // buffer.
    std::vector<std::int8_t> bytes(static_cast<std::size_t>(n));
    if (n > 0 && !file.ReadExact(bytes.data(), bytes.size())) {
        return false;
    }
    Resize(n);
    if (n > 0) {
        std::memcpy(data, bytes.data(), bytes.size());
    }
    return true;
}

// With an unchanged count the existing buffers stay, contents included. Otherwise they are all
// deleted, and nothing is carried over to the new array.
void ByteBufferArray::Resize(int n)
{
    if (n == count) {
        return;
    }
    delete[] buffers;
    buffers = nullptr;
    count = std::max(n, 0);
    if (count > 0) {
        buffers = tessel::TryNewArray<ByteBuffer>(static_cast<std::size_t>(count));
        if (buffers == nullptr) {
            tessel::MatrixStorageExhausted();
        }
    }
}

// int32 count, then every buffer.
bool ByteBufferArray::Write(tessel::File& file) const
{
    if (!file.WriteI32(count)) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        if (!buffers[i].Write(file)) {
            return false;
        }
    }
    return true;
}

bool ByteBufferArray::Read(tessel::File& file, int max_count, int max_size)
{
    std::int32_t n = 0;
    if (!file.ReadI32(n) || n < 0 || n > max_count) {
        return false;
    }
    // Buffers are read into a local array, so a failure in any of them leaves this one as it was,
    // though the file position has moved on.
    ByteBufferArray staged;
    staged.Resize(n);
    for (int i = 0; i < n; ++i) {
        if (!staged.buffers[i].Read(file, max_size)) {
            return false;
        }
    }
    // After the swap the local array holds the old buffers, and its destructor frees them.
    std::swap(buffers, staged.buffers);
    std::swap(count, staged.count);
    return true;
}

// Sets the geometry but allocates no cells. The rows and cols given here bound the window that
// Read accepts, while Fill may raise them. It has to run before either, because both take
// level_count, entry_count and cell_size from it.
void mcmcPLETable::Init(mcmcFilterBank* bank_, int filter_, int rows_, int cols_, double level_x1,
                        double level_x2, double level_d, double response_x1, double response_x2,
                        double response_d)
{
    bank = bank_;
    filter = filter_;
    rows = std::max(rows_, 0);
    cols = std::max(cols_, 0);
    level_histogram.Set(level_x1, level_x2, level_d);
    response_histogram.Set(response_x1, response_x2, response_d);
    level_count = level_histogram.count;
    entry_count = bank->kernels[filter].num_entries;
    // Bytes per pixel: 8 levels with 49 kernel entries take 392 bytes, and CellOffset steps
    // through the block in units of this.
    cell_size = static_cast<std::size_t>(level_count) * entry_count;
    block.reset();
    // A last index one below the first makes WindowRows() and WindowCols() zero, the form an empty
    // window has throughout the class.
    first_row = first_col = 0;
    last_row = last_col = -1;
}

void mcmcPLETable::Allocate(int window_rows, int window_cols,
                            std::unique_ptr<std::int8_t[]>& out) const
{
    const std::size_t n = static_cast<std::size_t>(window_rows) * window_cols * cell_size;
    // At least one byte is requested, so a successful allocation is non-null even for zero-sized
    // cells and IsFilled() can rely on the pointer alone.
    out.reset(tessel::TryNewArray<std::int8_t>(std::max<std::size_t>(n, 1)));
    if (out == nullptr) {
        tessel::MatrixStorageExhausted();
    }
}

// Predicts each response without refiltering: changing one pixel from value to x shifts a response
// by weight * (x - value). A response of 5 with weight 0.5 moves to 5 - 0.5 * (10 - 4) = 2 when
// the pixel goes from 10 to 4. The bank's responses must therefore belong to its current input
// when this runs.
void mcmcPLETable::Fill(int r0, int r1, int c0, int c1)
{
    // clang-format off
    TESSEL_ASSERT(mode==false);
    // clang-format on
    const mcmcFilterBank& b = *bank;
    r0 = std::max(r0, 0);
    c0 = std::max(c0, 0);
    r1 = std::min(r1, b.input.rows - 1);
    c1 = std::min(c1, b.input.cols - 1);
    // The old block is released before the new one is allocated, so the two never occupy memory
    // together.
    block.reset();
    first_row = r0;
    last_row = r1;
    first_col = c0;
    last_col = c1;
    // Clipping can leave nothing of the window. The bounds are then normalised to an extent of
    // zero and the table stays unfilled, which Write and Read both accept as a header without
    // cells.
    if (r1 < r0 || c1 < c0) {
        last_row = r0 - 1;
        last_col = c0 - 1;
        return;
    }
    // A window beyond the table's size would have overrun it; the table grows instead.
    rows = std::max(rows, WindowRows());
    // The larger size persists, so a later Read also accepts a window this wide.
    cols = std::max(cols, WindowCols());
    Allocate(WindowRows(), WindowCols(), block);

    const double level_min = level_histogram.x_min;
    const double level_step = level_histogram.d;
    const double x_min = response_histogram.x_min;
    const double d = response_histogram.d;
    std::vector<Affected> affected;
    for (int r = r0; r <= r1; ++r) {
        for (int c = c0; c <= c1; ++c) {
            GatherAffected(b, filter, r, c, affected);
            const double value = b.input.Data(r, c);
            // Bounds the writes below to the entry_count bytes reserved for each level; gathered
            // responses beyond that are not stored.
            const int stored = std::min(static_cast<int>(affected.size()), entry_count);
            std::int8_t* out = block.get() + CellOffset(r - r0, c - c0);
            for (int l = 0; l < level_count; ++l) {
                // Each level is represented by the lower edge of its bin: with level_min 0 and
                // step 32, level 3 stands for grey value 96.
                const double x = l * level_step + level_min;
                for (int e = 0; e < stored; ++e) {
                    const Affected& a = affected[e];
                    out[e] = tessel::BinByte(a.response - a.weight * (value - x), x_min, d);
                }
                // Responses clipped at the image edge leave bytes that count as bin 0.
                std::fill(out + stored, out + entry_count, std::int8_t{0});
                out += entry_count;
            }
        }
    }
}

// int32 first_row, last_row, first_col, last_col; per cell (rows outer) int32 level count,
// then per level int32 byte count and the bytes (the ByteBufferArray form).
bool mcmcPLETable::Write(tessel::File& file) const
{
    if (!file.WriteI32(first_row) || !file.WriteI32(last_row) || !file.WriteI32(first_col) ||
        !file.WriteI32(last_col)) {
        return false;
    }
    // An unfilled table consists of its four window bounds alone, and Read expects no cells when
    // either extent is zero.
    if (block == nullptr) {
        return true;
    }
    // One cell is assembled in memory and written with a single call. For 8 levels of 49 bytes it
    // takes 4 + 8 * (4 + 49) = 428 bytes.
    std::vector<std::uint8_t> cell(4 + static_cast<std::size_t>(level_count) * (4 + entry_count));
    for (int i = 0; i < WindowRows(); ++i) {
        for (int j = 0; j < WindowCols(); ++j) {
            std::uint8_t* p = cell.data();
            tessel::StoreI32(p, level_count);
            p += 4;
            const std::int8_t* bytes = Cell(i, j);
            for (int l = 0; l < level_count; ++l) {
                tessel::StoreI32(p, entry_count);
                p += 4;
                std::memcpy(p, bytes, static_cast<std::size_t>(entry_count));
                p += entry_count;
                bytes += entry_count;
            }
            if (!file.Write(cell.data(), cell.size())) {
                return false;
            }
        }
    }
    return true;
}

// Needs a prior Init with the same level count and entry count, since the file is checked against
// them. The members change only after the last cell has passed, so each early return leaves the
// table as it was.
bool mcmcPLETable::Read(tessel::File& file)
{
    std::int32_t w[4] = {};
    for (std::int32_t& v : w) {
        if (!file.ReadI32(v)) {
            return false;
        }
    }
    // The extents are computed in 64 bits because last - first + 1 could overflow for arbitrary
    // 32-bit values from a file.
    const std::int64_t window_rows = static_cast<std::int64_t>(w[1]) - w[0] + 1;
    const std::int64_t window_cols = static_cast<std::int64_t>(w[3]) - w[2] + 1;
    if (w[0] < 0 || w[2] < 0 || window_rows < 0 || window_cols < 0 || window_rows > rows ||
        window_cols > cols) {
        return false;
    }
    std::unique_ptr<std::int8_t[]> staged;
    if (window_rows > 0 && window_cols > 0) {
        Allocate(static_cast<int>(window_rows), static_cast<int>(window_cols), staged);
        std::vector<std::uint8_t> cell(4 +
                                       static_cast<std::size_t>(level_count) * (4 + entry_count));
        std::int8_t* out = staged.get();
        for (std::int64_t i = 0; i < window_rows * window_cols; ++i) {
            if (!file.ReadExact(cell.data(), cell.size())) {
                return false;
            }
            const std::uint8_t* p = cell.data();
            if (tessel::LoadI32(p) != level_count) {
                return false;
            }
            p += 4;
            for (int l = 0; l < level_count; ++l) {
                if (tessel::LoadI32(p) != entry_count) {
                    return false;
                }
                p += 4;
                std::memcpy(out, p, static_cast<std::size_t>(entry_count));
                p += entry_count;
                out += entry_count;
            }
        }
    }
    // For an empty window staged is still null, so a successful read can also leave the table
    // unfilled.
    block = std::move(staged);
    first_row = w[0];
    last_row = w[1];
    first_col = w[2];
    last_col = w[3];
    return true;
}

// Must run before any other method that uses the bank or the histograms. The observed histograms
// are copied, so later changes in the bank reach the model only through another Init.
void mcmcPLE::Init(mcmcFilterBank* bank_, bool build_tables, int rows, int cols)
{
    bank = bank_;
    const int n = bank->num_filters;
    // clang-format off
    TESSEL_ASSERT(bank->HistogramCount()==n);
    // clang-format on
    filter_count = n;
    observed_histograms.SetDimension(n, 1);
    potentials.SetDimension(n, 1);
    model_histograms.SetDimension(n, 1);
    sweep_histograms.SetDimension(n, 1);
    for (int j = 0; j < n; ++j) {
        const mcmcHistogram& observed = bank->histograms[j];
        observed_histograms.Data(j, 0) = observed;
        const double lo = bank->hist_min[j];
        const double hi = bank->hist_max[j];
        const double d = bank->bin_width[j];
        model_histograms.Data(j, 0).Set(lo, hi, d);
        sweep_histograms.Data(j, 0).Set(lo, hi, d);
        mcmcHistogram& potential = potentials.Data(j, 0);
        potential.Set(lo, hi, d);
        potential.Init(1.0);
        potential.below = kOutsideMass;
        potential.above = kOutsideMass;
        const int bins = std::min(potential.count, observed.count);
        for (int k = 0; k < bins; ++k) {
            const double o = observed.bins[k];
            // Filter 0 starts from the negative log of its observed frequencies, so common bins
            // get low energy: 0.25 gives about 1.39. The other filters keep the flat 1.0 except in
            // empty bins, which cost 20 for every filter.
            if (j == 0) {
                potential.bins[k] = o < kEmptyObserved ? kEmptyBinPotential : -std::log(o);
            } else if (o < kEmptyObserved) {
                potential.bins[k] = kEmptyBinPotential;
            }
        }
    }
    // The first filter's response range doubles as the grey-level range, and every table is built
    // with these levels.
    level_min = bank->hist_min[0];
    level_max = bank->hist_max[0];
    level_step = bank->bin_width[0];
    level_histogram.Set(level_min, level_max, level_step);
    level_energies.SetDimension(level_histogram.count, 1);
    for (int l = 0; l < level_histogram.count; ++l) {
        level_energies.Data(l, 0) = kInitialLevelEnergy;
    }
    if (build_tables) {
        tables.reset(new mcmcPLETable[static_cast<std::size_t>(n)]);
        table_count = n;
        // Dropping the remembered image makes TablesMatch fail until FillTables has run on the new
        // tables.
        table_source.Free();
        for (int j = 0; j < n; ++j) {
            tables[j].Init(bank, j, rows, cols, level_min, level_max, level_step, bank->hist_min[j],
                           bank->hist_max[j], bank->bin_width[j]);
        }
    }
    lookup_valid = false;
}

// The tables are not refilled here. TablesMatch notices the new image by comparing it with the
// copy in table_source.
void mcmcPLE::SetImage(const Matrix<double>& image)
{
    static_cast<Matrix<double>&>(bank->input) = image;
    bank->ComputeResponses();
}

void mcmcPLE::FillTables(int r0, int r1, int c0, int c1)
{
    if (tables == nullptr) {
        return;
    }
    for (int j = 0; j < table_count; ++j) {
        tables[j].Fill(r0, r1, c0, c1);
    }
    // Keeps a copy of the image the bytes were computed from, which TablesMatch later compares
    // with the bank's input.
    static_cast<Matrix<double>&>(table_source) = bank->input;
}

bool mcmcPLE::WriteTables(tessel::File& file) const
{
    // Without tables nothing is written and the result is still true.
    for (int j = 0; j < table_count && tables != nullptr; ++j) {
        if (!tables[j].Write(file)) {
            return false;
        }
    }
    return true;
}

bool mcmcPLE::ReadTables(tessel::File& file)
{
    if (tables == nullptr) {
        return false;
    }
    // All tables are read into a second set that replaces the current one only after the last has
    // succeeded, so tables from two sources never mix.
    std::unique_ptr<mcmcPLETable[]> staged(new mcmcPLETable[static_cast<std::size_t>(table_count)]);
    for (int j = 0; j < table_count; ++j) {
        const mcmcPLETable& t = tables[j];
        const mcmcHistogram& lv = t.level_histogram;
        const mcmcHistogram& rs = t.response_histogram;
        // The top of the range half a bin past the last bin's start: x_min + (count - 1) d
        // may round to just below it, and Set would then make one bin fewer.
        auto top = [](const mcmcHistogram& h) { return h.x_min + (h.count - 0.5) * h.d; };
        staged[j].Init(bank, j, t.Rows(), t.Cols(), lv.x_min, top(lv), lv.d, rs.x_min, top(rs),
                       rs.d);
        // The level count is checked again because Init derives it anew from the range, and a
        // different count would change the layout of every cell.
        if (staged[j].LevelCount() != t.LevelCount() || !staged[j].Read(file)) {
            return false;
        }
    }
    tables = std::move(staged);
    // Nothing in the file names the image it came from: learning fills such tables again.
    table_source.Free();
    return true;
}

// The requested window is clipped just as Fill clips it, so rows -2 .. 5 of a 4-row image match a
// table covering 0 .. 3. The pixel comparison comes last because it is the costly part.
bool mcmcPLE::TablesMatch(int r0, int r1, int c0, int c1) const
{
    if (tables == nullptr || table_count != filter_count || bank == nullptr ||
        table_source.rows != bank->input.rows || table_source.cols != bank->input.cols ||
        table_source.rows == 0) {
        return false;
    }
    for (int j = 0; j < table_count; ++j) {
        const mcmcPLETable& t = tables[j];
        if (!t.IsFilled() || t.bank != bank || t.first_row != std::max(r0, 0) ||
            t.first_col != std::max(c0, 0) || t.last_row != std::min(r1, bank->input.rows - 1) ||
            t.last_col != std::min(c1, bank->input.cols - 1) ||
            t.BufferSize() != bank->kernels[j].num_entries ||
            !SameRange(t.response_histogram, bank->hist_min[j], bank->bin_width[j],
                       sweep_histograms.Data(j, 0).count) ||
            !SameRange(t.level_histogram, level_min, level_step, level_histogram.count)) {
            return false;
        }
    }
    const std::size_t n = static_cast<std::size_t>(table_source.rows) * table_source.cols;
    return std::equal(table_source.data, table_source.data + n, bank->input.data);
}

void mcmcPLE::ClearModelHistograms()
{
    for (int j = 0; j < filter_count; ++j) {
        model_histograms.Data(j, 0).Init(0.0);
    }
}

void mcmcPLE::ClearSweepHistograms()
{
    for (int j = 0; j < filter_count; ++j) {
        sweep_histograms.Data(j, 0).Init(0.0);
    }
}

// Row and col count from the window's first row and column, not from the image's. Buffer does no
// bounds check, so the tables must be filled and the cell must lie inside the window.
void mcmcPLE::AddToSweep(double weight, double level, int row, int col)
{
    // The negated test turns away a NaN weight as well, which would otherwise spoil every bin it
    // was added to.
    if (!(weight > 0)) {
        return;
    }
    const double b = std::floor((level - level_min) / level_step);
    // Checked while still a double: NaN fails here, and the cast below only sees values that fit.
    // With level_min 0 and step 32, level 100 gives floor(3.125) = 3.
    if (!(b >= 0 && b < level_histogram.count)) {
        return;  // no such level in the tables
    }
    const int l = static_cast<int>(b);
    for (int j = 0; j < table_count && j < filter_count; ++j) {
        mcmcHistogram& sweep = sweep_histograms.Data(j, 0);
        const std::int8_t* bytes = tables[j].Buffer(row, col, l);
        for (int e = 0; e < tables[j].BufferSize(); ++e) {
            const int v = bytes[e];
            // Negative bytes and those at or past the count mark responses outside the range; they
            // add no weight to the sweep.
            if (v >= 0 && v < sweep.count) {
                sweep.bins[v] += weight;
            }
        }
    }
}

void mcmcPLE::AccumulateSweep()
{
    for (int j = 0; j < filter_count; ++j) {
        mcmcHistogram& sweep = sweep_histograms.Data(j, 0);
        // Normalising first gives sweeps equal influence on the model, whatever weight each
        // collected. The sweep stays normalised afterwards, so ClearSweepHistograms has to run
        // before the next one.
        sweep.Normalize();
        model_histograms.Data(j, 0) += sweep;
    }
}

// Bins the model underproduces get a lower potential and so become cheaper: observed 0.3, model
// 0.2 and step 1 lower it by 0.1. Convergence is judged on the histograms before this update, and
// the potentials move even when the result is true. The below and above masses stay untouched.
bool mcmcPLE::UpdatePotentials(double step)
{
    bool converged = true;
    for (int i = 0; i < filter_count; ++i) {
        mcmcHistogram& model = model_histograms.Data(i, 0);
        const mcmcHistogram& observed = observed_histograms.Data(i, 0);
        mcmcHistogram& potential = potentials.Data(i, 0);
        // Normalised in place, so ClearModelHistograms is needed before the next round of sweeps
        // is accumulated.
        model.Normalize();
        const int bins = std::min({model.count, observed.count, potential.count});
        // One filter over the limit settles the answer; the remaining filters skip the sum but are
        // still updated below.
        if (converged) {
            double l1 = 0;
            for (int k = 0; k < bins; ++k) {
                l1 += std::fabs(observed.bins[k] - model.bins[k]);
            }
            if (l1 >= kConvergedL1) {
                converged = false;
            }
        }
        for (int k = 0; k < bins; ++k) {
            potential.bins[k] -= step * (observed.bins[k] - model.bins[k]);
        }
    }
    // The cached lookup still holds the old potentials; without this the next energies would be
    // computed from them.
    lookup_valid = false;
    return converged;
}

void mcmcPLE::PotentialsChanged()
{
    lookup_valid = false;
}

// Flattens the three cases of below, in range and above into 256 entries per filter. The signed
// byte is reinterpreted as unsigned for the index, so -1 sits at 255. With 10 bins, bytes 0 to 9
// read their bin and 10 to 127 read above. Although const, it writes the mutable cache on the
// first call after a change.
void mcmcPLE::RefreshLookup() const
{
    if (lookup_valid) {
        return;
    }
    lookup.resize(static_cast<std::size_t>(filter_count));
    for (int j = 0; j < filter_count; ++j) {
        const mcmcHistogram& p = potentials.Data(j, 0);
        for (int v = -128; v < 128; ++v) {
            lookup[j][static_cast<std::uint8_t>(v)] =
                v < 0 ? p.below : (v < p.count ? p.bins[v] : p.above);
        }
    }
    lookup_valid = true;
}

double mcmcPLE::TableEnergy(int row, int col, int level) const
{
    RefreshLookup();
    double e = 0;
    for (int j = 0; j < table_count && j < filter_count; ++j) {
        const std::array<double, 256>& pot = lookup[j];
        const std::int8_t* bytes = tables[j].Buffer(row, col, level);
        for (int k = 0; k < tables[j].BufferSize(); ++k) {
            e += pot[static_cast<std::uint8_t>(bytes[k])];
        }
    }
    return e;
}

// Takes window coordinates and overwrites level_energies for every level. The potentials are read
// through the lookup, so changes made from outside need PotentialsChanged first.
void mcmcPLE::ComputeLevelEnergiesFromTable(int row, int col)
{
    RefreshLookup();
    const int levels = level_histogram.count;
    const int n = std::min(table_count, filter_count);
    // The energies are added up as TableEnergy does, filter after filter.
    const std::int8_t* cells[64];
    int sizes[64];
    // Bounds the two fixed arrays above, which hold one entry per filter.
    TESSEL_ASSERT(n <= 64);
    for (int j = 0; j < n; ++j) {
        cells[j] = tables[j].Cell(row, col);
        sizes[j] = tables[j].BufferSize();
    }
    // Every level's sum keeps the order of TableEnergy (filter after filter, byte after
    // byte); four levels advance side by side so their additions overlap.
    double* e = level_energies.data;
    int l = 0;
    for (; l + 4 <= levels; l += 4) {
        double e0 = 0, e1 = 0, e2 = 0, e3 = 0;
        for (int j = 0; j < n; ++j) {
            const std::array<double, 256>& pot = lookup[j];
            const int size = sizes[j];
            // Levels lie back to back within a cell, so the four pointers start one level's bytes
            // apart.
            const std::int8_t* b0 = cells[j] + static_cast<std::size_t>(l) * size;
            const std::int8_t* b1 = b0 + size;
            const std::int8_t* b2 = b1 + size;
            const std::int8_t* b3 = b2 + size;
            for (int k = 0; k < size; ++k) {
                e0 += pot[static_cast<std::uint8_t>(b0[k])];
                e1 += pot[static_cast<std::uint8_t>(b1[k])];
                e2 += pot[static_cast<std::uint8_t>(b2[k])];
                e3 += pot[static_cast<std::uint8_t>(b3[k])];
            }
        }
        e[l] = e0;
        e[l + 1] = e1;
        e[l + 2] = e2;
        e[l + 3] = e3;
    }
    // Handles the up to three levels left over: with 10 levels the blocks start at 0 and 4, and
    // levels 8 and 9 are summed here.
    for (; l < levels; ++l) {
        double sum = 0;
        for (int j = 0; j < n; ++j) {
            const std::array<double, 256>& pot = lookup[j];
            const std::int8_t* bytes = cells[j] + static_cast<std::size_t>(l) * sizes[j];
            for (int k = 0; k < sizes[j]; ++k) {
                sum += pot[static_cast<std::uint8_t>(bytes[k])];
            }
        }
        e[l] = sum;
    }
}

// Works without tables and takes image coordinates, unlike the table version. It applies the same
// shift and binning as mcmcPLETable::Fill, but sums only the responses actually gathered, with no
// padding bytes for those clipped at the edge.
void mcmcPLE::ComputeLevelEnergies(int row, int col)
{
    RefreshLookup();
    const int levels = level_histogram.count;
    const double value = bank->input.Data(row, col);
    // Kept per thread so the inner vectors retain their capacity from one pixel to the next.
    thread_local std::vector<std::vector<Affected>> affected;
    affected.resize(static_cast<std::size_t>(filter_count));
    for (int j = 0; j < filter_count; ++j) {
        // Gathered once per pixel, since the responses and weights are the same for every level
        // and only x varies below.
        GatherAffected(*bank, j, row, col, affected[j]);
    }
    for (int l = 0; l < levels; ++l) {
        const double x = l * level_step + level_min;
        double e = 0;
        for (int j = 0; j < filter_count; ++j) {
            const std::array<double, 256>& pot = lookup[j];
            const mcmcHistogram& range = sweep_histograms.Data(j, 0);
            for (const Affected& a : affected[j]) {
                const std::int8_t b =
                    tessel::BinByte(a.response - a.weight * (value - x), range.x_min, range.d);
                e += pot[static_cast<std::uint8_t>(b)];
            }
        }
        level_energies.Data(l, 0) = e;
    }
}
