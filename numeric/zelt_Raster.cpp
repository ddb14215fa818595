#include "numeric/zelt_Raster.h"

#include "numeric/ElementCast.h"
#include "numeric/WorkPool.h"
#include "platform/Assert.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// Neighbour orders shared by every loop: left, up, right, down.
constexpr int kFourRow[4] = {0, -1, 0, 1};
constexpr int kFourCol[4] = {-1, 0, 1, 0};
// Lower left, upper left, upper right, lower right.
constexpr int kDiagRow[4] = {1, -1, -1, 1};
constexpr int kDiagCol[4] = {-1, -1, 1, 1};

/// Index of a pixel value into the relabelling tables, or -1 when it lies outside them
/// (negative, 1200 and more, or not a number).
template <class T>
int TableIndex(T value)
{
    if constexpr (std::is_floating_point_v<T>) {
        if (!(value > T(-1) && value < T(Raster<T>::kMaxLabelValues))) {
            return -1;
        }
        return static_cast<int>(value);
    } else {
        const int v = static_cast<int>(value);
        return v >= 0 && v < Raster<T>::kMaxLabelValues ? v : -1;
    }
}

/// FindRoot's walk on linear indices, without the row and column split.
inline int RootIndex(const std::int32_t* parent, int index)
{
    while (parent[index] >= 0) {
        index = parent[index];
    }
    return index;
}

/// Root of every pixel from the parent links. Memoised per pixel so a pass stays linear
/// however deep the rank-only trees get; `parent` itself is left as built.
void ResolveRoots(const Matrix<std::int32_t>& parent, std::vector<std::int32_t>& root_of)
{
    const int n = parent.rows * parent.cols;
    root_of.assign(n, -1);
    std::vector<std::int32_t> path;
    for (int p = 0; p < n; ++p) {
        if (root_of[p] >= 0) {
            continue;
        }
        // Most links point back in raster order, to a pixel already resolved.
        const std::int32_t up = parent.data[p];
        if (up < 0) {
            root_of[p] = p;
            continue;
        }
        if (up < p) {
            root_of[p] = root_of[up];
            continue;
        }
        int x = p;
        while (root_of[x] < 0 && parent.data[x] >= 0) {
            path.push_back(x);
            x = parent.data[x];
        }
        const std::int32_t root = root_of[x] >= 0 ? root_of[x] : x;
        root_of[x] = root;
        for (const std::int32_t q : path) {
            root_of[q] = root;
        }
        path.clear();
    }
}

/// The runs of equal values of an integral raster, joined into its 4-connected pieces. Each
/// piece also learns the pixel BuildUnionFind would make its root: that union-find joins only
/// equal 4-neighbours, in raster order, so inside one piece it takes the same steps whatever
/// lies around it, and those steps can be replayed a run at a time. Most maps handed over are
/// settled or hold a few stray pieces, and the union-find of every pixel is the dearest part of
/// a pass.
template <class T>
class RunPieces {
public:
    struct Run {
        int first;
        int last;
        int value;
        int row;
    };
    struct Piece {
        int root;  // linear index of the root pixel; -1 until replayed after JoinBands
        int size;
        int value;
        int first_run;  // runs of the piece, in raster order, in piece_runs; -1 until listed
        int run_count;
        bool kept;
    };

    /// No run and no piece yet, for a raster of this size.
    void Start(const Raster<T>& raster)
    {
        m_rows = raster.rows;
        m_cols = raster.cols;
        largest = -1;
        values = 0;
        runs.clear();
        row_start.assign(1, 0);
        m_sets.clear();
        m_components = 0;
        pieces.clear();
        m_marked = false;
        m_banded = false;
    }

    /// Cuts the raster into runs and pieces; false when a value lies outside the tables.
    /// `largest` is then the largest value (-1 for an empty raster).
    bool Build(const Raster<T>& raster)
    {
        Start(raster);
        if (m_rows <= 0 || m_cols <= 0 || raster.data == nullptr) {
            return true;
        }
        m_present.assign(Raster<T>::kMaxLabelValues, 0);
        for (int i = 0; i < m_rows; ++i) {
            if (!CutRow(raster, i, runs, m_present.data(), values, largest)) {
                return false;
            }
            JoinRow(i > 0);
            row_start.push_back(static_cast<int>(runs.size()));
        }
        return true;
    }

    /// Cuts rows [row_begin, row_end) into runs and joins and numbers their pieces as if no
    /// row lay above or below; false when a value lies outside the tables. A piece that meets
    /// no equal pixel across either end row is a piece of the whole raster: the union-find
    /// steps inside it are the same, so its root and size are too.
    bool BuildRows(const Raster<T>& raster, int row_begin, int row_end)
    {
        Start(raster);
        m_present.assign(Raster<T>::kMaxLabelValues, 0);
        for (int i = row_begin; i < row_end; ++i) {
            if (!CutRow(raster, i, runs, m_present.data(), values, largest)) {
                return false;
            }
            JoinRow(i > row_begin);
            row_start.push_back(static_cast<int>(runs.size()));
        }
        NumberPieces();
        return true;
    }

