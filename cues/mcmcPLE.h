#pragma once

#include "cues/mcmcFilterBank.h"
#include "numeric/Matrix.h"
#include "numeric/mcmcHistogram.h"
#include "platform/File.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

/// A counted block of bytes with its file form (int32 size, then the bytes). Owns the bytes.
struct ByteBuffer {
    ByteBuffer() = default;
    ~ByteBuffer() { delete[] data; }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    /// Nothing when size is unchanged; else new bytes (contents undefined), none for size <= 0.
    void Resize(int size);
    bool Write(tessel::File& file) const;
    /// False, and the buffer unchanged, for a short file or a size outside 0 .. max_size.
    bool Read(tessel::File& file, int max_size);

    std::int32_t size = 0;
    std::int8_t* data = nullptr;
};

/// An array of ByteBuffer with its file form (int32 count, then every buffer). Owns them.
struct ByteBufferArray {
    ByteBufferArray() = default;
    ~ByteBufferArray() { delete[] buffers; }
    ByteBufferArray(const ByteBufferArray&) = delete;
    ByteBufferArray& operator=(const ByteBufferArray&) = delete;

    /// Nothing when n equals count; else n empty buffers (none for n <= 0).
    void Resize(int n);
    bool Write(tessel::File& file) const;
    /// False for a short file or a count or size beyond the bounds given.
    bool Read(tessel::File& file, int max_count, int max_size);

    ByteBuffer* buffers = nullptr;
    std::int32_t count = 0;
};

/// The response bins of one filter for every pixel of a window and every candidate grey
/// level: the bins of each response the pixel enters when it takes that level. One flat block
/// of signed bytes, cell after cell, level after level (cells of hundreds of thousands of
/// pixels would otherwise be millions of small heap blocks). Owned by mcmcPLE.
class mcmcPLETable {
public:
    mcmcPLETable() = default;
    mcmcPLETable(const mcmcPLETable&) = delete;
    mcmcPLETable& operator=(const mcmcPLETable&) = delete;

    /// The bank and filter, the table size and the level and response ranges (x1, x2, d);
    /// every buffer holds as many bytes as the filter has kernel entries. The storage is made
    /// by Fill or Read for the window they cover.
    void Init(mcmcFilterBank* bank, int filter, int rows, int cols, double level_x1,
              double level_x2, double level_d, double response_x1, double response_x2,
              double response_d);
    /// Bins of every pixel of the inclusive window (clipped to the bank's image) for every
    /// level, from the bank's current responses. A window larger than the table grows it.
    void Fill(int first_row, int last_row, int first_col, int last_col);
    /// int32 first_row, last_row, first_col, last_col, then per cell, rows outer: int32 level
    /// count, then per level int32 byte count and the bytes.
    bool Write(tessel::File& file) const;
    /// Reads what Write wrote; false, and the table unchanged, unless the window lies inside
    /// the table and every count and size is the table's own.
    bool Read(tessel::File& file);

    /// The bytes of level `level` at cell (row, col) of the window; BufferSize() of them.
    const std::int8_t* Buffer(int row, int col, int level) const
    {
        return block.get() + CellOffset(row, col) + static_cast<std::size_t>(level) * entry_count;
    }
    /// Every level's bytes of cell (row, col), level after level.
    const std::int8_t* Cell(int row, int col) const { return block.get() + CellOffset(row, col); }
    int LevelCount() const { return level_count; }
    int BufferSize() const { return entry_count; }
    bool IsFilled() const { return block != nullptr; }
    int Rows() const { return rows; }
    int Cols() const { return cols; }

    mcmcFilterBank* bank = nullptr;
    int filter = 0;
    /// Always off: only bin numbers are stored.
    bool mode = false;
    mcmcHistogram level_histogram;
    mcmcHistogram response_histogram;
    int first_row = 0;
    int last_row = -1;
    int first_col = 0;
    int last_col = -1;

private:
    std::size_t CellOffset(int row, int col) const
    {
        return (static_cast<std::size_t>(row) * WindowCols() + col) * cell_size;
    }
    int WindowRows() const { return last_row - first_row + 1; }
    int WindowCols() const { return last_col - first_col + 1; }
    void Allocate(int window_rows, int window_cols, std::unique_ptr<std::int8_t[]>& out) const;

