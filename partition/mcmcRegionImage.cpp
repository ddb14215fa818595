/*
 * Turns a map of labels into lists of pixel positions, sizing each list exactly by counting pixels
 * in one scan and filling it in a second. Lists are grouped either by label value or by the
 * union-find root of each positive pixel. Both fills scan row by row, so the pixels within a list
 * stand in raster order. The accessors check the list index first, then read or write the same
 * matrices the builds filled.
 */
#include "partition/mcmcRegionImage.h"

#include "numeric/LinkList.h"
#include "numeric/Point2D.h"
#include "numeric/XPT_OutOfBound.h"

#include <algorithm>

void mcmcRegionImage::Allocate(int n)
{
    // Clearing before the resize makes every list start empty instead of keeping matrices from an
    // earlier build.
    lists.clear();
    count = n;
    if (n > 0) {
        lists.resize(static_cast<std::size_t>(n));
    } else {
        // clear() keeps the vector's capacity; this asks for it to be given back.
        lists.shrink_to_fit();
    }
}

void mcmcRegionImage::Build(const Matrix<int>& map, int n)
{
    cols = map.cols;
    rows = map.rows;
    count = n > 0 ? n : map.Max();
    if (count <= 0) {
        Allocate(count);
        return;
    }
    const int pixels = map.rows * map.cols;
    std::vector<int> histogram(static_cast<std::size_t>(count), 0);
    for (int p = 0; p < pixels; ++p) {
        const int v = map.data[p];
        if (v > 0 && v <= count) {
            ++histogram[v - 1];
        }
    }
    Allocate(count);
    for (int k = 0; k < count; ++k) {
        lists[k].SetDimension(histogram[k], 2);
    }
    // The counts have sized the lists, so the array now serves as each list's next free row. For
    // one row of labels 2 1 2 the counts are {1, 2}, and label 2 gets columns 0 and 2 at rows 0
    // and 1.
    std::fill(histogram.begin(), histogram.end(), 0);
    for (int i = 0; i < map.rows; ++i) {
        for (int j = 0; j < map.cols; ++j) {
            const int v = map.Data(i, j);
            if (v > 0 && v <= count) {
                Matrix<int>& list = lists[v - 1];
                const int at = histogram[v - 1]++;
                list.Data(at, 0) = j;
                list.Data(at, 1) = i;
            }
        }
    }
}

void mcmcRegionImage::BuildFromComponents(const Raster<int>& map)
{
    cols = map.cols;
    rows = map.rows;
    Matrix<int> mx_index(map.rows, map.cols);
    if (mx_index.data != nullptr) {
        mx_index.Zero();
    }
    // The counts live at the roots; after the numbering pass the roots hold list indexes.
    Matrix<std::int32_t> parent;
    Matrix<std::int32_t> size;
    map.BuildUnionFind(parent, size);

    // Each positive pixel's root, kept so the second scan does not walk the trees again.
    std::vector<std::int32_t> root_of(static_cast<std::size_t>(map.rows) * map.cols, -1);
    LinkList<IntPoint2D> roots;
    for (int i = 0; i < map.rows; ++i) {
        for (int j = 0; j < map.cols; ++j) {
            if (map.Data(i, j) <= 0) {
                continue;
            }
            int root_row = 0;
            int root_col = 0;
            map.FindRoot(parent, i, j, root_row, root_col);
            // A zero count means the component is met for the first time, so each root is appended
            // once and in raster order, which fixes the list numbers.
            if (mx_index.Data(root_row, root_col) == 0) {
                roots.Append(IntPoint2D(root_col, root_row));
            }
            ++mx_index.Data(root_row, root_col);
            // Flat row-major index of the root: with 5 columns, root row 2 and column 3 give 13.
            root_of[static_cast<std::size_t>(i) * map.cols + j] = root_row * map.cols + root_col;
        }
    }
    count = roots.count;
    if (count == 0) {
        Allocate(0);
        return;
    }
    Allocate(count);
    IntPoint2D pt;
    int k = 0;
    for (bool more = roots.GetFirst(pt); more; more = roots.GetNext(pt), ++k) {
        int& at_root = mx_index.Data(pt.Y(), pt.X());
        if (!(at_root > 0)) {
            throw XPT_OutOfBound("mx_index(pt.Y(),pt.X())>0");
        }
        lists[k].SetDimension(at_root, 2);
        // Overwrites the count, so it must follow the SetDimension that uses it.
        at_root = k;
    }
    std::vector<int> filled(static_cast<std::size_t>(count), 0);
    for (int i = 0; i < map.rows; ++i) {
        for (int j = 0; j < map.cols; ++j) {
            if (map.Data(i, j) <= 0) {
                continue;
            }
            const int list = mx_index.data[root_of[static_cast<std::size_t>(i) * map.cols + j]];
            const int at = filled[list]++;
            lists[list].Data(at, 0) = j;
            lists[list].Data(at, 1) = i;
        }
    }
}

void mcmcRegionImage::CheckList(int mx) const
{
    // Both bounds are tested because count and lists are separate public members.
    if (mx < 0 || mx >= count || mx >= static_cast<int>(lists.size())) {
        throw XPT_OutOfBound("mx<count");
    }
}

int mcmcRegionImage::CyclicIndex(int mx, int i) const
{
    CheckList(mx);
    const int n = lists[mx].rows;
    if (n <= 0 || i < -n) {
        throw XPT_OutOfBound("mx<count");
    }
    // Adding n first keeps the remainder from going negative: with n = 5, -1 gives 4 and 5 gives
    // 0.
    return (i + n) % n;
}

int mcmcRegionImage::PixelCount(int mx) const
{
    CheckList(mx);
    return lists[mx].rows;
}

int& mcmcRegionImage::PixelX(int mx, int i)
{
    const int at = CyclicIndex(mx, i);
    return lists[mx].Data(at, 0);
}

int& mcmcRegionImage::PixelY(int mx, int i)
{
    const int at = CyclicIndex(mx, i);
    return lists[mx].Data(at, 1);
}

void mcmcRegionImage::Resize(int mx, int n)
{
    CheckList(mx);
    lists[mx].SetDimension(n, 2);
}