    /// The pieces of the raster from bands of consecutive rows from the top, each built by
    /// BuildRows and left as built while these pieces are used: the bands' pieces joined across
    /// the borders and numbered in raster order of their first runs. Only the pieces are known
    /// afterwards, enough for Settled; KeepFromBands gives the rest.
    template <class Band>
    void JoinBands(const Raster<T>& raster, const std::vector<Band>& bands, int count)
    {
        Start(raster);
        m_banded = true;
        m_band_piece.assign(1, 0);
        m_bands.clear();
        m_band_row.clear();
        m_band_of_row.resize(static_cast<std::size_t>(m_rows));
        for (int b = 0; b < count; ++b) {
            const Band& rows = bands[static_cast<std::size_t>(b)];
            const RunPieces& band = rows.pieces;
            largest = std::max(largest, band.largest);
            m_band_piece.push_back(m_band_piece.back() + static_cast<int>(band.pieces.size()));
            m_bands.push_back(&band);
            m_band_row.push_back(rows.row_begin);
            std::fill(m_band_of_row.begin() + rows.row_begin, m_band_of_row.begin() + rows.row_end,
                      b);
        }
        const int local = m_band_piece.back();
        m_link.resize(static_cast<std::size_t>(local));
        for (int l = 0; l < local; ++l) {
            m_link[l] = l;
        }
        // Equal runs meeting across a border join their bands' pieces.
        for (int b = 0; b + 1 < count; ++b) {
            const RunPieces& upper = bands[static_cast<std::size_t>(b)].pieces;
            const RunPieces& lower = bands[static_cast<std::size_t>(b + 1)].pieces;
            int x = upper.row_start[upper.row_start.size() - 2];
            const int x_end = upper.row_start.back();
            int y = 0;
            const int y_end = lower.row_start[1];
            while (x < x_end && y < y_end) {
                const Run& a = upper.runs[x];
                const Run& c = lower.runs[y];
                if (a.value == c.value && a.first <= c.last && c.first <= a.last) {
                    const int from = LinkRoot(m_band_piece[b] + upper.piece_of_run[x]);
                    const int to = LinkRoot(m_band_piece[b + 1] + lower.piece_of_run[y]);
                    m_link[std::max(from, to)] = std::min(from, to);
                }
                if (a.last <= c.last) {
                    ++x;
                }
                if (c.last <= a.last) {
                    ++y;
                }
            }
        }
        // The values are counted from the pieces: the bands' own tables lie in memory their
        // threads wrote, and are mostly empty.
        m_present.assign(Raster<T>::kMaxLabelValues, 0);
        m_piece_of_local.assign(static_cast<std::size_t>(local), -1);
        m_band_of_local.resize(static_cast<std::size_t>(local));
        m_next_part.assign(static_cast<std::size_t>(local), -1);
        m_first_part.clear();
        m_last_part.clear();
        m_interleaved.clear();
        // Bands in order and each band's pieces in order of their first runs: a piece is
        // numbered at its first run in raster order, as NumberPieces numbers it.
        for (int b = 0; b < count; ++b) {
            const RunPieces& band = bands[static_cast<std::size_t>(b)].pieces;
            for (int k = 0; k < static_cast<int>(band.pieces.size()); ++k) {
                const Piece& part = band.pieces[static_cast<std::size_t>(k)];
                const int l = m_band_piece[b] + k;
                const int head = LinkRoot(l);
                int g = m_piece_of_local[head];
                if (g < 0) {
                    g = static_cast<int>(pieces.size());
                    m_piece_of_local[head] = g;
                    if (m_present[part.value] == 0) {
                        m_present[part.value] = 1;
                        ++values;
                    }
                    // No run listed yet: KeepFromBands lists those of the pieces it needs.
                    pieces.push_back({part.root, 0, part.value, -1, 0, false});
                    m_first_part.push_back(l);
                    m_last_part.push_back(l);
                    m_interleaved.push_back(0);
                } else {
                    // Joined across a border: its steps differ from its parts', so its root
                    // comes from a replay, and only where it is asked for.
                    pieces[g].root = -1;
                    const int last = m_last_part[g];
                    m_interleaved[g] |= m_band_of_local[last] == b;
                    m_next_part[last] = l;
                    m_last_part[g] = l;
                }
                m_piece_of_local[l] = g;
                m_band_of_local[l] = b;
                pieces[g].size += part.size;
                pieces[g].run_count += part.run_count;
            }
        }
        m_components = static_cast<int>(pieces.size());
    }

    /// After JoinBands: the largest piece of each value kept, as KeepLargest leaves it, and the
    /// runs of every piece left over listed from the bands. The kept pieces, most of the
    /// raster, are never read again, and their runs lie in memory the bands' threads wrote.
    void KeepFromBands()
    {
        runs.clear();
        piece_runs.clear();
        MarkKept();
        m_marked = true;
    }

    /// Appends the runs of row i; false when a value lies outside the tables. `present` marks
    /// the values met (counted in `values`), `largest` the largest.
    static bool CutRow(const Raster<T>& raster, int i, std::vector<Run>& out, char* present,
                       int& values, int& largest)
    {
        const int cols = raster.cols;
        const T* const row = raster.data + static_cast<std::size_t>(i) * cols;
        for (int j = 0; j < cols;) {
            const T v = row[j];
            const int k = j;
            // The library's search is unrolled: fewer steps a pixel than a plain loop.
            j = static_cast<int>(std::find_if(row + j, row + cols, [v](T x) { return x != v; }) -
                                 row);
            const int index = TableIndex(v);
            if (index < 0) {
                return false;
            }
            if (present[index] == 0) {
                present[index] = 1;
                ++values;
            }
            largest = std::max(largest, index);
            out.push_back({k, j - 1, index, i});
        }
        return true;
    }

    /// True when there are as many pieces as values, so every value names one piece.
    bool Settled() const { return m_components == values; }

    /// Numbers the pieces in the order of their first pixels, lists every piece's runs and
    /// marks the largest piece of each value kept, the one with the first root in raster order
    /// on ties, as KeepLargestComponents does. Nothing more after KeepFromBands, which has.
    void KeepLargest()
    {
        if (m_marked) {
            return;
        }
        NumberPieces();
        MarkKept();
    }

