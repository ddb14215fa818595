#pragma once

#include "numeric/ColorRaster.h"
#include "numeric/LinkList.h"

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

/// A plain integer plane owned by its creator: `rows` pointers, each to `cols` values.
struct IntPlane {
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    std::int32_t** data = nullptr;
};

/// Partitions the image into atomic regions bounded by linked edges at scale `sigma` and
/// writes their labels 0 .. *count - 1 into `labels` (allocated by the caller to the image
/// size). Only plane0's size is read; the gradient comes from `image`. Always 0.
int ComputeEdgePartition(const IntPlane& plane0, const IntPlane& plane1, const IntPlane& plane2,
                         double sigma, IntPlane& labels, int* count, unsigned char colour,
                         const ColorRaster<unsigned char>& image);

class mcmcEdgeChain;

/// A possible link from one chain end: `kind` 0 or 1 aims at that end of `chain`, 2 at the
/// hit pixel itself.
struct mcmcLinkCandidate {
    float score = 0.0f;
    int kind = 0;
    mcmcEdgeChain* chain = nullptr;
    int col = 0;
    int row = 0;
};

/// One traced chain of edge pixels (column, row); end 0 is the head, end 1 the tail.
/// Owned by the linker's chain list.
class mcmcEdgeChain {
public:
    static constexpr int kMaxCandidates = 10;

    int Count() const { return static_cast<int>(points.size()); }
    /// The end pixel of end 0 (head) or end 1 (tail).
    const IntPair& End(int end) const { return end == 0 ? points.front() : points.back(); }

    mcmcEdgeChain* prev = nullptr;
    mcmcEdgeChain* next = nullptr;
    std::deque<IntPair> points;
    mcmcLinkCandidate candidates[2][kMaxCandidates];
    int num_candidates[2] = {0, 0};
    float angle[2] = {0.0f, 0.0f};  // degrees
    int step_code = 0;              // 0: none yet
    int scale_index = 0;
    int open[2] = {1, 1};
};

/// Turns a colour image into a label map of the areas enclosed by linked edge chains.
/// Built, run and destroyed inside one ComputeEdgePartition call; its state is open to tests.
class mcmcEdgeLinker {
public:
    mcmcEdgeLinker();
    ~mcmcEdgeLinker();
    mcmcEdgeLinker(const mcmcEdgeLinker&) = delete;
    mcmcEdgeLinker& operator=(const mcmcEdgeLinker&) = delete;

    void SetDefaults();
    /// Restores the defaults, takes the image size and plane 0 (cut to bytes). Always 0.
    int SetImage(int cols, int rows, const std::int32_t* const* values);
    /// Count 1 stores values[0] and returns 1; any other count stores nothing and returns 0.
    int SetLowerFraction(int count, const double* values);
    /// 0, or 1 when the label storage cannot be had. A second run reuses the gradient and
    /// the links and repeats the labelling only.
    int Run(const ColorRaster<unsigned char>& image);
    /// Copies the labels over the rows and columns of `out` (within the image). Always 0.
    int GetLabels(IntPlane& out) const;

    // The stages of Run, in order.

    void SizeMaps();
    void ComputeGradient(const ColorRaster<unsigned char>& image);
    /// The magnitude below which the given fraction of pixels lies; a fraction of 1 or more
    /// is an absolute threshold and returned unchanged.
    double GradientQuantile(double fraction) const;
    void ComputeThresholds();
    void MarkEdgePixels();
    bool IsEdgeMaximum(int col, int row) const;
    void TraceChains();
    void TraceChain(mcmcEdgeChain* chain, int col, int row);
    /// Grows one end by a pixel; true when the end is done (reached the border, met a chain
    /// or found no way on).
    bool TraceStep(mcmcEdgeChain* chain, int end);
    void SplitChain(mcmcEdgeChain* chain, IntPair at, int end);
    void JoinChains(mcmcEdgeChain* chain, int end, mcmcEdgeChain* other, int other_end);
    void LinkChains();
    void LinkChainEnd(mcmcEdgeChain* chain, mcmcEdgeChain* from, int end);
    void FindLinkCandidates(mcmcEdgeChain* chain, int end);
    /// Score and target kind (0 head, 1 tail, 2 hit pixel) of a link from the end to `other`.
    float LinkScore(const mcmcEdgeChain* chain, int end, const mcmcEdgeChain* other, IntPair hit,
                    int& kind) const;
    /// The pixels strictly between the two points (column, row).
    static std::vector<IntPair> StraightLink(int x1, int y1, int x2, int y2);
    bool IsLinkBlocked(const std::vector<IntPair>& link) const;
    int AllocateLabels();
    void LabelRegions();
    void FloodFill(int col, int row, int label);
    void FillEdgeLabels();