    int rows = 0;
    int cols = 0;
    int level_count = 0;
    int entry_count = 0;
    std::size_t cell_size = 0;
    std::unique_ptr<std::int8_t[]> block;
};

/// A Gibbs texture model on one filter bank: per filter the observed response histogram of a
/// region, the learned potential over the response bins (with the masses below and above the
/// range as the potential of responses outside it) and the histograms the model expects.
/// Conditional energies of one pixel come directly from the bank's responses, or from the
/// response tables filled once per image. Works on the caller's bank.
class mcmcPLE {
public:
    /// Potential of an empty observed bin at the start.
    static constexpr double kEmptyBinPotential = 20.0;
    static constexpr double kOutsideMass = 90.0;

    mcmcPLE() = default;
    virtual ~mcmcPLE() = default;
    mcmcPLE(const mcmcPLE&) = delete;
    mcmcPLE& operator=(const mcmcPLE&) = delete;

    /// Observed histograms from the bank, fresh potentials and level range; new empty tables
    /// of rows x cols when build_tables, else the old tables are kept.
    virtual void Init(mcmcFilterBank* bank, bool build_tables, int rows, int cols);
    /// The bank's input becomes the image and its responses are recomputed.
    void SetImage(const Matrix<double>& image);
    void FillTables(int first_row, int last_row, int first_col, int last_col);
    bool WriteTables(tessel::File& file) const;
    /// All tables or none: a file that does not match them leaves them as they were.
    bool ReadTables(tessel::File& file);
    void ClearModelHistograms();
    void ClearSweepHistograms();
    /// Table cell (row, col): weight added to the sweep bin of every in-range response of the
    /// level that `level` falls into; nothing unless weight > 0.
    void AddToSweep(double weight, double level, int row, int col);
    /// Normalised sweep histograms added into the model histograms.
    void AccumulateSweep();
    /// Potentials -= step * (observed - model); true when every filter's L1 difference is
    /// below 0.07.
    bool UpdatePotentials(double step);
    /// Energy of level index `level` at table cell (row, col).
    double TableEnergy(int row, int col, int level) const;
    void ComputeLevelEnergiesFromTable(int row, int col);
    /// Energies at image pixel (row, col) from the bank's current responses.
    void ComputeLevelEnergies(int row, int col);
    /// Must follow every change to the potentials made from outside (a read or a copy).
    void PotentialsChanged();

    bool HasTables() const { return tables != nullptr; }
    /// True when the tables exist, cover the window, hold the bank's current ranges and were
    /// filled from the bank's current input image.
    bool TablesMatch(int first_row, int last_row, int first_col, int last_col) const;
    int LevelCount() const { return level_histogram.count; }

    Array2D<mcmcHistogram> observed_histograms;
    Array2D<mcmcHistogramCell> potentials;
    std::unique_ptr<mcmcPLETable[]> tables;
    ColumnVector<double> level_energies;
    mcmcHistogram level_histogram;
    Array2D<mcmcHistogram> model_histograms;
    Array2D<mcmcHistogram> sweep_histograms;
    int filter_count = 0;
    double level_min = 0;
    double level_max = 0;
    double level_step = 0;
    mcmcFilterBank* bank = nullptr;

private:
    /// Per filter the potential of every byte value, so a table byte costs one load.
    void RefreshLookup() const;

    int table_count = 0;
    /// The bank's input the tables were filled from.
    Raster<double> table_source;
    mutable std::vector<std::array<double, 256>> lookup;
    mutable bool lookup_valid = false;
};

namespace tessel {

/// Bin of value v in a histogram from x_min of width d, as a signed byte: below the range
/// negative, in range the bin, at or above the count beyond it; clamped to -128 .. 127.
std::int8_t BinByte(double v, double x_min, double d);

}  // namespace tessel