    /// The numbering and the run lists of KeepLargest.
    void NumberPieces()
    {
        const int n = static_cast<int>(runs.size());
        piece_of_run.assign(n, -1);
        m_piece_of_set.assign(n, -1);
        for (int h = 0; h < n; ++h) {
            const int set = Find(h);
            int& piece = m_piece_of_set[set];
            if (piece < 0) {
                piece = static_cast<int>(pieces.size());
                // A set keeps the root of the run that stands for it.
                pieces.push_back({runs[set].row * m_cols + runs[set].first, m_sets[set].size,
                                  runs[h].value, 0, 0, false});
            }
            piece_of_run[h] = piece;
            ++pieces[piece].run_count;
        }
        int start = 0;
        for (Piece& p : pieces) {
            p.first_run = start;
            start += p.run_count;
            p.run_count = 0;
        }
        piece_runs.resize(runs.size());
        for (int h = 0; h < static_cast<int>(runs.size()); ++h) {
            Piece& p = pieces[piece_of_run[h]];
            piece_runs[p.first_run + p.run_count++] = h;
        }
    }

    /// The kept pieces of KeepLargest. A root still to be replayed is replayed where it decides
    /// a tie, and for every piece left over, whose root the labelling reads.
    void MarkKept()
    {
        m_best.assign(Raster<T>::kMaxLabelValues, -1);
        for (int k = 0; k < static_cast<int>(pieces.size()); ++k) {
            const Piece& p = pieces[k];
            int& best = m_best[p.value];
            if (best < 0 || p.size > pieces[best].size) {
                best = k;
            } else if (p.size == pieces[best].size && Root(k) < Root(best)) {
                best = k;
            }
        }
        for (int v = 0; v < Raster<T>::kMaxLabelValues; ++v) {
            if (m_best[v] >= 0) {
                pieces[m_best[v]].kept = true;
            }
        }
        for (int k = 0; k < static_cast<int>(pieces.size()); ++k) {
            if (!pieces[k].kept) {
                ListRuns(k);
                Root(k);
            }
        }
    }

    /// The linear index of the pixel a small piece merges into, as FindMergeTargets finds it:
    /// the root's own 4-neighbours first, then the piece's pixels in raster order; -1 for none.
    int MergeTarget(const Piece& piece) const
    {
        const int q = KeptNeighbour(piece.root / m_cols, piece.root % m_cols, piece.value);
        if (q >= 0) {
            return q;
        }
        for (int k = piece.first_run; k < piece.first_run + piece.run_count; ++k) {
            const int h = piece_runs[k];
            const int r = runs[h].row;
            for (int c = runs[h].first; c <= runs[h].last; ++c) {
                const int found = KeptNeighbour(r, c, piece.value);
                if (found >= 0) {
                    return found;
                }
            }
        }
        return -1;
    }

    int largest = -1;
    int values = 0;
    std::vector<Run> runs;
    /// Runs of row i: row_start[i] up to row_start[i + 1].
    std::vector<int> row_start;
    std::vector<int> piece_of_run;
    std::vector<Piece> pieces;
    std::vector<int> piece_runs;

private:
    /// Joins the runs of the row cut last with those of the row above, if it has one, replaying
    /// BuildUnionFind's steps: a run's first pixel is a root of rank 1 unless it joins the piece
    /// above; every further pixel without an equal pixel above hangs under the run's root,
    /// raising a rank of 1 to 2; the first pixel of each stretch below an equal run above raises
    /// that tree's rank to at least 2 and, if the trees differ, joins them by rank, a tie
    /// hanging the upper tree under the run's own. The rest of such a stretch lies in squares of
    /// one value and changes nothing. A run's rank of 1 is raised only where it is compared: any
    /// later comparison finds it above, raised to 2 first.
    void JoinRow(bool has_above)
    {
        const int begin = row_start.back();
        const int end = static_cast<int>(runs.size());
        const int above_begin = has_above ? row_start[row_start.size() - 2] : begin;
        int a = above_begin;
        for (int h = begin; h < end; ++h) {
            const Run& run = runs[h];
            m_sets.push_back({h, 1, run.last - run.first + 1});
            ++m_components;
            while (a < begin && runs[a].last < run.first) {
                ++a;
            }
            int current = -1;
            for (int b = a; b < begin && runs[b].first <= run.last; ++b) {
                if (runs[b].value != run.value) {
                    continue;
                }
                const int stretch = std::max(run.first, runs[b].first);
                const int above = Find(b);
                m_sets[above].rank = std::max(m_sets[above].rank, 2);
                if (current < 0 && stretch == run.first) {
                    // The first pixel joins the tree above: the run hangs under its root.
                    Join(above, h);
                    current = above;
                    continue;
                }
                if (current < 0) {
                    current = h;
                    if (stretch != run.first + 1) {
                        m_sets[h].rank = 2;
                    }
                }
                if (above != current) {
                    int keep = current;
                    int drop = above;
                    if (m_sets[above].rank > m_sets[current].rank) {
                        keep = above;
                        drop = current;
                    }
                    m_sets[keep].rank = std::max(m_sets[keep].rank, m_sets[drop].rank + 1);
                    Join(keep, drop);
                    current = keep;
                }
            }
        }
    }

    /// Root of piece k, replayed from its runs where JoinBands left it open.
    int Root(int k)
    {
        if (pieces[k].root < 0) {
            ListRuns(k);
            const Piece& p = pieces[k];
            pieces[k].root = ReplayRoot(piece_runs.data() + p.first_run, p.run_count);
        }
        return pieces[k].root;
    }

    /// Copies the runs of piece k from its parts in the bands into `runs`, in raster order, and
    /// lists them; nothing when they are listed, or when Build made the pieces.
    void ListRuns(int k)
    {
        if (!m_banded || pieces[k].first_run >= 0) {
            return;
        }
        const int first = static_cast<int>(runs.size());
        for (int l = m_first_part[k]; l >= 0; l = m_next_part[l]) {
            const int b = m_band_of_local[l];
            const RunPieces& band = *m_bands[b];
            const Piece& part = band.pieces[static_cast<std::size_t>(l - m_band_piece[b])];
            for (int t = part.first_run; t < part.first_run + part.run_count; ++t) {
                runs.push_back(band.runs[band.piece_runs[t]]);
                piece_runs.push_back(static_cast<int>(piece_runs.size()));
            }
        }
        // Parts side by side in one band come one after the other.
        if (m_interleaved[k] != 0) {
            std::sort(runs.begin() + first, runs.end(), [](const Run& a, const Run& b) {
                return a.row < b.row || (a.row == b.row && a.first < b.first);
            });
        }
        pieces[k].first_run = first;
    }

