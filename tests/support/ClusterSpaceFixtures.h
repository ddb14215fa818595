#pragma once

#include "cues/mcmcImageFeatures.h"
#include "numeric/Matrix.h"
#include "numeric/zelt_Rand.h"
#include "platform/File.h"
#include "tests/support/ScratchFolder.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessel::test {

/// Overwrites the 4-byte cell `index` of a cache file (after its 8-byte header), little-endian.
inline void SetCacheCell(const std::string& path, int index, std::uint32_t bits)
{
    auto b = FileBytes(path);
    for (int i = 0; i < 4; ++i) {
        b[8 + 4 * index + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
    WriteFileBytes(path, b);
}

/// A rows x cols label map with label(row, col) at every pixel.
inline Matrix<int> MakeLabels(int rows, int cols, const std::function<int(int, int)>& label)
{
    Matrix<int> m(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            m.Data(r, c) = label(r, c);
        }
    }
    return m;
}

/// Features whose intensity is set directly; with no bank built, the working size is the
/// colour image's.
inline void SetIntensity(mcmcImageFeatures& f, int rows, int cols,
                         const std::function<double(int, int)>& value)
{
    f.color_raster.SetSize(rows, cols);
    if (rows > 0 && cols > 0) {
        f.intensity.SetDimension(rows, cols);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                f.intensity.Data(r, c) = value(r, c);
            }
        }
    } else {
        f.intensity.Free();
    }
}

/// value(row, col) of every pixel in row-major order.
template <class Value>
auto PixelValues(int rows, int cols, const Value& value)
{
    std::vector<std::invoke_result_t<Value, int, int>> values;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            values.push_back(value(r, c));
        }
    }
    return values;
}

/// The elements in row-major order.
template <class T>
std::vector<T> Elements(const Matrix<T>& m)
{
    return std::vector<T>(m.data, m.data + m.rows * m.cols);
}

/// The draw that follows `count` draws of the system generator after SeedRandom(seed).
inline int DrawAfter(unsigned seed, int count)
{
    SeedRandom(seed);
    for (int i = 0; i < count; ++i) {
        RandomInt();
    }
    return RandomInt();
}

/// The reclustering written out pixel by pixel with the distribution's own operations
/// (SetValue, Sample): the oracle for the passes, their draws, the merge and the renumbering.
/// Value is one pixel's feature, a double or an array of channels; `distance` measures a
/// value against a mean, `close` says whether two means merge.
template <class Value>
struct DirectReclustering {
    using Distance = std::function<double(const Value&, const Value&)>;
    using Close = std::function<bool(const Value&, const Value&)>;

    DirectReclustering(const std::vector<Value>& v, const std::vector<int>& initial, int passes,
                       Distance distance, Close close)
        : values(v)
        , labels(initial)
        , k(*std::max_element(initial.begin(), initial.end()) + 1)
        , m_passes(passes)
        , m_distance(std::move(distance))
        , m_close(std::move(close))
    {
        Means();
    }

    void Means()
    {
        means.assign(k, Value{});
        std::vector<int> count(k, 0);
        for (std::size_t p = 0; p < values.size(); ++p) {
            Add(means[labels[p]], values[p]);
            ++count[labels[p]];
        }
        for (int i = 0; i < k; ++i) {
            if (count[i] > 0) {
                Divide(means[i], count[i]);
            }
        }
        trajectory.push_back(means);
    }

    void Recluster()
    {
        DiscretePdf pdf;
        pdf.Set(0, k - 1, 1.0);
        for (int pass = 0; pass < m_passes; ++pass) {
            std::vector<int> next(values.size());
            for (std::size_t p = 0; p < values.size(); ++p) {
                for (int i = 0; i < k; ++i) {
                    const double d = m_distance(values[p], means[i]);
                    pdf.SetValue(i, d > 1e-6 ? 1.0 / d : 1e6);
                }
                next[p] = static_cast<int>(pdf.Sample());
            }
            labels = next;
            Means();
        }
        std::vector<bool> survives(k, true);
        for (int i = 0; i < k; ++i) {
            for (int j = i + 1; survives[i] && j < k; ++j) {
                if (survives[j] && m_close(means[i], means[j])) {
                    survives[j] = false;
                }
            }
        }
        std::vector<int> number(k, -1);
        int n = 0;
        for (int i = 0; i < k; ++i) {
            if (survives[i]) {
                number[i] = n++;
            }
        }
        for (std::size_t p = 0; p < values.size(); ++p) {
            int best = -1;
            double best_distance = 1e10;
            for (int i = 0; i < k; ++i) {
                if (survives[i] && m_distance(values[p], means[i]) < best_distance) {
                    best_distance = m_distance(values[p], means[i]);
                    best = i;
                }
            }
            labels[p] = number[best];
        }
        k = n;
        Means();
    }

    std::vector<Value> values;
    std::vector<int> labels;
    int k;
    std::vector<Value> means;
    std::vector<std::vector<Value>> trajectory;

private:
    static void Add(double& sum, double v) { sum += v; }
    template <std::size_t N>
    static void Add(std::array<double, N>& sum, const std::array<double, N>& v)
    {
        for (std::size_t e = 0; e < N; ++e) {
            sum[e] += v[e];
        }
    }
    static void Divide(double& sum, int count) { sum /= count; }
    template <std::size_t N>
    static void Divide(std::array<double, N>& sum, int count)
    {
        for (std::size_t e = 0; e < N; ++e) {
            sum[e] /= count;
        }
    }

    int m_passes;
    Distance m_distance;
    Close m_close;
};

}  // namespace tessel::test
