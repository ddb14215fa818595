#include "cues/BatchLabels.h"

namespace {

using Labels = unsigned __attribute__((vector_size(32)));
using Wide = long long __attribute__((vector_size(32)));
constexpr int kLanes = 8;

// The helpers take the lanes by reference: they are built for no vector unit, and a 32-byte
// vector passed by value goes in registers from an avx2 caller but on the stack to a plain
// callee, so that where they are not inlined (an unoptimised build) they would read garbage.
bool Any(const Labels& hits)
{
    const Wide w = reinterpret_cast<Wide>(hits);
    return (w[0] | w[1] | w[2] | w[3]) != 0;
}

/// The first lane of hits that is set (8 when none is): each wide word holds two lanes, the
/// lower first.
int FirstHit(const Labels& hits)
{
    const Wide w = reinterpret_cast<Wide>(hits);
    for (int k = 0; k < 4; ++k) {
        if (w[k] != 0) {
            return 2 * k + ((w[k] & 0xffffffffLL) != 0 ? 0 : 1);
        }
    }
    return kLanes;
}

}  // namespace

// Blocks of labels are passed over by the least of their differences, eight labels a step; the
// block that holds one is searched eight labels at a time, and the rest one by one.
__attribute__((target_clones("avx2", "default"))) int
NextLabelInBatch(const int* labels, int c, int end, unsigned low, unsigned span)
{
    constexpr int kBlock = 8 * kLanes;
    // The next eight first: in a batch over a whole map the next label of the batch is often
    // near.
    if (c + kLanes <= end) {
        Labels v;
        __builtin_memcpy(&v, labels + c, sizeof v);
        const auto hits = reinterpret_cast<Labels>(v - low <= span);
        if (Any(hits)) {
            return c + FirstHit(hits);
        }
        c += kLanes;
    }
    for (; c + kBlock <= end; c += kBlock) {
        Labels least = ~Labels{};
        for (int j = 0; j < kBlock; j += kLanes) {
            Labels v;
            __builtin_memcpy(&v, labels + c + j, sizeof v);
            v -= low;
            least = v < least ? v : least;
        }
        if (Any(reinterpret_cast<Labels>(least <= span))) {
            break;
        }
    }
    for (; c + kLanes <= end; c += kLanes) {
        Labels v;
        __builtin_memcpy(&v, labels + c, sizeof v);
        const auto hits = reinterpret_cast<Labels>(v - low <= span);
        if (Any(hits)) {
            return c + FirstHit(hits);
        }
    }
    while (c < end && !InLabelBatch(labels[c], low, span)) {
        ++c;
    }
    return c;
}

__attribute__((target_clones("avx2", "default"))) int LabelRunEnd(const int* labels, int c, int end,
                                                                  int label)
{
    const auto value = static_cast<unsigned>(label);
    for (; c + kLanes <= end; c += kLanes) {
        Labels v;
        __builtin_memcpy(&v, labels + c, sizeof v);
        const auto hits = reinterpret_cast<Labels>(v != value);
        if (Any(hits)) {
            return c + FirstHit(hits);
        }
    }
    while (c < end && labels[c] == label) {
        ++c;
    }
    return c;
}