    /// The root BuildUnionFind gives the piece of these runs, listed in raster order: the
    /// steps inside a piece depend on its runs alone.
    int ReplayRoot(const int* list, int n) const
    {
        thread_local RunPieces replay;
        replay.runs.clear();
        replay.row_start.assign(1, 0);
        replay.m_sets.clear();
        replay.m_components = 0;
        for (int t = 0; t < n;) {
            const int row = runs[list[t]].row;
            for (; t < n && runs[list[t]].row == row; ++t) {
                replay.runs.push_back(runs[list[t]]);
            }
            // A piece's rows follow one another.
            replay.JoinRow(replay.row_start.size() > 1);
            replay.row_start.push_back(static_cast<int>(replay.runs.size()));
        }
        const Run& root = replay.runs[replay.Find(0)];
        return root.row * m_cols + root.first;
    }

    /// Piece of JoinBands' link forest that stands for local piece l, with path halving.
    int LinkRoot(int l)
    {
        while (m_link[l] != l) {
            m_link[l] = m_link[m_link[l]];
            l = m_link[l];
        }
        return l;
    }

    /// Set of a run, with path halving (the sets are private; only their roots and ranks
    /// stand for the union-find's).
    int Find(int x)
    {
        while (m_sets[x].up != x) {
            m_sets[x].up = m_sets[m_sets[x].up].up;
            x = m_sets[x].up;
        }
        return x;
    }

    /// Hangs set `drop` under set `keep`.
    void Join(int keep, int drop)
    {
        m_sets[drop].up = keep;
        m_sets[keep].size += m_sets[drop].size;
        m_sets[drop].size = 0;
        --m_components;
    }

    /// The run of row r holding column c.
    int RunAt(int r, int c) const
    {
        const auto first = runs.begin() + row_start[r];
        const auto last = runs.begin() + row_start[r + 1];
        const auto it = std::upper_bound(first, last, c,
                                         [](int col, const Run& run) { return col < run.first; });
        return static_cast<int>(it - runs.begin()) - 1;
    }

    /// The piece holding (r, c), and its value; from the bands' runs after JoinBands.
    int PieceAt(int r, int c, int& value) const
    {
        if (!m_banded) {
            const int h = RunAt(r, c);
            value = runs[h].value;
            return piece_of_run[h];
        }
        const int b = m_band_of_row[r];
        const RunPieces& band = *m_bands[b];
        const int i = r - m_band_row[b];
        const auto first = band.runs.begin() + band.row_start[i];
        const auto last = band.runs.begin() + band.row_start[i + 1];
        const auto it = std::upper_bound(first, last, c,
                                         [](int col, const Run& run) { return col < run.first; });
        const int h = static_cast<int>(it - band.runs.begin()) - 1;
        value = band.runs[h].value;
        return m_piece_of_local[m_band_piece[b] + band.piece_of_run[h]];
    }

    /// KeptNeighbour of RelabelPass for pixel (r, c) of a piece of this value.
    int KeptNeighbour(int r, int c, int value) const
    {
        for (int k = 0; k < 4; ++k) {
            const int qr = r + kFourRow[k];
            const int qc = c + kFourCol[k];
            if (qr < 0 || qr >= m_rows || qc < 0 || qc >= m_cols) {
                continue;
            }
            int other = 0;
            const int piece = PieceAt(qr, qc, other);
            if (other != value && pieces[piece].kept) {
                return qr * m_cols + qc;
            }
        }
        return -1;
    }

    int m_rows = 0;
    int m_cols = 0;
    std::vector<char> m_present;
    // Per run; rank and size are meaningful at a set's own entry, whose run's first pixel is
    // the root: the root's rank and the set's pixel count.
    struct Set {
        int up;
        int rank;
        int size;
    };
    std::vector<Set> m_sets;
    int m_components = 0;
    std::vector<int> m_piece_of_set;
    std::vector<int> m_best;
    // Set by KeepFromBands: the pieces are numbered and kept already.
    bool m_marked = false;
    // Set by JoinBands: the runs are the bands', and `runs` lists only those of pieces left
    // over.
    bool m_banded = false;
    // Of JoinBands, over the bands' own pieces ("local", numbered band after band): each
    // band's pieces, first row and first local number, the band of each row; per local piece
    // its link, band, piece of the raster and next part in the same piece; per piece of the
    // raster its first and last parts and whether two parts lie in one band.
    std::vector<const RunPieces*> m_bands;
    std::vector<int> m_band_row;
    std::vector<int> m_band_piece;
    std::vector<int> m_band_of_row;
    std::vector<int> m_link;
    std::vector<int> m_band_of_local;
    std::vector<int> m_piece_of_local;
    std::vector<int> m_next_part;
    std::vector<int> m_first_part;
    std::vector<int> m_last_part;
    std::vector<char> m_interleaved;
};

/// kLabelled: the pass changed the raster and gave every piece it met a label, so each value
/// now names one 4-connected piece and another pass would change nothing.
enum class PassResult { kSettled, kChanged, kLabelled, kOverflow };

/// One pass of RelabelRegions over the union-find of the raster as it stands: the largest
/// component of each value keeps it, small ones may merge into a kept neighbour, the rest
/// take fresh labels. Passes repeat until one changes nothing.
template <class T>
class RelabelPass {
public:
    explicit RelabelPass(Raster<T>& raster)
        : m_raster(raster)
        , m_rows(raster.rows)
        , m_cols(raster.cols)
        , m_n(raster.rows * raster.cols)
        , m_best_size(Raster<T>::kMaxLabelValues)
        , m_best_row(Raster<T>::kMaxLabelValues)
        , m_best_col(Raster<T>::kMaxLabelValues)
    {}

