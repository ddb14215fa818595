#pragma once

#include "numeric/Matrix.h"
#include "numeric/zelt_Raster.h"

#include <cstdint>

/// A filter kernel held twice: as the dense raster it derives from (whose size fixes the
/// centre) and as a list of (value, row, column) entries for its non-zero elements, so that
/// filtering costs one multiply-add per entry. The filter bank owns arrays of them.
class mcmcSparseKernel : public Raster<double> {
public:
    double* values;
    std::int32_t* entry_rows;
    std::int32_t* entry_cols;
    std::int32_t num_entries;

    mcmcSparseKernel();
    ~mcmcSparseKernel();

    // The entry arrays are owned raw blocks: a member-wise copy would release them twice.
    mcmcSparseKernel(const mcmcSparseKernel&) = delete;
    mcmcSparseKernel& operator=(const mcmcSparseKernel&) = delete;

    /// Room for n entries, contents undefined. Nothing happens when n <= 0 or n equals
    /// num_entries (the entries stay). Storage exhaustion ends the process as for matrices.
    void AllocateEntries(int n);
    /// False, and nothing written, for an index outside 0 .. num_entries - 1.
    bool SetEntry(int index, double value, int row, int col);
    /// False, and the outputs untouched, for an index outside 0 .. num_entries - 1.
    bool GetEntry(int index, double* value, int* row, int* col) const;
    /// Clears the dense kernel and writes every entry into it (a later entry at the same
    /// position wins). Every entry must lie inside the dense size. Returns num_entries.
    int UpdateDense();

    /// The image filtered by the entries: same size, kernel centred at ((rows - 1) / 2,
    /// (cols - 1) / 2), zero outside the image. Called on the kernel with the image as the
    /// argument, the reverse of Matrix<double>::Convolve; the raster parameter keeps it from
    /// overriding that operation or being mistaken for it.
    Matrix<double> Convolve(const Raster<double>& image) const;

private:
    void FreeEntries();
};
