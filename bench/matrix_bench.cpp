/*
 * Times the product, matrix-vector product, inverse and determinant of small fixed matrices, which
 * are built before each timed loop so that their setup is not measured.
 */
#include "numeric/Matrix.h"

#include <benchmark/benchmark.h>

// The region models multiply and invert thousands of small covariance matrices per step.

namespace {

// Symmetric, and each diagonal entry exceeds the sum of the others in its row at the sizes used
// here, so the inverse exists: for n = 8 the first row has 4 against about 1.72.
Matrix<double> Covariance(int n)
{
    Matrix<double> m(n, n);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            m.Data(i, j) = i == j ? 4.0 + i : 1.0 / (1 + i + j);
        }
    }
    return m;
}

void BM_MatrixProduct(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const Matrix<double> a = Covariance(n);
    const Matrix<double> b = Covariance(n).Transpose();
    for (auto _ : state) {
        Matrix<double> p = a * b;
        // Without this use of the result the optimizer could drop the product.
        benchmark::DoNotOptimize(p.data);
    }
}
BENCHMARK(BM_MatrixProduct)->Arg(3)->Arg(8);

void BM_MatrixVectorProduct(benchmark::State& state)
{
    const Matrix<double> a = Covariance(3);
    // The length has to match the three columns of `a`.
    ColumnVector<double> v(3);
    v.data[0] = 1.0;
    v.data[1] = -2.0;
    v.data[2] = 0.5;
    for (auto _ : state) {
        ColumnVector<double> p = a * v;
        benchmark::DoNotOptimize(p.data);
    }
}
BENCHMARK(BM_MatrixVectorProduct);

void BM_Inverse(benchmark::State& state)
{
    const Matrix<double> a = Covariance(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Matrix<double> inverse = a.Inverse();
        benchmark::DoNotOptimize(inverse.data);
    }
}
BENCHMARK(BM_Inverse)->Arg(3)->Arg(8);

void BM_Determinant(benchmark::State& state)
{
    const Matrix<double> a = Covariance(3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(a.Determinant());
    }
}
BENCHMARK(BM_Determinant);

}  // namespace

BENCHMARK_MAIN();