    /// Clears the labels and marks the largest component of every value kept (the first
    /// root in row-major order on ties). False when a root's value has no table entry.
    /// `all_kept` tells whether every component is the one kept for its value: the pass can
    /// then change nothing, and the labels are left as they were.
    bool KeepLargestComponents(bool& all_kept)
    {
        m_best_size.Zero();
        m_best_row.Zero();
        m_best_col.Zero();
        int components = 0;
        for (int p = 0; p < m_n; ++p) {
            if (parent.data[p] >= 0) {
                continue;
            }
            ++components;
            const int v = TableIndex(m_raster.data[p]);
            if (v < 0) {
                return false;
            }
            if (size.data[p] > m_best_size.data[v]) {
                m_best_size.data[v] = size.data[p];
                m_best_row.data[v] = p / m_cols;
                m_best_col.data[v] = p % m_cols;
            }
        }
        int kept = 0;
        for (int v = 0; v < Raster<T>::kMaxLabelValues; ++v) {
            kept += m_best_size.data[v] > 0;
        }
        all_kept = kept == components;
        if (all_kept) {
            return true;
        }
        if (m_n > 0) {
            m_new_label.SetDimension(m_rows, m_cols);
            std::fill(m_new_label.data, m_new_label.data + m_n, kUnlabelled);
        }
        for (int v = 0; v < Raster<T>::kMaxLabelValues; ++v) {
            if (m_best_size.data[v] > 0) {
                m_new_label.Data(m_best_row.data[v], m_best_col.data[v]) = kKept;
            }
        }
        return true;
    }

    /// Which kept neighbour a small component takes does not change during the relabel scan
    /// (kept pixels keep their values, a component is written only after its label is
    /// chosen), so every search is done once here, in the order of the rule: the root's own
    /// 4-neighbours first, then the component's pixels in row-major order.
    void FindMergeTargets()
    {
        m_merge_into.assign(m_n, -1);
        m_searched.assign(m_n, 0);
        for (int p = 0; p < m_n; ++p) {
            if (parent.data[p] < 0 && WantsSearch(p)) {
                m_merge_into[p] = KeptNeighbour(p, p);
                m_searched[p] = m_merge_into[p] >= 0;
            }
        }
        for (int p = 0; p < m_n; ++p) {
            const int root = root_of[p];
            if (!m_searched[root] && WantsSearch(root)) {
                const int q = KeptNeighbour(p, root);
                if (q >= 0) {
                    m_merge_into[root] = q;
                    m_searched[root] = 1;
                }
            }
        }
    }

    /// Gives every unlabelled component its label and writes the labels into the raster;
    /// `next` is the last label handed out and grows with every fresh one.
    PassResult WriteLabels(bool merge_small, Matrix<short>* map, int& next)
    {
        PassResult result = PassResult::kSettled;
        bool all_labelled = true;
        for (int p = 0; p < m_n; ++p) {
            const int root = root_of[p];
            int& label = m_new_label.data[root];
            if (label == kUnlabelled) {
                result = PassResult::kChanged;
                if (merge_small && size.data[root] < Raster<T>::kSmallRegionSize) {
                    if (m_merge_into[root] >= 0) {
                        label = tessel::ToElement<int>(m_raster.data[m_merge_into[root]]);
                    } else {
                        all_labelled = false;
                    }
                } else {
                    ++next;
                    // A fresh label the element cannot hold would wrap onto a value already
                    // in use (on byte rasters), and the passes would never settle.
                    if constexpr (std::is_integral_v<T>) {
                        if (next > static_cast<long long>(std::numeric_limits<T>::max())) {
                            return PassResult::kOverflow;
                        }
                    }
                    label = next;
                    // The map has 1200 entries; a fresh label beyond it ends the next pass.
                    if (map != nullptr && next >= 0 && next < Raster<T>::kMaxLabelValues) {
                        map->data[next] = tessel::ToElement<short>(m_raster.data[root]);
                    }
                }
            }
            if (label >= 0) {
                m_raster.data[p] = tessel::ToElement<T>(label);
            }
        }
        // Kept pieces keep their values, a merged piece joins the kept piece it touches and a
        // fresh label is new: once no piece is left over, each value is one piece. The next
        // pass would only confirm that, unless a fresh label is past the tables (it fails).
        if constexpr (std::is_integral_v<T>) {
            if (result == PassResult::kChanged && all_labelled && next >= 0 &&
                next < Raster<T>::kMaxLabelValues) {
                return PassResult::kLabelled;
            }
        }
        return result;
    }

    Matrix<std::int32_t> parent;
    Matrix<std::int32_t> size;
    std::vector<std::int32_t> root_of;

private:
    static constexpr int kUnlabelled = -1;
    static constexpr int kKept = -2;

    bool WantsSearch(int root) const
    {
        return m_new_label.data[root] == kUnlabelled &&
               size.data[root] < Raster<T>::kSmallRegionSize;
    }

    /// The first 4-neighbour of p (left, up, right, down) with another value than the
    /// component's root whose own component is kept; -1 for none.
    int KeptNeighbour(int p, int root) const
    {
        const int r = p / m_cols;
        const int c = p % m_cols;
        for (int k = 0; k < 4; ++k) {
            const int qr = r + kFourRow[k];
            const int qc = c + kFourCol[k];
            if (qr < 0 || qr >= m_rows || qc < 0 || qc >= m_cols) {
                continue;
            }
            const int q = qr * m_cols + qc;
            if (m_raster.data[q] != m_raster.data[root] && m_new_label.data[root_of[q]] == kKept) {
                return q;
            }
        }
        return -1;
    }

