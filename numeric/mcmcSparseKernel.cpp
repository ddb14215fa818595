/*
 * Filters images with a short list of weighted positions kept beside the dense form of the same
 * kernel. AllocateEntries sizes three parallel arrays, SetEntry fills them, and UpdateDense
 * spreads them into the dense raster. Convolve reads the entries and takes only the centre from
 * the dense size, so every allocated entry must be set before either of those two runs.
 */
#include "numeric/mcmcSparseKernel.h"

#include "platform/Storage.h"

#include <algorithm>
#include <cstdint>

mcmcSparseKernel::mcmcSparseKernel()
    : values(nullptr)
    , entry_rows(nullptr)
    , entry_cols(nullptr)
    , num_entries(0)
{}

mcmcSparseKernel::~mcmcSparseKernel()
{
    FreeEntries();
}

void mcmcSparseKernel::FreeEntries()
{
    delete[] values;
    delete[] entry_rows;
    delete[] entry_cols;
    values = nullptr;
    entry_rows = nullptr;
    entry_cols = nullptr;
    num_entries = 0;
}

void mcmcSparseKernel::AllocateEntries(int n)
{
    if (n <= 0 || n == num_entries) {
        return;
    }
    // Changing the size discards the old entries, so all of them have to be set again.
    FreeEntries();
    values = tessel::TryNewArray<double>(static_cast<std::size_t>(n));
    entry_rows = tessel::TryNewArray<std::int32_t>(static_cast<std::size_t>(n));
    entry_cols = tessel::TryNewArray<std::int32_t>(static_cast<std::size_t>(n));
    if (values == nullptr || entry_rows == nullptr || entry_cols == nullptr) {
        // A kernel silently left without entries would filter every image to zeros.
        FreeEntries();
        tessel::MatrixStorageExhausted();
    }
    // Set last, once all three arrays exist, because the index checks in SetEntry and GetEntry
    // rely on it.
    num_entries = n;
}

bool mcmcSparseKernel::SetEntry(int index, double value, int row, int col)
{
    if (index < 0 || index >= num_entries) {
        return false;
    }
    values[index] = value;
    entry_rows[index] = row;
    entry_cols[index] = col;
    return true;
}

bool mcmcSparseKernel::GetEntry(int index, double* value, int* row, int* col) const
{
    if (index < 0 || index >= num_entries) {
        return false;
    }
    *value = values[index];
    *row = entry_rows[index];
    *col = entry_cols[index];
    return true;
}

int mcmcSparseKernel::UpdateDense()
{
    // Cleared first, so that rewriting the entries (as for the flipped kernel) leaves no
    // stale element behind.
    if (data != nullptr) {
        std::fill(data, data + static_cast<std::ptrdiff_t>(rows) * cols, 0.0);
    }
    for (int i = 0; i < num_entries; ++i) {
        // A repeated position overwrites here while Convolve adds both terms, so the two forms
        // agree only when positions are distinct.
        row_ptrs[entry_rows[i]][entry_cols[i]] = values[i];
    }
    return num_entries;
}

Matrix<double> mcmcSparseKernel::Convolve(const Raster<double>& image) const
{
    Matrix<double> result(image.rows, image.cols);
    // The loops below accumulate with +=, so the result must start at zero.
    result.Zero();
    if (result.rows == 0) {
        return result;
    }
    // An even size takes the lower middle: 3 and 4 rows both give centre 1.
    const std::int64_t centre_row = (rows - 1) / 2;
    const std::int64_t centre_col = (cols - 1) / 2;
    // Entry by entry over the whole image: each result element still receives its terms in
    // entry order, and the rows an entry cannot reach are skipped instead of tested.
    for (int j = 0; j < num_entries; ++j) {
        // The source row is r + shift_row, which makes this a true convolution: in a 3-row kernel
        // an entry in row 0 has shift 1 and reads the image row after r.
        const std::int64_t shift_row = centre_row - entry_rows[j];
        const std::int64_t shift_col = centre_col - entry_cols[j];
        // Keeps r + shift_row inside the image: with 5 rows, shift 1 allows r from 0 to 3 and
        // shift -1 allows 1 to 4. Terms beyond the edge are left out, which equals zero padding.
        const std::int64_t r_begin = std::max<std::int64_t>(0, -shift_row);
        const std::int64_t r_end = std::min<std::int64_t>(image.rows, image.rows - shift_row);
        const std::int64_t c_begin = std::max<std::int64_t>(0, -shift_col);
        const std::int64_t c_end = std::min<std::int64_t>(image.cols, image.cols - shift_col);
        const double v = values[j];
        // The entry lies too far from the centre to reach any column; leaving here avoids forming
        // pointers outside the rows. An empty row range needs no test, since its loop does not
        // run.
        if (c_end <= c_begin) {
            continue;
        }
        const int count = static_cast<int>(c_end - c_begin);
        for (std::int64_t r = r_begin; r < r_end; ++r) {
            const double* source = image.row_ptrs[r + shift_row] + (c_begin + shift_col);
            double* out = result.row_ptrs[r] + c_begin;
            for (int t = 0; t < count; ++t) {
                out[t] += v * source[t];
            }
        }
    }
    return result;
}
