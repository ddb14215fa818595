/*
 * Moves the head of a model record, and the matrix fields of its type, between a file and memory.
 * Loading has two steps: the head is read into staging, and a separate call copies it to the model
 * once the caller accepts the record. Values carry no tags, so the order of the reads is the file
 * layout.
 */
#include "models/mcmcModelRecord.h"

#include "models/mcmcModel.h"
#include "platform/File.h"

namespace tessel {

bool ReadModelRecordHead(File& f, ModelRecordHead& head)
{
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    if (!f.ReadI32(rows) || !f.ReadI32(cols)) {
        return false;
    }
    // Staging used before must not keep an old histogram when this record has none.
    head.histogram.Free();
    // Sizes such as 0 x 1 have no cells after them; reading goes on at the split weight.
    if (rows > 0 && cols > 0) {
        // A cluster histogram is one column of at most the largest cluster count.
        if (cols != 1 || rows > kMaxRecordHistogram) {
            return false;
        }
        head.histogram.SetDimension(rows, cols);
        for (int i = 0; i < rows * cols; ++i) {
            if (!f.ReadF32(head.histogram.data[i])) {
                return false;
            }
        }
    }
    return f.ReadF64(head.split_weight) && f.ReadF64(head.energy) && f.ReadI32(head.num_pixels) &&
           f.ReadF64(head.data_energy);
}

void TakeModelRecordHead(mcmcModel& model, ModelRecordHead& head)
{
    model.cluster_histogram = head.histogram;
    model.split_weight = head.split_weight;
    model.energy = head.energy;
    model.num_pixels = head.num_pixels;
    model.data_energy = head.data_energy;
}

bool WriteRecordMatrix(File& f, const Matrix<double>& m)
{
    const bool has_cells = m.rows > 0 && m.cols > 0;
    const int rows = has_cells ? m.rows : 0;
    const int cols = has_cells ? m.cols : 0;
    bool ok = f.WriteI32(rows) && f.WriteI32(cols);
    for (int i = 0; ok && i < rows * cols; ++i) {
        ok = f.WriteF64(m.data[i]);
    }
    return ok;
}

bool ReadRecordMatrix(File& f, int expected_rows, int expected_cols, Matrix<double>& out)
{
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    if (!f.ReadI32(rows) || !f.ReadI32(cols)) {
        return false;
    }
    out.Free();
    if (rows <= 0 || cols <= 0) {
        return true;
    }
    // Checked before allocating, so sizes from the file never decide how much memory is taken.
    if (rows != expected_rows || cols != expected_cols) {
        return false;
    }
    out.SetDimension(rows, cols);
    for (int i = 0; i < rows * cols; ++i) {
        // On a short read out stays partly filled; use it only after true.
        if (!f.ReadF64(out.data[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace tessel