    Raster<T>& m_raster;
    const int m_rows;
    const int m_cols;
    const int m_n;
    Matrix<int> m_new_label;
    ColumnVector<int> m_best_size;
    ColumnVector<int> m_best_row;
    ColumnVector<int> m_best_col;
    // Per root: linear index of the neighbour a small component merges into, -1 for none.
    std::vector<std::int32_t> m_merge_into;
    std::vector<char> m_searched;
};

/// RelabelPass on the pieces of an unsettled integral raster, from its runs: the same labels
/// in the same order, each piece written a run at a time. `fits` is false, with nothing
/// written, when a fresh label would not fit the element type: the pixel pass then stops where
/// the rule does, leaving the raster as far written as it was.
template <class T>
PassResult WriteRunLabels(Raster<T>& raster, RunPieces<T>& pieces, bool merge_small,
                          Matrix<short>* map, int& next, bool& fits)
{
    constexpr int kUnlabelled = -1;
    constexpr int kKept = -2;
    pieces.KeepLargest();
    std::vector<int> labels(pieces.pieces.size(), kKept);
    bool all_labelled = true;
    int fresh = next;
    for (std::size_t k = 0; k < pieces.pieces.size(); ++k) {
        const typename RunPieces<T>::Piece& piece = pieces.pieces[k];
        if (piece.kept) {
            continue;
        }
        if (merge_small && piece.size < Raster<T>::kSmallRegionSize) {
            const int target = pieces.MergeTarget(piece);
            if (target >= 0) {
                labels[k] = tessel::ToElement<int>(raster.data[target]);
            } else {
                labels[k] = kUnlabelled;
                all_labelled = false;
            }
            continue;
        }
        ++fresh;
        if (fresh > static_cast<long long>(std::numeric_limits<T>::max())) {
            fits = false;
            return PassResult::kOverflow;
        }
        labels[k] = fresh;
    }
    fits = true;
    for (std::size_t k = 0; k < pieces.pieces.size(); ++k) {
        const typename RunPieces<T>::Piece& piece = pieces.pieces[k];
        const int label = labels[k];
        if (label < 0) {
            continue;
        }
        const bool merged = merge_small && piece.size < Raster<T>::kSmallRegionSize;
        // The map has 1200 entries; a fresh label beyond it ends the next pass.
        if (!merged && map != nullptr && label < Raster<T>::kMaxLabelValues) {
            map->data[label] = tessel::ToElement<short>(raster.data[piece.root]);
        }
        for (int i = piece.first_run; i < piece.first_run + piece.run_count; ++i) {
            const int h = pieces.piece_runs[i];
            const typename RunPieces<T>::Run& run = pieces.runs[h];
            T* const row = raster.data + static_cast<std::size_t>(run.row) * raster.cols;
            std::fill(row + run.first, row + run.last + 1, tessel::ToElement<T>(label));
        }
    }
    next = fresh;
    // As in RelabelPass::WriteLabels: every piece left over has a label, so each value is
    // now one piece, unless a fresh label is past the tables.
    if (all_labelled && next >= 0 && next < Raster<T>::kMaxLabelValues) {
        return PassResult::kLabelled;
    }
    return PassResult::kChanged;
}

/// RemoveDiagonalLinks' copies down from one row into the next (row + 1 must be inside),
/// each logged with the value it replaced when `log` is given; true when one was made. It reads
/// rows row to row + 2 and writes only row + 1.
template <class T>
bool RemoveDiagonalLinksBelow(Raster<T>& raster, int row,
                              std::vector<std::pair<int, std::type_identity_t<T>>>* log)
{
    // Only the row below is written, so this row can be read through one pointer.
    const T* const here = raster.row_ptrs[row];
    const int cols = raster.cols;
    bool copied = false;
    for (int col = 0; col < cols; ++col) {
        // Inside a region the pixel below holds the same value: nothing to test. The
        // library's unrolled search passes over those; rows lie one after another in the
        // block, so the pixel below is cols further on. Writes land only at col.
        col = static_cast<int>(
            std::find_if(here + col, here + cols, [cols](const T& x) { return (&x)[cols] != x; }) -
            here);
        if (col == cols) {
            break;
        }
        const T a = here[col];
        // (m, i) is the pixel below, (j, n) the side neighbour just tested: after a copy
        // they cannot hold the same value.
        const int m = row + 1;
        const int i = col;
        const int j = row;
        if (col > 0) {
            const int n = col - 1;
            if (raster.Data(m, n) == a && raster.Data(m, i) != a && raster.Data(j, n) != a &&
                !raster.IsBridgePixel(m, i)) {
                if (log != nullptr) {
                    log->emplace_back(m * cols + i, raster.Data(m, i));
                }
                raster.Data(m, i) = a;
                copied = true;
                TESSEL_ASSERT_TEXT(raster.Data(m, i) != raster.Data(j, n), "Data(m,i)!=Data(j,n)");
            }
        }
        if (col + 1 < cols) {
            const int n = col + 1;
            if (raster.Data(m, n) == a && raster.Data(m, i) != a && raster.Data(j, n) != a &&
                !raster.IsBridgePixel(m, i)) {
                if (log != nullptr) {
                    log->emplace_back(m * cols + i, raster.Data(m, i));
                }
                raster.Data(m, i) = a;
                copied = true;
                TESSEL_ASSERT_TEXT(raster.Data(m, i) != raster.Data(j, n), "Data(m,i)!=Data(j,n)");
            }
        }
    }
    return copied;
}

/// The pieces of the integral rasters, kept from call to call: every regeneration relabels a
/// map of the same size.
template <class T>
RunPieces<T>& ThreadPieces()
{
    thread_local RunPieces<T> pieces;
    return pieces;
}

