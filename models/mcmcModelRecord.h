#pragma once

#include "numeric/Matrix.h"

#include <cstdint>

class mcmcModel;

namespace tessel {

class File;

/// The record head after the type code, read into staging so that a rejected record leaves
/// the model as it was.
struct ModelRecordHead {
    Matrix<float> histogram;
    double split_weight = 0;
    double energy = 0;
    std::int32_t num_pixels = 0;
    double data_energy = 0;
};

/// Reads the head from `rows` on. The histogram takes rows x cols cells only when both are
/// positive; false on a short read or a histogram that is not a column of at most
/// kMaxRecordHistogram cells.
bool ReadModelRecordHead(File& f, ModelRecordHead& head);
/// The staged head into the model's fields.
void TakeModelRecordHead(mcmcModel& model, ModelRecordHead& head);

/// A matrix field of a type's record: int32 rows, int32 cols, then rows x cols float64 row by
/// row; an empty matrix is written with the sizes 0, 0.
bool WriteRecordMatrix(File& f, const Matrix<double>& m);
/// Reads such a field into out (emptied first). Both sizes positive: exactly the expected
/// rows x cols are accepted; otherwise the matrix stays empty and no values follow. False on a
/// short read or an unexpected size.
bool ReadRecordMatrix(File& f, int expected_rows, int expected_cols, Matrix<double>& out);

}  // namespace tessel