    // Step geometry.

    /// (column, row) offset of step codes 1..8; (0, 0) for any other code.
    IntPair StepOffset(int code) const;
    std::vector<float> StepVector(int code) const;
    static double StepCost(std::span<const float> v, std::span<const float> p,
                           std::span<const float> q);
    static int DirectionSector(double angle);
    /// The direction `a` in [0, 180) turned to the side of step code k; a negative `a` is
    /// reported in a message box and gives 0.
    static double OrientAngle(double a, int k);

    // Map access by (column, row).

    int Index(int col, int row) const { return row * cols + col; }
    bool IsOuter(int col, int row) const
    {
        return col == 0 || row == 0 || col == cols - 1 || row == rows - 1;
    }
    bool IsInside(int col, int row) const
    {
        return col >= 0 && row >= 0 && col < cols && row < rows;
    }
    std::int32_t Label(int col, int row) const { return labels.data[row][col]; }

    // State.

    int region_count = 0;
    IntPlane labels;  // -1 before labelling
    std::vector<unsigned char> plane0;
    int step_table[9][9] = {};
    int step_offsets[8][2] = {};
    int cols = 0;
    int rows = 0;
    std::vector<float> magnitude;
    std::vector<float> y_component;
    std::vector<float> x_component;
    std::vector<float> direction;  // degrees in [0, 180)
    std::vector<mcmcEdgeChain*> chain_map;
    std::vector<unsigned char> edge_map;   // 255 on chains and links
    std::vector<unsigned char> scale_map;  // 0 at edge candidates and on the border
    double lower_fraction = 0.0;
    double lower_threshold = 0.0;
    mcmcEdgeChain* first_chain = nullptr;  // the image-border chain once traced
    mcmcEdgeChain* last_chain = nullptr;
    int chain_count = 0;
    int gradient_done = 0;
    int linking_done = 0;
    double sigma = 0.0;
    int min_chain_length = 0;
    int max_chain_length = 0;

    /// The chain list owns what is appended to it.
    void AppendChain(mcmcEdgeChain* chain);

private:
    void RemoveChain(mcmcEdgeChain* chain);
    void DeleteChains();
    void FreeLabels();
    void Paint(const mcmcEdgeChain* chain, unsigned char value);
    void Paint(const std::vector<IntPair>& link);
    void Close(mcmcEdgeChain* chain, int end);
    /// Position of `at` counted from the given end (the end pixel is 1); 0 when absent.
    static int PositionFromEnd(const mcmcEdgeChain* chain, IntPair at, int end);

    /// One chain end being linked; `from` is the chain whose link led here (or null).
    struct LinkFrame {
        mcmcEdgeChain* chain;
        mcmcEdgeChain* from;
        int end;
        bool started = false;
        int next = 0;  // the next candidate to follow
        bool linked = false;
        float reference = 0.0f;  // score of the first link made
    };
    /// What following one candidate leaves to do: go on with the next one, stop at this
    /// end, or go on from the other chain's end first.
    enum class LinkStep { kNext, kStop, kDescend };
    /// Finds the end's candidates, normalises their scores to sum 1 and orders them best
    /// first; false when there are none.
    bool RankLinkCandidates(mcmcEdgeChain* chain, int end);
    static IntPair LinkTarget(const mcmcLinkCandidate& cand);
    void LinkBack(LinkFrame& f, const mcmcLinkCandidate& cand);
    LinkStep LinkFurther(LinkFrame& f, const mcmcLinkCandidate& cand);
    void LinkToItself(LinkFrame& f, const mcmcLinkCandidate& cand);
    LinkStep LinkToOther(LinkFrame& f, const mcmcLinkCandidate& cand, LinkFrame& child);

    std::vector<int> fill_stack;  // room for every pixel: each is pushed at most once
    // The offsets FindLinkCandidates is to visit at the current distance and at the next.
    std::vector<IntPair> search_ring;
    std::vector<IntPair> next_search_ring;
};