/// The passes of RelabelRegions on a raster whose diagonal links are removed and whose map is
/// set; `built` when ThreadPieces holds the first pass's Build already (integral rasters).
template <class T>
int RelabelPasses(Raster<T>& raster, bool merge_small, Matrix<short>* map, bool built)
{
    RelabelPass<T> pass(raster);
    int next = -1;
    for (;; built = false) {
        // Integral rasters take the pass a run at a time; a settled one ends the passes as
        // KeepLargestComponents would.
        if constexpr (std::is_integral_v<T>) {
            RunPieces<T>& pieces = ThreadPieces<T>();
            if (!built && !pieces.Build(raster)) {
                return Raster<T>::kRelabelOverflow;
            }
            next = pieces.largest;
            if (pieces.Settled()) {
                return next;
            }
            bool fits = true;
            const PassResult result = WriteRunLabels(raster, pieces, merge_small, map, next, fits);
            if (fits) {
                if (result == PassResult::kLabelled) {
                    return next;
                }
                continue;
            }
        }
        next = raster.BuildUnionFind(pass.parent, pass.size);
        bool all_kept = false;
        if (!pass.KeepLargestComponents(all_kept)) {
            return Raster<T>::kRelabelOverflow;
        }
        // Every component keeps its value: the pass would write nothing.
        if (all_kept) {
            return next;
        }
        ResolveRoots(pass.parent, pass.root_of);
        if (merge_small) {
            pass.FindMergeTargets();
        }
        switch (pass.WriteLabels(merge_small, map, next)) {
        case PassResult::kSettled:
        case PassResult::kLabelled:
            return next;
        case PassResult::kOverflow:
            return Raster<T>::kRelabelOverflow;
        case PassResult::kChanged:
            break;
        }
    }
}

/// A band of rows of RelabelRegionsInBands: the copies its own steps made, and its pieces.
template <class T>
struct RowBand {
    int row_begin = 0;
    int row_end = 0;
    /// Linear index and former value of each copy, in the order made.
    std::vector<std::pair<int, T>> writes;
    RunPieces<T> pieces;
    bool overflow = false;

    void Undo(Raster<T>& raster)
    {
        for (auto w = writes.rbegin(); w != writes.rend(); ++w) {
            raster.data[w->first] = w->second;
        }
        writes.clear();
    }

    void Cut(const Raster<T>& raster) { overflow = !pieces.BuildRows(raster, row_begin, row_end); }
};

}  // namespace

template <class T>
int Raster<T>::Zero()
{
    if (this->data == nullptr) {
        return 0;
    }
    std::fill(this->data, this->data + this->rows * this->cols, T(0));
    return this->rows;
}

template <class T>
Raster<unsigned char> Raster<T>::ToByteRaster(bool thresholded) const
{
    Raster<unsigned char> out(this->rows, this->cols);
    const int n = this->rows * this->cols;
    if (out.data == nullptr || n <= 0) {
        return out;
    }
    const T min = this->Min();
    const T max = this->Max();
    // The threshold rule needs no range, so a constant raster is thresholded too; scaling a
    // constant raster has no range to divide by and gives 0 everywhere.
    if (thresholded) {
        for (int k = 0; k < n; ++k) {
            out.data[k] = this->data[k] > T(0) ? 255 : 0;
        }
    } else if (min != max) {
        const double lo = static_cast<double>(min);
        const double range = static_cast<double>(max) - lo;
        for (int k = 0; k < n; ++k) {
            const double scaled = (static_cast<double>(this->data[k]) - lo) / range * 255.0;
            out.data[k] = tessel::ToElement<unsigned char>(scaled);
        }
    } else {
        std::fill(out.data, out.data + n, static_cast<unsigned char>(0));
    }
    return out;
}

template <class T>
void Raster<T>::Smooth(double sigma, int mode)
{
    Matrix<T> kernel;
    kernel.MakeGaussian(2, sigma, mode);
    kernel.SubtractMean();
    const Matrix<T> smoothed = this->Convolve(kernel);
    Matrix<T>::operator=(smoothed);
}

template <class T>
void Raster<T>::RemoveDiagonalLinks()
{
    for (int row = 0; row + 1 < this->rows; ++row) {
        RemoveDiagonalLinksBelow(*this, row, nullptr);
    }
}

template <class T>
bool Raster<T>::IsBridgePixel(int row, int col) const
{
    if (row < 0 || row >= this->rows || col < 0 || col >= this->cols) {
        return false;
    }
    const T a = this->Data(row, col);
    for (int k = 0; k < 4; ++k) {
        const int r = row + kFourRow[k];
        const int c = col + kFourCol[k];
        if (r >= 0 && r < this->rows && c >= 0 && c < this->cols && this->Data(r, c) == a) {
            return false;
        }
    }
    int diagonal = 0;
    for (int k = 0; k < 4; ++k) {
        const int r = row + kDiagRow[k];
        const int c = col + kDiagCol[k];
        if (r >= 0 && r < this->rows && c >= 0 && c < this->cols && this->Data(r, c) == a) {
            ++diagonal;
        }
    }
    return diagonal >= 2;
}

template <class T>
std::int32_t Raster<T>::FindRoot(const Matrix<std::int32_t>& parent, int row, int col,
                                 int& root_row, int& root_col) const
{
    int index = row * parent.cols + col;
    while (parent.data[index] >= 0) {
        index = parent.data[index];
    }
    parent.IndexToRowCol(index, root_row, root_col);
    return parent.data[index];
}

template <class T>
int Raster<T>::BuildUnionFind(Matrix<std::int32_t>& parent, Matrix<std::int32_t>& size) const
{
    const int rows = this->rows;
    const int cols = this->cols;
    if (rows > 0 && cols > 0) {
        parent.SetDimension(rows, cols);
        size.SetDimension(rows, cols);
        std::fill(parent.data, parent.data + rows * cols, -1);
        std::fill(size.data, size.data + rows * cols, 1);
    } else {
        parent.Free();
        size.Free();
    }

    std::int32_t* up = parent.data;
    std::int32_t* count = size.data;
    int largest = -1;
    for (int i = 0; i < rows; ++i) {
        // Root of the pixel to the left as its own step left it: nothing between that step and
        // this one moves a root, so the left tree need not be climbed again.
        int left_root = -1;
        for (int j = 0; j < cols; ++j) {
            const T v = this->Data(i, j);
            if constexpr (std::is_floating_point_v<T>) {
                if (static_cast<double>(v) > largest) {
                    largest = tessel::ToElement<int>(v);
                }
            } else if (static_cast<long long>(v) > largest) {
                largest = static_cast<int>(v);
            }
            const int p = i * cols + j;
            int current = p;
            if (i > 0 && this->Data(i - 1, j) == v) {
                // With the pixels left and upper left of the same value too, the pixel above
                // is in the left pixel's component, whose root is known.
                const bool square =
                    j > 0 && this->Data(i, j - 1) == v && this->Data(i - 1, j - 1) == v;
                const int root = square ? left_root : RootIndex(up, p - cols);
                up[p] = root;
                up[root] = -std::max(std::abs(up[root]), 2);
                count[p] = 0;
                count[root] += 1;
                current = root;
            }
            if (j > 0 && this->Data(i, j - 1) == v) {
                const int left = left_root;
                if (left != current) {
                    const int rank_current = std::abs(up[current]);
                    const int rank_left = std::abs(up[left]);
                    // Ties attach the current tree under the left one.
                    int keep = left;
                    int drop = current;
                    if (rank_current > rank_left) {
                        keep = current;
                        drop = left;
                    }
                    const int rank_keep = std::abs(up[keep]);
                    const int rank_drop = std::abs(up[drop]);
                    up[keep] = -std::max(rank_keep, rank_drop + 1);
                    up[drop] = keep;
                    count[keep] += count[drop];
                    count[drop] = 0;
                    current = keep;
                }
            }
            left_root = current;
        }
    }
    return largest;
}

template <class T>
int Raster<T>::RelabelRegions(bool merge_small, Matrix<short>* map)
{
    RemoveDiagonalLinks();
    if (map != nullptr) {
        map->SetDimension(kMaxLabelValues, 1);
        std::fill(map->data, map->data + kMaxLabelValues, static_cast<short>(-1));
    }
    return RelabelPasses(*this, merge_small, map, false);
}

template <class T>
int Raster<T>::RelabelRegionsInBands(bool merge_small, Matrix<short>* map)
{
    const int rows = this->rows;
    const int cols = this->cols;
    if constexpr (!std::is_integral_v<T>) {
        return RelabelRegions(merge_small, map);
    } else {
        // On one thread the bands would only add their border steps.
        if (rows <= 0 || cols <= 0 || this->data == nullptr ||
            tessel::WorkPool::Shared().Threads() <= 1) {
            return RelabelRegions(merge_small, map);
        }
        // Kept from call to call, as the pieces are; the pool's threads reach them through
        // the reference (a thread-local name would be their own).
        thread_local std::vector<RowBand<T>> kept_bands;
        std::vector<RowBand<T>>& bands = kept_bands;
        const int count = std::min(kRelabelBands, rows);
        if (bands.size() < static_cast<std::size_t>(count)) {
            bands.resize(static_cast<std::size_t>(count));
        }
        for (int b = 0; b < count; ++b) {
            RowBand<T>& band = bands[static_cast<std::size_t>(b)];
            band.row_begin = static_cast<int>(static_cast<long long>(rows) * b / count);
            band.row_end = static_cast<int>(static_cast<long long>(rows) * (b + 1) / count);
        }
        // Each band copies down inside itself as if its first row were final, logging what it
        // overwrites. Its steps read rows up to the next band's first row, which no band
        // writes here.
        tessel::WorkPool::Shared().For(count, [&](int b) {
            RowBand<T>& band = bands[static_cast<std::size_t>(b)];
            band.writes.clear();
            for (int row = band.row_begin; row + 1 < band.row_end; ++row) {
                RemoveDiagonalLinksBelow(*this, row, &band.writes);
            }
            band.Cut(*this);
        });
        // Then the steps across the borders, top down. The step above a border writes the border
        // row and, through its bridge test, reads the row below it, which in raster order no
        // step has written yet; the next band's steps took the border row as it was. So the next
        // band is undone before that step when it wrote the row below the border, or after it
        // when the step copied into the border row, and made again in place. Copies are rare,
        // so mostly nothing is.
        for (int b = 0; b + 1 < count; ++b) {
            RowBand<T>& next = bands[static_cast<std::size_t>(b + 1)];
            const int border = next.row_begin;
            bool again = std::any_of(
                next.writes.begin(), next.writes.end(),
                [&](const std::pair<int, T>& w) { return w.first / cols == border + 1; });
            if (again) {
                next.Undo(*this);
            }
            if (RemoveDiagonalLinksBelow(*this, border - 1, nullptr) && !again) {
                next.Undo(*this);
                again = true;
            }
            if (again) {
                for (int row = next.row_begin; row + 1 < next.row_end; ++row) {
                    RemoveDiagonalLinksBelow(*this, row, nullptr);
                }
                next.Cut(*this);
            }
        }
        if (map != nullptr) {
            map->SetDimension(kMaxLabelValues, 1);
            std::fill(map->data, map->data + kMaxLabelValues, static_cast<short>(-1));
        }
        for (int b = 0; b < count; ++b) {
            if (bands[static_cast<std::size_t>(b)].overflow) {
                return kRelabelOverflow;
            }
        }
        // Only pieces that meet a border are joined here, and only the runs of the pieces left
        // over are read again.
        RunPieces<T>& pieces = ThreadPieces<T>();
        pieces.JoinBands(*this, bands, count);
        if (!pieces.Settled()) {
            pieces.KeepFromBands();
        }
        return RelabelPasses(*this, merge_small, map, true);
    }
}

template class Raster<unsigned char>;
template class Raster<int>;
template class Raster<float>;
template class Raster<double>;
