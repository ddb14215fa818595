#include "engine/mcmcDiffusion.h"

#include "engine/LayerAccess.h"
#include "engine/mcmcEngineHost.h"
#include "engine/mcmcMove.h"
#include "numeric/PlaneGeometry.h"
#include "numeric/WorkPool.h"
#include "partition/mcmcLayerRegion.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <exception>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

namespace {

/// Length of the force a border node gets along its turn direction, before the step limit.
constexpr double kBorderForce = 100.0;
/// Regions a thread claims at a time when the node index is filled.
constexpr int kRegionsPerIndexClaim = 16;
/// Fewer records than this to walk, and the node index is filled on the asking thread.
constexpr int kWalkedPerPooledFill = 4096;
/// The node index's chains are linked in parts of whole blocks of node ids, so that no two
/// parts write one line of chains; every part reads every entry, so a part wants this many.
constexpr int kNodesPerLinkBlock = 64;
constexpr int kEntriesPerLinkPart = 4096;
/// Segments a thread claims at a time when their smoothings are worked out.
constexpr int kSmoothingsPerClaim = 4;
/// Fewer segments than this are smoothed in place: a loop over them would not pay.
constexpr int kMinParallelSmoothings = 16;

/// Calls take(contour, held) for each contour of r whose records the node index takes, in
/// index order (the outer one, then each hole), with the records its cache holds: a contour
/// whose cache holds fewer than it counts ends the walk there. Counting and filling both walk
/// through here, so a region's entries always fill the room counted for them.
template <class Take>
void WalkIndexedContours(const mcmcRegion& r, Take&& take)
{
    auto visit = [&](const mcmcClosedContour& contour) {
        const int held =
            std::min<int>(contour.node_count, static_cast<int>(contour.node_cache.size()));
        take(contour, held);
        return held == contour.node_count;
    };
    if (visit(r)) {
        for (const mcmcClosedContour* hole : r.ppcontour_nodes_holes) {
            if (hole != nullptr && !visit(*hole)) {
                break;
            }
        }
    }
}

/// Hands out the chunks of a loop, one per call, each thread taking those of its own share
/// before any other's. The pool lets any thread claim any iteration, so a loop run again
/// (the same level in the next pass) would put its records on other threads, which then wait
/// for every line the thread before wrote; with shares the same thread mostly takes them
/// again, and a share's records read mostly what that thread wrote at the level before. Each
/// call takes a chunk no other call took, so `n` calls take all `n` chunks whatever thread
/// makes them. A thread's own share is its slot in the pool, one apart for each of its threads.
class ChunkShares {
public:
    void Reset(int chunks, int shares)
    {
        m_shares = std::clamp(shares, 1, kMostShares);
        for (int s = 0; s < m_shares; ++s) {
            m_share[s].next.store(chunks * s / m_shares, std::memory_order_relaxed);
            m_share[s].end = chunks * (s + 1) / m_shares;
        }
    }
    int Claim()
    {
        const int own = tessel::WorkPool::ThreadSlot() % m_shares;
        for (int k = 0; k < m_shares; ++k) {
            Share& share = m_share[(own + k) % m_shares];
            if (share.next.load(std::memory_order_relaxed) < share.end) {
                const int c = share.next.fetch_add(1, std::memory_order_relaxed);
                if (c < share.end) {
                    return c;
                }
            }
        }
        return -1;  // not reached: there are as many calls as chunks
    }

private:
    static constexpr int kMostShares = 16;
    // Each share's cursor on a line of its own: the threads claim from their own at once.
    struct alignas(64) Share {
        std::atomic<int> next{0};
        int end = 0;
    };
    int m_shares = 1;
    std::array<Share, kMostShares> m_share{};
};

void Add(Point2D& to, const Point2D& p)
{
    to.SetXY(to.x + p.x, to.y + p.y);
}

}  // namespace

double mcmcDiffusion::ClampedPosition(double x, double step, int n)
{
    if (x <= 1 || x >= n - 1) {
        step = 0;
    }
    double moved = x + step;
    if (moved < 1) {
        moved = 0;
    }
    if (moved > n - 1) {
        moved = n;
    }
    return moved;
}

double mcmcDiffusion::StepLimit(double t)
{
    if (t > 1000) {
        return 0.3;
    }
    if (t > 100) {
        return 0.2;
    }
    if (t > 10) {
        return 0.1;
    }
    return 0.05;
}

void mcmcDiffusion::Bind(mcmcLayerSeg* layer_, ColorRaster<unsigned char>* image_,
                         mcmcClusterSpace*)
{
    layer = layer_;
    image = image_;
}

mcmcLayerRegion* mcmcDiffusion::Partition() const
{
    return tessel::LayerPartition(layer);
}

bool mcmcDiffusion::ReadSmoothingInput(mcmcLayerRegion& partition, mcmcContourSegment& s,
                                       SmoothingInput& input)
{
    const std::int32_t ends[6] = {
        s.start, s.end, s.first_node, s.second_node, s.second_last_node, s.last_node};
    std::copy(std::begin(ends), std::end(ends), input.ends);
    input.rows = partition.rows;
    input.cols = partition.cols;
    input.walk.clear();
    // The closing walk from the first node to the last, as the smoothing's own walks step it.
    bool sound = true;
    for (int n = s.first_node; n != -1;) {
        const mcmcNode* node = partition.Node(n);
        if (node == nullptr ||
            input.walk.size() > static_cast<std::size_t>(mcmcLayerRegion::kNodeCapacity)) {
            sound = false;
            break;
        }
        input.walk.push_back(WalkedNode{n, node->prev, node->next,
                                        std::bit_cast<std::uint64_t>(node->row),
                                        std::bit_cast<std::uint64_t>(node->col)});
        if (n == s.last_node && input.walk.size() > 1) {
            break;
        }
        n = s.Following(n);
    }
    s.node_cursor = -1;
    // A walk that stops short of the last node leaves out a node the split still reads.
    return sound && !input.walk.empty() && input.walk.back().id == s.last_node;
}

void mcmcDiffusion::SmoothBoundPartition(bool new_run)
{
    mcmcLayerRegion* partition = Partition();
    if (partition == nullptr) {
        return;
    }
    // As a run starts: segments found smooth belong to the run they were found in.
    if (new_run) {
        if (++m_smooth_stamp == 0) {
            m_smooth.clear();
            m_smooth_stamp = 1;
        }
        m_smooth_passed_over = 0;
    }
    SmoothSegments(*partition);
}

void mcmcDiffusion::SmoothInTurn(mcmcLayerRegion& partition, int id)
{
    mcmcContourSegment* s = partition.Segment(id);
    if (s == nullptr) {
        return;
    }
    // A segment the smoothing passes over untouched, cursor and all, is smoothed as usual.
    if (s->layer != &partition || s->first_node == -1 || s->last_node == -1) {
        s->Smooth();
        m_smooth_changed.push_back(id);
        return;
    }
    if (static_cast<std::size_t>(id) >= m_smooth.size()) {
        m_smooth.resize(static_cast<std::size_t>(id) + 1);
    }
    SmoothSegment& kept = m_smooth[static_cast<std::size_t>(id)];
    if (kept.stamp == m_smooth_stamp) {
        // The walk leaves the cursor at -1, where the smoothing would leave it.
        if (ReadSmoothingInput(partition, *s, m_smooth_now) &&
            SameApartFromEndLinks(m_smooth_now, kept.input)) {
            WriteEndLinks(partition, kept.end_links);
            ++m_smooth_passed_over;
            return;
        }
        kept.stamp = 0;
    }
    // The smoothing starts from whatever cursor: its walks set it before reading it.
    SmoothReporting(*s, m_smooth_report);
    KeepIfAsItWas(partition, id, *s, kept);
}

void mcmcDiffusion::KeepIfAsItWas(mcmcLayerRegion& partition, int kept_id, mcmcContourSegment& s,
                                  SmoothSegment& kept)
{
    if (!m_smooth_report.as_it_was) {
        m_smooth_changed.push_back(kept_id);
        return;
    }
    if (ReadSmoothingInput(partition, s, kept.input)) {
        kept.stamp = m_smooth_stamp;
        std::swap(kept.end_links, m_smooth_report.end_links);
    }
}

bool mcmcDiffusion::SameApartFromEndLinks(const SmoothingInput& a, const SmoothingInput& b)
{
    if (!std::equal(std::begin(a.ends), std::end(a.ends), std::begin(b.ends)) || a.rows != b.rows ||
        a.cols != b.cols || a.walk.size() != b.walk.size()) {
        return false;
    }
    const std::int32_t first = a.ends[2];
    const std::int32_t last = a.ends[5];
    for (std::size_t k = 0; k < a.walk.size(); ++k) {
        const WalkedNode& p = a.walk[k];
        const WalkedNode& q = b.walk[k];
        const bool end = p.id == first || p.id == last;
        if (p.id != q.id || p.row != q.row || p.col != q.col ||
            (!end && (p.prev != q.prev || p.next != q.next))) {
            return false;
        }
    }
    return true;
}

void mcmcDiffusion::SmoothSegments(mcmcLayerRegion& partition)
{
    // Until it ends, the smoothing may have changed any chain: one that throws leaves a chain
    // half smoothed. Past as many ids as there are segments, every chain counts as changed.
    const bool all_changed =
        m_smooth_all_changed ||
        m_smooth_changed.size() > static_cast<std::size_t>(std::max(partition.segment_capacity, 0));
    m_smooth_all_changed = true;
    if (all_changed) {
        m_smooth_changed.clear();
    }
    // The segment list first: the smoothing never changes it.
    m_smooth_order.clear();
    int id = partition.FirstSegment();
    for (;
         id != -1 && m_smooth_order.size() <= static_cast<std::size_t>(partition.segment_capacity);
         id = partition.NextSegment()) {
        m_smooth_order.push_back(id);
    }
    const int count = static_cast<int>(m_smooth_order.size());
    if (id != -1 || count < kMinParallelSmoothings || tessel::WorkPool::Shared().Threads() == 1) {
        // A list that never ends is smoothed as it is walked, as ever.
        for (int listed : m_smooth_order) {
            SmoothInTurn(partition, listed);
        }
        const bool endless = id != -1;
        for (; id != -1; id = partition.NextSegment()) {
            SmoothInTurn(partition, id);
        }
        m_smooth_all_changed = all_changed || endless;
        return;
    }
    for (int listed : m_smooth_order) {
        const mcmcContourSegment* s = partition.Segment(listed);
        if (s != nullptr && static_cast<std::size_t>(listed) >= m_smooth.size()) {
            m_smooth.resize(static_cast<std::size_t>(listed) + 1);
        }
    }
    if (m_smooth_work.size() < static_cast<std::size_t>(count)) {
        m_smooth_work.resize(static_cast<std::size_t>(count));
    }
    // Each segment's input and, unless its smoothing is likely passed over, its smoothing
    // worked out on a copy of its chain: only reads of the partition.
    m_smooth_plans.Begin(partition, count);
    tessel::WorkPool::Shared().For(
        count,
        [&](int i) {
            SmoothingWork& work = m_smooth_work[static_cast<std::size_t>(i)];
            const int segment = m_smooth_order[static_cast<std::size_t>(i)];
            const mcmcContourSegment* s = partition.Segment(segment);
            work.kind = SmoothingWork::kNone;
            if (s == nullptr) {
                return;
            }
            if (s->layer != &partition || s->first_node == -1 || s->last_node == -1) {
                work.kind = SmoothingWork::kInPlace;
                return;
            }
            work.kind = SmoothingWork::kChain;
            work.read = false;
            work.kept_so_far = false;
            mcmcContourSegment copy;
            copy = *s;
            copy.layer = &partition;
            // The input is wanted to pass the smoothing over, or to keep it when it edits
            // nothing.
            const SmoothSegment& kept = m_smooth[static_cast<std::size_t>(segment)];
            if (kept.stamp == m_smooth_stamp) {
                work.read = true;
                work.sound = ReadSmoothingInput(partition, copy, work.input);
                work.kept_so_far = work.sound && SameApartFromEndLinks(work.input, kept.input);
            }
            if (!work.kept_so_far) {
                m_smooth_plans.Prepare(i, *s);
                if (!work.read && !m_smooth_plans.Edits(i)) {
                    work.read = true;
                    work.sound = ReadSmoothingInput(partition, copy, work.input);
                }
            }
        },
        kSmoothingsPerClaim);
    // In list order, as in place: once a segment must be smoothed in place, so are the rest.
    bool in_place = false;
    for (int i = 0; i < count; ++i) {
        const int segment = m_smooth_order[static_cast<std::size_t>(i)];
        SmoothingWork& work = m_smooth_work[static_cast<std::size_t>(i)];
        if (in_place) {
            SmoothInTurn(partition, segment);
            continue;
        }
        mcmcContourSegment* s = partition.Segment(segment);
        if (work.kind == SmoothingWork::kNone) {
            continue;
        }
        if (work.kind == SmoothingWork::kInPlace) {
            s->Smooth();
            m_smooth_changed.push_back(segment);
            continue;
        }
        // The input read before holds unless a smoothing before wrote one of its nodes; the
        // end nodes' links, which other segments ending there write, are never compared. Only
        // a kept chain, which may be passed over, wants the check here: the plan checks every
        // node it read, and the walk never leaves those, so it is refused where the input
        // would not hold, and smoothed in place as the turn would smooth it.
        SmoothSegment& kept = m_smooth[static_cast<std::size_t>(segment)];
        const bool kept_now = kept.stamp == m_smooth_stamp;
        bool fresh = true;
        for (std::size_t k = 0; kept_now && work.read && fresh && k < work.input.walk.size(); ++k) {
            const WalkedNode& n = work.input.walk[k];
            fresh = m_smooth_plans.Unwritten(n.id, n.id == s->first_node || n.id == s->last_node);
        }
        if (!fresh) {
            in_place = true;
            SmoothInTurn(partition, segment);
            continue;
        }
        if (kept_now) {
            // Compared on the pool: neither input has changed since, as only this segment's
            // turn writes its kept one.
            if (work.kept_so_far) {
                m_smooth_plans.WriteEndLinks(kept.end_links);
                ++m_smooth_passed_over;
                s->node_cursor = -1;
                continue;
            }
            kept.stamp = 0;
        }
        if (!m_smooth_plans.Prepared(i)) {
            m_smooth_plans.Prepare(i, *s);
        }
        const mcmcSmoothingPlans::Outcome outcome = m_smooth_plans.Apply(i, *s, &m_smooth_report);
        if (outcome == mcmcSmoothingPlans::Outcome::Refused) {
            in_place = true;
            SmoothReporting(*s, m_smooth_report);
            KeepIfAsItWas(partition, segment, *s, kept);
            continue;
        }
        if (!m_smooth_report.as_it_was) {
            m_smooth_changed.push_back(segment);
            continue;
        }
        // Left as it was, the chain reads as it did before but for the end links.
        if (!work.read) {
            work.sound = ReadSmoothingInput(partition, *s, work.input);
        }
        if (work.sound) {
            std::swap(kept.input, work.input);
            std::swap(kept.end_links, m_smooth_report.end_links);
            kept.stamp = m_smooth_stamp;
        }
    }
    m_smooth_all_changed = all_changed;
}

void mcmcDiffusion::ForgetJunctionPlans()
{
    // A planned pass holds copies of the plans.
    m_pass_planned = false;
    m_plan_sides.clear();
    // On wrapping every plan is dropped, so none made before can look current.
    if (++m_plan_epoch == 0) {
        m_plans.clear();
        m_plan_epoch = 1;
    }
}

class mcmcDiffusion::EnergyKeeping {
public:
    explicit EnergyKeeping(mcmcDiffusion& worker)
        : m_worker(worker)
    {
        const std::size_t pixels =
            worker.image != nullptr ? static_cast<std::size_t>(worker.image->rows) *
                                          static_cast<std::size_t>(std::max(worker.image->cols, 0))
                                    : 0;
        // A new stamp forgets every pixel at once; on wrapping the stamps start afresh.
        if (worker.m_pixels.size() != pixels || ++worker.m_run_stamp == 0) {
            worker.m_pixels.assign(pixels, PixelEnergies{});
            worker.m_run_stamp = 1;
        }
        for (PixelStripe& stripe : worker.m_pixel_stripes) {
            stripe.kept.clear();
        }
        // Energies kept beside records belong to the models of one run.
        for (std::vector<RecordEnergies>& kept : worker.m_record_energies) {
            kept.clear();
        }
        worker.m_keep_energies = true;
        // Plans point at the energies kept beside records.
        worker.ForgetJunctionPlans();
    }
    ~EnergyKeeping()
    {
        m_worker.m_keep_energies = false;
        m_worker.ForgetJunctionPlans();
    }
    EnergyKeeping(const EnergyKeeping&) = delete;
    EnergyKeeping& operator=(const EnergyKeeping&) = delete;

private:
    mcmcDiffusion& m_worker;
};

int mcmcDiffusion::IndexedRecords(const mcmcRegion& r)
{
    int c = 0;
    WalkIndexedContours(r, [&](const mcmcClosedContour&, int held) { c += std::max(held, 0); });
    return c;
}

void mcmcDiffusion::IndexRegion(const mcmcRegion& r, int id, mcmcDiffusionRecord* entries)
{
    // The records in index order, as a cursor walk finds them.
    int c = 0;
    WalkIndexedContours(r, [&](const mcmcClosedContour& contour, int held) {
        for (int l = 0; l < held; ++l, ++c) {
            mcmcDiffusionRecord& entry = entries[c];
            entry.value = c;
            entry.id_region = id;
            entry.id_node = contour.node_cache[static_cast<std::size_t>(l)].node;
        }
    });
}

void mcmcDiffusion::BuildNodeIndex(LinkList<int>* regions, bool for_renewal)
{
    mcmcLayerRegion* partition = Partition();
    if (partition == nullptr) {
        return;
    }
    if (regions != nullptr) {
        m_ids.SetDimension(regions->count, 1);
        int i = 0;
        for (const LinkNode<int>* n = regions->head; n != nullptr && i < m_ids.rows; n = n->next) {
            m_ids.data[i++] = n->value;
        }
        // The walks noted before no longer tell how the listed caches were built, even those
        // a rebuild that throws halfway made again.
        m_cache_walks.partition = nullptr;
        partition->RebuildContourCaches(&m_ids);
    } else if (for_renewal) {
        partition->RebuildContourCaches(m_cache_walks);
    } else {
        m_cache_walks.partition = nullptr;
        partition->RebuildContourCaches(nullptr);
    }
    IndexCaches(partition, regions);
}

void mcmcDiffusion::RenewNodeIndex(const LinkList<int>& regions)
{
    mcmcLayerRegion* partition = Partition();
    if (partition == nullptr) {
        return;
    }
    const std::size_t capacity = static_cast<std::size_t>(std::max(partition->region_capacity, 0));
    m_keep_caches.assign(capacity, m_smooth_all_changed ? 0 : 1);
    auto renew = [this, capacity](int id) {
        if (id >= 0 && static_cast<std::size_t>(id) < capacity) {
            m_keep_caches[static_cast<std::size_t>(id)] = 0;
        }
    };
    // A chain the smoothing changed is walked by the regions on its sides.
    for (int id : m_smooth_changed) {
        if (const mcmcContourSegment* s = partition->Segment(id)) {
            renew(s->left);
            renew(s->right);
        }
    }
    // The passes since the index was built moved only the nodes (and the vertices at them)
    // the listed regions' entries name: every region indexed at one of them walks one.
    m_index_place.assign(capacity, -1);
    for (std::size_t i = 0; i < m_index_regions.size(); ++i) {
        const int id = m_index_regions[i];
        if (id >= 0 && static_cast<std::size_t>(id) < capacity) {
            m_index_place[static_cast<std::size_t>(id)] = static_cast<int>(i);
        }
    }
    for (const LinkNode<int>* n = regions.head; n != nullptr; n = n->next) {
        renew(n->value);
        const int place = n->value >= 0 && static_cast<std::size_t>(n->value) < capacity
                              ? m_index_place[static_cast<std::size_t>(n->value)]
                              : -1;
        if (place < 0) {
            std::fill(m_keep_caches.begin(), m_keep_caches.end(), 0);
            break;
        }
        for (int e = m_index_start[static_cast<std::size_t>(place)];
             e < m_index_start[static_cast<std::size_t>(place) + 1]; ++e) {
            const int node = m_index[static_cast<std::size_t>(e)].id_node;
            if (node < 0 || static_cast<std::size_t>(node) >= m_index_chains.size()) {
                continue;
            }
            for (int f = m_index_chains[static_cast<std::size_t>(node)].first; f >= 0;
                 f = m_index_next[static_cast<std::size_t>(f)]) {
                renew(m_index[static_cast<std::size_t>(f)].id_region);
            }
        }
    }
    partition->RenewContourCaches(m_keep_caches, m_cache_walks, &m_caches_untouched);
    IndexCaches(partition, nullptr, &m_caches_untouched);
}

void mcmcDiffusion::IndexCaches(mcmcLayerRegion* partition, const LinkList<int>* regions,
                                const std::vector<std::uint8_t>* untouched)
{
    // The chains changed since are those of the caches renewed now.
    m_smooth_changed.clear();
    m_smooth_all_changed = false;
    ForgetJunctionPlans();
    m_index_regions.clear();
    if (regions != nullptr) {
        for (const LinkNode<int>* n = regions->head; n != nullptr; n = n->next) {
            m_index_regions.push_back(n->value);
        }
    } else {
        for (int id = partition->FirstRegion(); id >= 0; id = partition->NextRegion()) {
            m_index_regions.push_back(id);
        }
    }
    // A region's entries hold only its id, its records' nodes and their places in its
    // cursor walk, so those of an untouched cache without holes are as they were, at most
    // moved along with the counts before them. A hole's records are the hole's own cache,
    // which this renewal may have made again.
    if (untouched != nullptr) {
        m_index.swap(m_index_before);
        m_index_start.swap(m_index_start_before);
        m_index_high.swap(m_index_high_before);
    }
    const std::size_t capacity = untouched != nullptr ? untouched->size() : 0;
    // Each region's entries follow the entries of the regions before it, so the regions fill
    // theirs side by side; the chains of the nodes are then linked in index order.
    const int n = static_cast<int>(m_index_regions.size());
    m_index_start.resize(static_cast<std::size_t>(n) + 1);
    m_index_high.resize(static_cast<std::size_t>(n));
    m_index_from.assign(static_cast<std::size_t>(n), -1);
    int total = 0;
    int walked = 0;
    for (int i = 0; i < n; ++i) {
        m_index_start[static_cast<std::size_t>(i)] = total;
        const int id = m_index_regions[static_cast<std::size_t>(i)];
        mcmcRegion* r = partition->Region(id);
        if (r == nullptr || !r->Valid()) {
            continue;
        }
        const int c = IndexedRecords(*r);
        // Where the cursor walk would have stopped.
        r->cache_cursor = static_cast<std::int32_t>(c);
        total += c;
        const int place = static_cast<std::size_t>(id) < capacity &&
                                  (*untouched)[static_cast<std::size_t>(id)] != 0 &&
                                  r->ppcontour_nodes_holes.empty()
                              ? m_index_place[static_cast<std::size_t>(id)]
                              : -1;
        const std::size_t before = static_cast<std::size_t>(place);
        if (place >= 0 && m_index_start_before[before + 1] - m_index_start_before[before] == c) {
            m_index_from[static_cast<std::size_t>(i)] = place;
        } else {
            walked += c;
        }
    }
    m_index_start[static_cast<std::size_t>(n)] = total;
    m_index_taken = total - walked;
    m_index.resize(static_cast<std::size_t>(total));
    m_index_next.resize(static_cast<std::size_t>(total));
    const int* ids = m_index_regions.data();
    const int* starts = m_index_start.data();
    const int* from = m_index_from.data();
    const int* starts_before = m_index_start_before.data();
    const int* high_before = m_index_high_before.data();
    const mcmcDiffusionRecord* entries_before = m_index_before.data();
    mcmcDiffusionRecord* entries = m_index.data();
    int* next = m_index_next.data();
    int* high = m_index_high.data();
    const mcmcLayerRegion* layer = partition;
    auto fill = [ids, starts, from, starts_before, high_before, entries_before, entries, next, high,
                 layer](int i) {
        int top = -1;
        if (starts[i + 1] > starts[i]) {
            if (from[i] >= 0) {
                std::copy(entries_before + starts_before[from[i]],
                          entries_before + starts_before[from[i] + 1], entries + starts[i]);
                std::fill(next + starts[i], next + starts[i + 1], -1);
                top = high_before[from[i]];
            } else {
                IndexRegion(*layer->Region(ids[i]), ids[i], entries + starts[i]);
                for (int e = starts[i]; e < starts[i + 1]; ++e) {
                    next[e] = -1;
                    top = std::max(top, entries[e].id_node);
                }
            }
        }
        high[i] = top;
    };
    tessel::WorkPool& pool = tessel::WorkPool::Shared();
    // With few records to walk, the copies and walks cost less than sharing them out.
    if (walked < kWalkedPerPooledFill) {
        for (int i = 0; i < n; ++i) {
            fill(i);
        }
    } else {
        pool.For(n, fill, kRegionsPerIndexClaim);
    }
    // Room for every node indexed, so that the parts only write what is there.
    int top = -1;
    for (int i = 0; i < n; ++i) {
        top = std::max(top, m_index_high[static_cast<std::size_t>(i)]);
    }
    if (top >= 0 && static_cast<std::size_t>(top) >= m_index_chains.size()) {
        m_index_chains.resize(static_cast<std::size_t>(top) + 1);
    }
    // Every part reads all the entries, so more parts pay only with enough of them.
    const int parts =
        total < kEntriesPerLinkPart ? 1 : std::min(pool.Threads(), total / kEntriesPerLinkPart);
    if (parts == 1) {
        LinkNodeChains(total, 0, 1);
        return;
    }
    pool.For(parts, [this, total, parts](int part) { LinkNodeChains(total, part, parts); });
}

void mcmcDiffusion::LinkNodeChains(int total, int part, int parts)
{
    // Part k takes the k-th of `parts` runs of node ids, each a whole number of blocks.
    const int nodes = static_cast<int>(m_index_chains.size());
    const int blocks = (nodes + kNodesPerLinkBlock - 1) / kNodesPerLinkBlock;
    const int run = (blocks + parts - 1) / parts * kNodesPerLinkBlock;
    const int from = std::min(part * run, nodes);
    const int to = std::min(from + run, nodes);
    NodeChain* chains = m_index_chains.data();
    std::fill(chains + from, chains + to, NodeChain{});
    const mcmcDiffusionRecord* entries = m_index.data();
    int* next = m_index_next.data();
    for (int e = 0; e < total; ++e) {
        const int node = entries[e].id_node;
        // Another part's node, or none: a lookup of a negative node answers -1 unchained.
        if (node < from || node >= to) {
            continue;
        }
        NodeChain& chain = chains[node];
        if (chain.last < 0) {
            chain.first = e;
        } else {
            next[chain.last] = e;
        }
        chain.last = e;
    }
}

int mcmcDiffusion::Lookup(int region, int node) const
{
    if (node < 0 || static_cast<std::size_t>(node) >= m_index_chains.size()) {
        return -1;
    }
    // The first entry indexed for the pair, as a scan in index order would find it.
    for (int e = m_index_chains[static_cast<std::size_t>(node)].first; e >= 0;
         e = m_index_next[static_cast<std::size_t>(e)]) {
        const mcmcDiffusionRecord& entry = m_index[static_cast<std::size_t>(e)];
        if (entry.id_region == region) {
            return entry.value;
        }
    }
    return -1;
}

void mcmcDiffusion::GatherSteps(mcmcLayerRegion& partition, mcmcRegion& r, std::vector<Step>& steps,
                                std::vector<Span>* spans)
{
    GatherRecords<true>(partition, r, steps, spans);
    // Where a cursor walk over the records would have stopped.
    r.cache_cursor = static_cast<std::int32_t>(steps.size());
}

template <bool kPixels>
void mcmcDiffusion::GatherRecords(mcmcLayerRegion& partition, mcmcRegion& r,
                                  std::vector<Step>& steps, std::vector<Span>* spans) const
{
    steps.clear();
    if (spans != nullptr) {
        spans->clear();
    }
    // The index space runs through the outer records, then each hole's; a hole's boundary is
    // traversed the other way, so its next node is the hole's previous one. A contour whose
    // cache holds fewer records than it counts ends the walk there.
    auto gather = [&](mcmcClosedContour& c, bool hole) {
        const int n = c.node_count;
        const int held = std::min<int>(n, static_cast<int>(c.node_cache.size()));
        const std::size_t first = steps.size();
        if (spans != nullptr) {
            spans->push_back(Span{&c, first});
        }
        for (int l = 0; l < held; ++l) {
            mcmcBoundaryRecord& record = c.node_cache[static_cast<std::size_t>(l)];
            mcmcNode* node = partition.Node(record.node);
            // The positions stay as they are until the commit, so a pass region by region
            // takes the pixel here once for the prefetch and the pass.
            if constexpr (kPixels) {
                steps.push_back(Step{&record, node, -1, -1, nullptr, nullptr, PixelUnder(node)});
            } else {
                steps.push_back(Step{&record, node, -1, -1, nullptr, nullptr, PixelOf{}});
            }
        }
        // Neighbours past the held records have no node.
        auto at = [&](int j) {
            return j < held ? &steps[first + static_cast<std::size_t>(j)] : nullptr;
        };
        for (int l = 0; l < held; ++l) {
            // The neighbours wrap without a division.
            const Step* after = at(l + 1 == n ? 0 : l + 1);
            const Step* before = at(l == 0 ? n - 1 : l - 1);
            Step& step = steps[first + static_cast<std::size_t>(l)];
            const Step* p = hole ? after : before;
            const Step* q = hole ? before : after;
            step.prev = p != nullptr ? p->record->node : -1;
            step.next = q != nullptr ? q->record->node : -1;
            step.prev_at = p != nullptr ? p->at : nullptr;
            step.next_at = q != nullptr ? q->at : nullptr;
        }
        return held == n;
    };
    if (gather(r, false)) {
        for (mcmcClosedContour* hole : r.ppcontour_nodes_holes) {
            if (hole == nullptr) {
                continue;
            }
            if (!gather(*hole, true)) {
                break;
            }
        }
    }
}

mcmcDiffusion::PixelOf mcmcDiffusion::PixelUnder(const mcmcNode* node) const
{
    // As mcmcRegion::NodePixel finds it.
    PixelOf pixel;
    if (node != nullptr && image != nullptr) {
        pixel.row = FloorToInt(node->row);
        pixel.col = FloorToInt(node->col);
        pixel.inside = image->IsInside(pixel.row, pixel.col);
    }
    return pixel;
}

mcmcDiffusion::PixelOf mcmcDiffusion::PixelUnder(const Source& at) const
{
    // As PixelUnder of a node at that position.
    PixelOf pixel;
    if (at.row != nullptr && image != nullptr) {
        pixel.row = FloorToInt(*at.row);
        pixel.col = FloorToInt(*at.col);
        pixel.inside = image->IsInside(pixel.row, pixel.col);
    }
    return pixel;
}

mcmcDiffusion::Source mcmcDiffusion::SourceOf(const mcmcNode* node)
{
    return node != nullptr ? Source{&node->row, &node->col} : Source{};
}

std::size_t mcmcDiffusion::StripeOf(int row, int col)
{
    // Pixels by index modulo the stripes would spread each stripe over the whole image, so
    // that nearly every lock fetched a line another thread wrote last. A row of squares as
    // wide as 512 pixels, whatever the image's width, takes no more than shifts: a wider
    // image's squares past it share stripes with those of the next rows of squares.
    const std::size_t square =
        (static_cast<std::size_t>(row) >> kStripeSideShift) * kStripesAcross +
        (static_cast<std::size_t>(col) >> kStripeSideShift);
    return square % kPixelStripes;
}

class mcmcDiffusion::PixelLock {
public:
    /// Takes the stripe's lock while regions diffuse at once; otherwise takes nothing.
    PixelLock(const mcmcDiffusion& worker, PixelStripe& stripe)
        : m_stripe(worker.m_concurrent ? &stripe.taken : nullptr)
    {
        if (m_stripe == nullptr) {
            return;
        }
        // Two regions seldom meet at one stripe at once, and then only for one energy.
        while (m_stripe->test_and_set(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    }
    ~PixelLock()
    {
        if (m_stripe != nullptr) {
            m_stripe->clear(std::memory_order_release);
        }
    }
    PixelLock(const PixelLock&) = delete;
    PixelLock& operator=(const PixelLock&) = delete;

private:
    std::atomic_flag* m_stripe;
};

double mcmcDiffusion::PixelEnergyAt(mcmcRegion& region, int id, const PixelOf& pixel)
{
    if (!pixel.inside) {
        return 100.0;
    }
    const int row = pixel.row;
    const int col = pixel.col;
    if (!m_keep_energies) {
        return region.PixelEnergy(row, col, 0);
    }
    const std::size_t at = static_cast<std::size_t>(row) * static_cast<std::size_t>(image->cols) +
                           static_cast<std::size_t>(col);
    // One stripe for the lock and the store it guards.
    PixelStripe& stripe = m_pixel_stripes[StripeOf(row, col)];
    const PixelLock lock(*this, stripe);
    PixelEnergies& kept = m_pixels[at];
    if (kept.stamp != m_run_stamp) {
        kept = PixelEnergies{};
        kept.stamp = m_run_stamp;
    }
    for (int k = 0; k < 2; ++k) {
        if (kept.region[k] == id) {
            return kept.energy[k];
        }
        if (kept.region[k] < 0) {
            kept.region[k] = id;
            kept.energy[k] = region.PixelEnergy(row, col, 0);
            return kept.energy[k];
        }
    }
    std::vector<KeptEnergy>& chains = stripe.kept;
    for (int e = kept.more; e >= 0; e = chains[static_cast<std::size_t>(e)].next) {
        if (chains[static_cast<std::size_t>(e)].region == id) {
            return chains[static_cast<std::size_t>(e)].energy;
        }
    }
    const double energy = region.PixelEnergy(row, col, 0);
    chains.push_back(KeptEnergy{id, kept.more, energy});
    kept.more = static_cast<int>(chains.size()) - 1;
    return energy;
}

mcmcDiffusion::RecordEnergies* mcmcDiffusion::KeptAtRecord(int region, int k)
{
    mcmcLayerRegion* partition = Partition();
    const mcmcRegion* r = partition != nullptr ? partition->Region(region) : nullptr;
    if (!m_keep_energies || r == nullptr || k < 0 || k >= r->CachedRecordCount()) {
        return nullptr;
    }
    if (static_cast<std::size_t>(region) >= m_record_energies.size()) {
        m_record_energies.resize(static_cast<std::size_t>(region) + 1);
    }
    // Sized to the whole cache at once, so a pointer to a record's entry stays good until the
    // cache is rebuilt.
    std::vector<RecordEnergies>& kept = m_record_energies[static_cast<std::size_t>(region)];
    const auto count = static_cast<std::size_t>(r->CachedRecordCount());
    if (kept.size() < count) {
        kept.resize(count);
    }
    return &kept[static_cast<std::size_t>(k)];
}

double mcmcDiffusion::RecordPixelEnergy(mcmcRegion& region, int id, const PixelOf& pixel,
                                        int* kept_pixel, double* kept)
{
    if (kept_pixel == nullptr || !pixel.inside) {
        return PixelEnergyAt(region, id, pixel);
    }
    // An energy belongs to its pixel and region for the whole run, whatever record keeps it.
    const int at = pixel.row * image->cols + pixel.col;
    if (*kept_pixel != at) {
        *kept = PixelEnergyAt(region, id, pixel);
        *kept_pixel = at;
    }
    return *kept;
}

namespace {

// The bisector at a node n of the headings n->p and n->q, as its cosine and sine, and the
// curvature there: both 0 when p, n or q is not a node of the pool.
struct Bend {
    double cs;
    double sn;
    double kappa;
};

Bend BendOf(bool nodes_valid, const Heading& to_p, const Heading& to_q)
{
    double kappa = 0;
    const double theta = nodes_valid ? BisectorOfHeadings(to_p, to_q, &kappa) : 0;
    return Bend{std::cos(theta), std::sin(theta), kappa};
}

// NodeForce at a node bent as given, with the pixel energy e: the region's operation without
// its angle.
Point2D ForceOf(const Bend& bend, double e, Point2D& energy_part, Point2D& curvature_part)
{
    return mcmcRegion::ForceAlongDirection(bend.cs, bend.sn, bend.kappa, e, &energy_part,
                                           &curvature_part);
}

// Where the cursor walk of a vertex's list would end, and whether it walks at all.
struct JunctionWalk {
    bool walked;
    std::int32_t end_cursor;
};

// The sides of a junction plan at `node`, in the order the cursor walk of the vertex's list
// meets them, each region once (`seen` holds those met): `add(side, k, prev, next, ids_valid)`
// for each region the index finds there. The walk is read, not walked, so that plans can be
// made side by side; it stops at the first negative id or past the end, and an empty list
// leaves the cursor as it is.
template <typename LookupOf, typename AddSide>
JunctionWalk WalkJunctionSides(const mcmcLayerRegion& partition, const mcmcVertex& v, int node,
                               std::vector<int>& seen, const LookupOf& lookup, const AddSide& add)
{
    seen.clear();
    auto visit = [&](int side) {
        for (const int k : seen) {
            if (k == side) {
                return;
            }
        }
        seen.push_back(side);
        const mcmcRegion* s = partition.Region(side);
        const int k = s != nullptr ? lookup(side, node) : -1;
        if (k < 0) {
            return;
        }
        const int prev = s->PrevNodeAt(k);
        const int next = s->NextNodeAt(k);
        add(side, k, prev, next, prev >= 0 && node >= 0 && next >= 0);
    };
    const int count = v.segment_count;
    int at = 0;
    for (; at < count; ++at) {
        const int s = v.contour_segment[static_cast<std::size_t>(at)];
        if (s < 0) {
            break;
        }
        const mcmcContourSegment* segment = partition.Segment(s);
        if (segment != nullptr) {
            visit(segment->left);
            visit(segment->right);
        }
    }
    return count > 0 ? JunctionWalk{true, at} : JunctionWalk{false, v.segment_cursor};
}

}  // namespace

const mcmcDiffusion::JunctionPlan* mcmcDiffusion::KeptJunctionPlan(int id, int node) const
{
    if (id < 0 || static_cast<std::size_t>(id) >= m_plans.size()) {
        return nullptr;
    }
    // PlanOfJunction's own test of a kept plan: the two change together.
    const JunctionPlan& plan = m_plans[static_cast<std::size_t>(id)];
    return plan.epoch == m_plan_epoch && plan.node == node ? &plan : nullptr;
}

const mcmcDiffusion::JunctionPlan& mcmcDiffusion::PlanOfJunction(mcmcLayerRegion& partition,
                                                                 mcmcVertex& v, int id, int node)
{
    if (static_cast<std::size_t>(id) >= m_plans.size()) {
        m_plans.resize(static_cast<std::size_t>(id) + 1);
    }
    JunctionPlan& plan = m_plans[static_cast<std::size_t>(id)];
    // KeptJunctionPlan makes the same test without a vertex.
    if (plan.epoch == m_plan_epoch && plan.node == node) {
        return plan;
    }
    plan.epoch = m_plan_epoch;
    plan.node = node;
    plan.first = m_plan_sides.size();
    // MakePlanJob makes the same plan on the pool, by the same walk.
    const JunctionWalk walk = WalkJunctionSides(
        partition, v, node, m_seen, [this](int region, int at) { return Lookup(region, at); },
        [&](int side, int k, int prev, int next, bool ids_valid) {
            m_plan_sides.push_back(
                JunctionSide{side, k, prev, next, ids_valid ? KeptAtRecord(side, k) : nullptr});
        });
    plan.walked = walk.walked;
    plan.end_cursor = walk.end_cursor;
    // The cursor left where the walk ends.
    if (walk.walked) {
        v.segment_cursor = walk.end_cursor;
    }
    plan.count = m_plan_sides.size() - plan.first;
    return plan;
}

mcmcDiffusion::RecordEnergies* mcmcDiffusion::KeptIfSized(int region, int k, bool& later)
{
    later = false;
    const mcmcLayerRegion* partition = Partition();
    const mcmcRegion* r = partition != nullptr ? partition->Region(region) : nullptr;
    if (!m_keep_energies || r == nullptr || k < 0 || k >= r->CachedRecordCount()) {
        return nullptr;
    }
    // KeptAtRecord's sizing, which only the thread planning in order may do.
    const auto count = static_cast<std::size_t>(r->CachedRecordCount());
    if (static_cast<std::size_t>(region) >= m_record_energies.size() ||
        m_record_energies[static_cast<std::size_t>(region)].size() < count) {
        later = true;
        return nullptr;
    }
    return &m_record_energies[static_cast<std::size_t>(region)][static_cast<std::size_t>(k)];
}

void mcmcDiffusion::MakePlanJob(const mcmcLayerRegion& partition, PlanJob& job,
                                std::vector<MadeSide>& sides, std::vector<int>& seen)
{
    // PlanOfJunction's plan, by the same walk.
    const mcmcVertex& v = *partition.Vertex(job.vertex);
    const int node = job.node;
    JunctionPlan& plan = job.plan;
    plan.epoch = m_plan_epoch;
    plan.node = node;
    plan.first = sides.size();
    const JunctionWalk walk = WalkJunctionSides(
        partition, v, node, seen, [this](int region, int at) { return Lookup(region, at); },
        [&](int side, int k, int prev, int next, bool ids_valid) {
            bool later = false;
            RecordEnergies* kept = ids_valid ? KeptIfSized(side, k, later) : nullptr;
            sides.push_back(MadeSide{JunctionSide{side, k, prev, next, kept}, later});
        });
    plan.walked = walk.walked;
    plan.end_cursor = walk.end_cursor;
    plan.count = sides.size() - plan.first;
}

void mcmcDiffusion::MakePlanJobs(mcmcLayerRegion& partition)
{
    const std::size_t jobs = m_plan_jobs.size();
    const std::size_t chunks = (jobs + kJobsPerChunk - 1) / kJobsPerChunk;
    if (m_job_sides.size() < chunks) {
        m_job_sides.resize(chunks);
        m_job_seen.resize(chunks);
    }
    auto make = [&](int c) {
        const std::size_t from = static_cast<std::size_t>(c) * kJobsPerChunk;
        const std::size_t to = std::min(from + kJobsPerChunk, jobs);
        std::vector<MadeSide>& sides = m_job_sides[static_cast<std::size_t>(c)];
        sides.clear();
        for (std::size_t j = from; j < to; ++j) {
            if (j + 1 < to) {
                __builtin_prefetch(partition.Vertex(m_plan_jobs[j + 1].vertex));
            }
            MakePlanJob(partition, m_plan_jobs[j], sides, m_job_seen[static_cast<std::size_t>(c)]);
        }
    };
    if (jobs < kFewestPooledJobs) {
        for (std::size_t c = 0; c < chunks; ++c) {
            make(static_cast<int>(c));
        }
    } else {
        tessel::WorkPool::Shared().For(static_cast<int>(chunks), make, 1);
    }
    // In job order, as the plans made one by one would append their sides; the last plan made
    // of a vertex is the one kept.
    for (std::size_t c = 0; c < chunks; ++c) {
        const std::size_t base = m_plan_sides.size();
        for (const MadeSide& made : m_job_sides[c]) {
            m_plan_sides.push_back(made.side);
            if (made.later) {
                m_plan_sides.back().kept = KeptAtRecord(made.side.region, made.side.k);
            }
        }
        const std::size_t to = std::min((c + 1) * kJobsPerChunk, jobs);
        for (std::size_t j = c * kJobsPerChunk; j < to; ++j) {
            PlanJob& job = m_plan_jobs[j];
            job.plan.first += base;
            m_plans[static_cast<std::size_t>(job.vertex)] = job.plan;
            m_vertex_job[static_cast<std::size_t>(job.vertex)] = -1;
        }
    }
    for (const PlanWait& wait : m_plan_waits) {
        m_pass_plans[wait.region][wait.plan] = m_plan_jobs[wait.job].plan;
    }
}

void mcmcDiffusion::JunctionForce(mcmcLayerRegion& partition, const JunctionPlan& plan, int node,
                                  const Reads& reads, const PixelOf& pixel, Point2D& f, Point2D& g,
                                  Point2D& h, std::vector<std::pair<int, Heading>>& headings)
{
    // Every region's record here is the same node, so one pixel and one heading per
    // neighbour serve them all: the positions do not change before the commit.
    const Source& n = reads.at;
    headings.clear();
    auto heading_to = [&](int to, const Source& at) {
        for (const auto& [id, heading] : headings) {
            if (id == to) {
                return heading;
            }
        }
        const Heading heading = HeadingFrom(*n.row, *n.col, *at.row, *at.col);
        headings.emplace_back(to, heading);
        return heading;
    };
    for (std::size_t i = 0; i < plan.count; ++i) {
        const JunctionSide& side = m_plan_sides[plan.first + i];
        mcmcRegion& region = *partition.Region(side.region);
        const Source& p = reads.sides[2 * i];
        const Source& q = reads.sides[2 * i + 1];
        const bool ids_valid = side.prev >= 0 && node >= 0 && side.next >= 0;
        const bool nodes_valid = p.row != nullptr && n.row != nullptr && q.row != nullptr;
        Heading to_p{0, 0};
        Heading to_q{0, 0};
        if (ids_valid && nodes_valid) {
            to_p = heading_to(side.prev, p);
            to_q = heading_to(side.next, q);
        }
        RecordEnergies* kept = side.kept;
        const double e = ids_valid ? RecordPixelEnergy(region, side.region, pixel,
                                                       kept != nullptr ? &kept->own_pixel : nullptr,
                                                       kept != nullptr ? &kept->own : nullptr)
                                   : 0;
        Point2D g2(0, 0);
        Point2D h2(0, 0);
        if (ids_valid) {
            Add(f, ForceOf(BendOf(nodes_valid, to_p, to_q), e, g2, h2));
        } else {
            Add(f, Point2D(0, 0));
        }
        Add(g, g2);
        Add(h, h2);
    }
}

void mcmcDiffusion::DiffuseRegion(int id)
{
    mcmcLayerRegion* partition = Partition();
    mcmcRegion* r = partition != nullptr ? partition->Region(id) : nullptr;
    if (r == nullptr || !r->Valid() || image == nullptr) {
        return;
    }
    // A caller may have changed the partition since the last call.
    ForgetJunctionPlans();
    GatherSteps(*partition, *r, m_work.steps);
    DiffuseSteps(partition, r, id, m_work);
}

void mcmcDiffusion::DiffuseSteps(mcmcLayerRegion* partition, mcmcRegion* r, int id, Work& work)
{
    const std::vector<Step>& steps = work.steps;
    const double limit = StepLimit(tessel::LayerTemperature(layer));
    // The gathered records are the first of the cache, all with kept energies or none.
    RecordEnergies* kept_row = KeptAtRecord(id, 0);
    for (std::size_t l = 0; l < steps.size(); ++l) {
        Prefetch(steps, l);
        const Step& step = steps[l];
        Reads reads{SourceOf(step.at), SourceOf(step.prev_at), SourceOf(step.next_at)};
        const JunctionPlan* plan = nullptr;
        mcmcVertex* v = step.record->vertex >= 0 ? partition->Vertex(step.record->vertex) : nullptr;
        if (v != nullptr) {
            plan = &PlanOfJunction(*partition, *v, step.record->vertex, step.record->node);
            work.sides.clear();
            for (std::size_t k = plan->first; k < plan->first + plan->count; ++k) {
                work.sides.push_back(SourceOf(partition->Node(m_plan_sides[k].prev)));
                work.sides.push_back(SourceOf(partition->Node(m_plan_sides[k].next)));
            }
            reads.sides = work.sides.data();
        }
        // Records are gathered in cache index order, so l is the record's index.
        DiffuseStep(*partition, *r, id, IdsOf(step), nullptr, step.pixel,
                    kept_row != nullptr ? kept_row + l : nullptr, plan, reads, limit, work.headings,
                    step.record->points);
        if (plan != nullptr && plan->walked) {
            v->segment_cursor = plan->end_cursor;
        }
    }
}

// Inlined into both of its loops: a call per record would cost the passes region by region
// about a tenth more.
[[gnu::always_inline]] inline void
mcmcDiffusion::DiffuseStep(mcmcLayerRegion& partition, mcmcRegion& r, int id, const StepIds& step,
                           const Across* across, const PixelOf& pixel, RecordEnergies* kept,
                           const JunctionPlan* plan, const Reads& reads, double limit,
                           std::vector<std::pair<int, Heading>>& headings, Point2D* points)
{
    const int node = step.node;
    const int vertex = step.vertex;
    const Source& n = reads.at;
    Point2D f(0, 0);
    Point2D g(0, 0);
    Point2D h(0, 0);
    if (vertex < 0) {
        // Both regions of the segment bisect the same two neighbours, the other region
        // the other way round: the headings from the node serve both.
        const Source& p = reads.prev;
        const Source& q = reads.next;
        const bool ids_valid = step.prev >= 0 && node >= 0 && step.next >= 0;
        const bool nodes_valid = p.row != nullptr && n.row != nullptr && q.row != nullptr;
        Heading to_p{0, 0};
        Heading to_q{0, 0};
        if (nodes_valid) {
            to_p = HeadingFrom(*n.row, *n.col, *p.row, *p.col);
            to_q = HeadingFrom(*n.row, *n.col, *q.row, *q.col);
        }
        // The node's pixel serves both regions' energies.
        if (!ids_valid) {
            kept = nullptr;
        }
        const double e = ids_valid ? RecordPixelEnergy(r, id, pixel,
                                                       kept != nullptr ? &kept->own_pixel : nullptr,
                                                       kept != nullptr ? &kept->own : nullptr)
                                   : 0;
        // The border force below turns along this same bisector.
        const Bend bend = BendOf(nodes_valid, to_p, to_q);
        if (ids_valid) {
            f = ForceOf(bend, e, g, h);
        }
        const auto [other, o] = across != nullptr ? *across : AcrossOf(partition, step.segment, id);
        if (o != nullptr) {
            Point2D g2(0, 0);
            Point2D h2(0, 0);
            if (kept != nullptr && kept->other_region != other) {
                kept->other_region = other;
                kept->other_pixel = -1;
            }
            const double e2 =
                ids_valid ? RecordPixelEnergy(*o, other, pixel,
                                              kept != nullptr ? &kept->other_pixel : nullptr,
                                              kept != nullptr ? &kept->other : nullptr)
                          : 0;
            if (ids_valid) {
                Add(f, ForceOf(BendOf(nodes_valid, to_q, to_p), e2, g2, h2));
            } else {
                Add(f, Point2D(0, 0));
            }
            Add(g, g2);
            Add(h, h2);
        } else {
            // Of the bisector a: cos(-a) is cos(a) and sin(-a) is -sin(a), bit for bit.
            f.SetXY(-kBorderForce * bend.cs, kBorderForce * bend.sn);
        }
    } else if (plan != nullptr) {
        JunctionForce(partition, *plan, node, reads, pixel, f, g, h, headings);
    }
    const double length = std::sqrt(f.x * f.x + f.y * f.y);
    if (length > limit) {
        f.SetXY(limit * f.x / length, limit * f.y / length);
    }
    if (n.row == nullptr) {
        return;
    }
    points[0] = Point2D(ClampedPosition(*n.row, f.x, partition.rows),
                        ClampedPosition(*n.col, f.y, partition.cols));
    points[1] = g;
    points[2] = h;
}

mcmcDiffusion::StepIds mcmcDiffusion::IdsOf(const Step& step)
{
    return StepIds{step.record->node, step.record->vertex, step.prev, step.next,
                   step.record->segment};
}

mcmcDiffusion::Across mcmcDiffusion::AcrossOf(mcmcLayerRegion& partition, int segment, int id)
{
    const mcmcContourSegment* s = partition.Segment(segment);
    const int other = s != nullptr ? s->OtherRegion(id) : -1;
    return Across{other, partition.Region(other)};
}

void mcmcDiffusion::Prefetch(const std::vector<Step>& steps, std::size_t l) const
{
    // Nodes and kept pixel energies lie scattered in memory; asking for them a few records
    // ahead hides most of the wait behind the arithmetic of the records between.
    constexpr std::size_t kNodesAhead = 8;
    constexpr std::size_t kPixelsAhead = 4;
    if (l + kNodesAhead < steps.size()) {
        __builtin_prefetch(steps[l + kNodesAhead].at);
    }
    if (m_keep_energies && l + kPixelsAhead < steps.size()) {
        const PixelOf& pixel = steps[l + kPixelsAhead].pixel;
        if (pixel.inside) {
            __builtin_prefetch(&m_pixels[static_cast<std::size_t>(pixel.row) *
                                             static_cast<std::size_t>(image->cols) +
                                         static_cast<std::size_t>(pixel.col)]);
        }
    }
}

void mcmcDiffusion::CommitRegionNodes(int id)
{
    mcmcLayerRegion* partition = Partition();
    mcmcRegion* r = partition != nullptr ? partition->Region(id) : nullptr;
    if (r == nullptr || !r->Valid()) {
        return;
    }
    GatherSteps(*partition, *r, m_work.steps);
    CommitSteps(*partition, m_work.steps);
}

void mcmcDiffusion::DiffuseAndCommit(int id)
{
    mcmcLayerRegion* partition = Partition();
    mcmcRegion* r = partition != nullptr ? partition->Region(id) : nullptr;
    if (r == nullptr || !r->Valid()) {
        return;
    }
    // Diffusing writes only the records' points, so the records gathered serve the commit.
    GatherSteps(*partition, *r, m_work.steps);
    if (image != nullptr) {
        DiffuseSteps(partition, r, id, m_work);
    }
    CommitSteps(*partition, m_work.steps);
}

void mcmcDiffusion::CommitSteps(mcmcLayerRegion& partition, const std::vector<Step>& steps)
{
    for (const Step& step : steps) {
        mcmcNode* n = step.at;
        if (n == nullptr) {
            continue;
        }
        n->row = step.record->points[0].x;
        n->col = step.record->points[0].y;
        if (mcmcVertex* v = partition.Vertex(step.record->vertex)) {
            v->row = n->row;
            v->col = n->col;
        }
    }
}

void mcmcDiffusion::PrefetchJunction(mcmcLayerRegion& partition,
                                     const std::vector<std::pair<int, int>>& junctions,
                                     std::size_t j, bool vertex_too) const
{
    if (j >= junctions.size()) {
        return;
    }
    const auto vertex = static_cast<std::size_t>(junctions[j].first);
    if (const mcmcVertex* v = partition.Vertex(junctions[j].first)) {
        // Where plans are made on the pool, the vertex is read there.
        if (vertex_too) {
            __builtin_prefetch(v);
        }
        if (vertex < m_plans.size()) {
            __builtin_prefetch(&m_plans[vertex]);
        }
    }
}

void mcmcDiffusion::PrefetchMarks(const std::vector<Step>& steps, std::size_t first,
                                  std::size_t l) const
{
    if (l >= steps.size()) {
        return;
    }
    // A record's node is its neighbours' prev or next, so these ask for every record's marks.
    for (const int node : {steps[l].prev, steps[l].next}) {
        if (node >= 0 && static_cast<std::size_t>(node) < m_node_marks.size()) {
            __builtin_prefetch(&m_node_marks[static_cast<std::size_t>(node)]);
        }
    }
    __builtin_prefetch(&m_sequence[first + l], 1);
}

void mcmcDiffusion::PlanPasses(mcmcLayerRegion& partition, const LinkList<int>* regions)
{
    m_pass_planned = false;
    if (tessel::WorkPool::Shared().Threads() < 2 || image == nullptr) {
        return;
    }
    m_pass_ids.clear();
    if (regions != nullptr) {
        for (const LinkNode<int>* n = regions->head; n != nullptr; n = n->next) {
            m_pass_ids.push_back(n->value);
        }
    } else {
        for (int id = partition.FirstRegion(); id >= 0; id = partition.NextRegion()) {
            m_pass_ids.push_back(id);
        }
    }
    const std::size_t count = m_pass_ids.size();
    // Sized before any record points into them.
    if (m_pass_work.size() < count) {
        m_pass_work.resize(count);
        m_pass_plans.resize(count);
    }
    m_pass_step_first.assign(count + 1, 0);
    m_pass_span_first.assign(count, 0);
    m_pass_kept_rows.assign(count, nullptr);
    m_pass_cache_cursors.clear();
    m_contour_uses.clear();
    m_pass_stop = -1;
    // Each region's records, and where its diffusion would throw: gathering reads only, each
    // region into its own work. A region listed twice is gathered twice, only read both times.
    tessel::WorkPool::Shared().For(
        static_cast<int>(count),
        [&](int k) {
            const auto i = static_cast<std::size_t>(k);
            const int id = m_pass_ids[i];
            Work& work = m_pass_work[i];
            work.steps.clear();
            work.spans.clear();
            work.throws_at = 0;
            mcmcRegion* r = partition.Region(id);
            if (r == nullptr || !r->Valid()) {
                return;
            }
            // A planned record takes its pixel where it reads its node, which an earlier
            // region may have moved: reading the nodes here would only wait on them.
            GatherRecords<false>(partition, *r, work.steps, &work.spans);
            work.throws_at = work.steps.size();
            work.across.assign(work.steps.size(), Across{-1, nullptr});
            work.junctions.clear();
            for (std::size_t l = 0; l < work.steps.size(); ++l) {
                const mcmcBoundaryRecord& record = *work.steps[l].record;
                if (record.vertex >= 0) {
                    work.junctions.emplace_back(record.vertex, record.node);
                    continue;
                }
                const mcmcContourSegment* segment = partition.Segment(record.segment);
                // The topology stays as it is over the passes, so a region whose diffusion
                // throws throws at its first pass: OtherRegion of a region on neither side.
                if (segment != nullptr && !segment->Borders(id)) {
                    work.throws_at = l;
                    break;
                }
                // Before the record that throws this does not throw; found here on the pool,
                // so that the planning in order only copies it.
                work.across[l] = AcrossOf(partition, record.segment, id);
            }
        },
        kRegionsPerChunk);
    // The plans of their junction records and the region that throws, in list order; over
    // enough regions, those to make are made after, on the pool.
    const bool jobs = count >= kFewestJobRegions;
    m_plan_jobs.clear();
    m_plan_waits.clear();
    if (m_vertex_job.size() < m_plans.size()) {
        m_vertex_job.resize(m_plans.size(), -1);
    }
    std::size_t planned_regions = 0;
    for (; planned_regions < count; ++planned_regions) {
        const std::size_t i = planned_regions;
        m_pass_step_first[i + 1] = m_pass_step_first[i];
        const int id = m_pass_ids[i];
        Work& work = m_pass_work[i];
        std::vector<JunctionPlan>& plans = m_pass_plans[i];
        plans.clear();
        mcmcRegion* r = partition.Region(id);
        if (r == nullptr || !r->Valid()) {
            continue;  // the pass passes over it
        }
        // The pass sets the cache cursor as the gathering does; until then it stays.
        const auto gathered = static_cast<std::int32_t>(work.steps.size());
        if (work.throws_at < work.steps.size()) {
            m_pass_stop = static_cast<int>(i);
        }
        for (std::size_t j = 0; j < work.junctions.size(); ++j) {
            PrefetchJunction(partition, work.junctions, j + kJunctionsAhead, !jobs);
            const auto [vertex, node] = work.junctions[j];
            mcmcVertex* v = partition.Vertex(vertex);
            if (v == nullptr) {
                continue;
            }
            if (!jobs) {
                // A plan made before reads nothing of the vertex: most junctions are met by
                // each of their regions, and the vertex was last written on another thread.
                if (const JunctionPlan* kept = KeptJunctionPlan(vertex, node)) {
                    plans.push_back(*kept);
                    continue;
                }
                // The diffusion leaves the segment cursor where the plan's walk ends; until the
                // commit it stays.
                const std::int32_t segment_cursor = v->segment_cursor;
                plans.push_back(PlanOfJunction(partition, *v, vertex, node));
                v->segment_cursor = segment_cursor;
                continue;
            }
            // The vertex itself is not read here: its plan is made on the pool, and the
            // diffusion's segment cursor goes into it only at the commit.
            const auto at = static_cast<std::size_t>(vertex);
            if (const JunctionPlan* kept = KeptJunctionPlan(vertex, node)) {
                // Most junctions are met by each of their regions.
                if (m_vertex_job[at] >= 0) {
                    m_plan_waits.push_back(
                        PlanWait{i, plans.size(), static_cast<std::size_t>(m_vertex_job[at])});
                    plans.emplace_back();
                } else {
                    plans.push_back(*kept);
                }
                continue;
            }
            // Claimed now, so that the vertex's later records at the node wait for this job.
            if (at >= m_plans.size()) {
                m_plans.resize(at + 1);
                m_vertex_job.resize(at + 1, -1);
            }
            m_plans[at].epoch = m_plan_epoch;
            m_plans[at].node = node;
            m_vertex_job[at] = static_cast<int>(m_plan_jobs.size());
            m_plan_waits.push_back(PlanWait{i, plans.size(), m_plan_jobs.size()});
            m_plan_jobs.push_back(PlanJob{vertex, node, JunctionPlan{}});
            plans.emplace_back();
        }
        if (m_pass_stop >= 0) {
            work.steps.clear();
            break;
        }
        m_pass_cache_cursors.emplace_back(r, gathered);
        // Sized here, so that the pass only reads the store of kept record energies.
        m_pass_kept_rows[i] = KeptAtRecord(id, 0);
        const std::size_t first = m_pass_step_first[i];
        const std::vector<Span>& spans = work.spans;
        m_pass_span_first[i] = m_contour_uses.size();
        for (std::size_t k = 0; k < spans.size(); ++k) {
            const std::size_t end = k + 1 < spans.size() ? spans[k + 1].first : work.steps.size();
            m_contour_uses.push_back(ContourUse{spans[k].contour, first + spans[k].first,
                                                first + end, m_contour_uses.size()});
        }
        m_pass_step_first[i + 1] = first + work.steps.size();
    }
    try {
        MakePlanJobs(partition);
    } catch (...) {
        // Claimed plans not made must not look kept.
        for (const PlanJob& job : m_plan_jobs) {
            m_vertex_job[static_cast<std::size_t>(job.vertex)] = -1;
        }
        ForgetJunctionPlans();
        throw;
    }
    // The records of a contour gathered more than once write points of their own; the last
    // gathering's go into the records at the commit.
    const std::size_t records = m_pass_step_first[planned_regions];
    m_span_slots.assign(m_contour_uses.size(), -1);
    std::sort(
        m_contour_uses.begin(), m_contour_uses.end(), [](const ContourUse& a, const ContourUse& b) {
            return a.contour != b.contour ? std::less<>()(a.contour, b.contour) : a.first < b.first;
        });
    int slots = 0;
    for (std::size_t k = 0; k < m_contour_uses.size();) {
        std::size_t end = k + 1;
        while (end < m_contour_uses.size() &&
               m_contour_uses[end].contour == m_contour_uses[k].contour) {
            ++end;
        }
        for (std::size_t u = k; end - k > 1 && u < end; ++u) {
            const ContourUse& use = m_contour_uses[u];
            m_span_slots[use.span] = slots;
            slots += static_cast<int>(use.end - use.first);
        }
        k = end;
    }
    m_pass_slots.assign(static_cast<std::size_t>(slots), std::array<Point2D, 3>{});
    m_pass_copies.clear();

    const auto nodes = static_cast<std::size_t>(std::max(partition.node_capacity, 0));
    const auto vertices = static_cast<std::size_t>(std::max(partition.vertex_capacity, 0));
    // A plan cut short by an exception leaves marks behind, listed in the used lists; a plan
    // that ended wiped its own and emptied them.
    if (m_node_marks.size() != nodes) {
        m_node_marks.assign(nodes, NodeMarks{});
    } else {
        for (const int node : m_nodes_used) {
            m_node_marks[static_cast<std::size_t>(node)] = NodeMarks{};
        }
    }
    if (m_vertex_writes.size() != vertices) {
        m_vertex_writes.assign(vertices, VertexWrites{});
    } else {
        for (const int vertex : m_vertices_used) {
            m_vertex_writes[static_cast<std::size_t>(vertex)] = VertexWrites{};
        }
    }
    m_nodes_used.clear();
    m_vertices_used.clear();
    // Each record's level and place within it are written once below; past `records` stale.
    if (m_record_levels.size() < records) {
        m_record_levels.resize(records);
        m_record_ranks.resize(records);
    }
    m_level_counts.assign(1, 0);
    m_pass_sides.clear();
    int levels = 0;
    // Where a record reads a node's position, raising the level it must come after.
    auto source = [&](int node, const mcmcNode* at, int& after) {
        if (at == nullptr) {
            return Source{};
        }
        const NodeMarks& marks = m_node_marks[static_cast<std::size_t>(node)];
        if (marks.written == nullptr) {
            return SourceOf(at);
        }
        after = std::max(after, marks.level);
        return SourceOf(*marks.written);
    };
    // What each record is, apart from what it reads: the same whatever came before it, so
    // the regions fill theirs side by side.
    // The planned lists only grow: the passes over all regions and over the drawn ones take
    // turns, and each growth would clear what it adds first. Past `records` they are stale.
    if (m_sequence.size() < records) {
        m_sequence.resize(records);
    }
    tessel::WorkPool::Shared().For(
        static_cast<int>(planned_regions),
        [&](int k) {
            const auto i = static_cast<std::size_t>(k);
            mcmcRegion* r = partition.Region(m_pass_ids[i]);
            const std::vector<Step>& steps = m_pass_work[i].steps;
            const std::vector<Span>& spans = m_pass_work[i].spans;
            const std::vector<Across>& across = m_pass_work[i].across;
            RecordEnergies* kept_row = m_pass_kept_rows[i];
            const std::size_t first = m_pass_step_first[i];
            const int* span_slots = m_span_slots.data() + m_pass_span_first[i];
            // The gathering opens a span at each contour, the outer one at the first record,
            // so the spans cover every record.
            for (std::size_t s = 0; s < spans.size(); ++s) {
                const std::size_t end = s + 1 < spans.size() ? spans[s + 1].first : steps.size();
                // A contour's slots, where it has them, run beside its records.
                std::array<Point2D, 3>* slot =
                    span_slots[s] >= 0
                        ? m_pass_slots.data() + static_cast<std::size_t>(span_slots[s])
                        : nullptr;
                for (std::size_t l = spans[s].first; l < end; ++l) {
                    const Step& step = steps[l];
                    Point2D* out =
                        slot != nullptr ? slot[l - spans[s].first].data() : step.record->points;
                    RecordEnergies* kept = kept_row != nullptr ? kept_row + l : nullptr;
                    m_sequence[first + l] = PlannedRecord{
                        &step,   IdsOf(step), across[l], r,        m_pass_ids[i], kept,
                        nullptr, out,         Source{},  Source{}, Source{},      0};
                }
            }
        },
        kRegionsPerChunk);
    // The records in pass order: what each reads, where it writes and its level.
    for (std::size_t i = 0; i < planned_regions; ++i) {
        const std::vector<Step>& steps = m_pass_work[i].steps;
        const std::vector<JunctionPlan>& plans = m_pass_plans[i];
        const std::size_t first = m_pass_step_first[i];
        std::size_t junctions = 0;
        for (std::size_t l = 0; l < steps.size(); ++l) {
            PrefetchMarks(steps, first, l + kMarksAhead);
            const Step& step = steps[l];
            PlannedRecord& planned = m_sequence[first + l];
            // The ids copied beside the sources it is given: the record itself lies elsewhere.
            const int node = planned.ids.node;
            int after = 0;
            // In this order, as each raises the level.
            planned.at = source(node, step.at, after);
            planned.prev = source(step.prev, step.prev_at, after);
            planned.next = source(step.next, step.next_at, after);
            planned.sides = m_pass_sides.size();
            const int vertex = planned.ids.vertex;
            if (vertex >= 0 && partition.Vertex(vertex) != nullptr) {
                // Vertices are not read during a pass: only their last writes count.
                VertexWrites& writes = m_vertex_writes[static_cast<std::size_t>(vertex)];
                if (!writes.listed) {
                    writes.listed = true;
                    m_vertices_used.push_back(vertex);
                }
                const JunctionPlan& plan = plans[junctions++];
                planned.plan = &plan;
                for (std::size_t k = plan.first; k < plan.first + plan.count; ++k) {
                    for (const int at : {m_plan_sides[k].prev, m_plan_sides[k].next}) {
                        m_pass_sides.push_back(source(at, partition.Node(at), after));
                    }
                }
                if (plan.walked) {
                    writes.walked = true;
                    writes.cursor = plan.end_cursor;
                }
                if (step.at != nullptr) {
                    writes.written = planned.out;
                }
            }
            if (step.at != nullptr) {
                NodeMarks& marks = m_node_marks[static_cast<std::size_t>(node)];
                if (marks.written == nullptr && marks.touched == 0) {
                    m_nodes_used.push_back(node);
                }
                // The records at one node keep energies for one another (a junction's sides
                // take them too), so they run one after another.
                after = std::max(after, marks.touched);
                marks.touched = after + 1;
            }
            if (after + 1 > levels) {
                levels = after + 1;
                m_level_counts.resize(static_cast<std::size_t>(levels) + 1, 0);
            }
            // Its place within its level: the records before it there, in pass order.
            m_record_levels[first + l] = after + 1;
            m_record_ranks[first + l] =
                static_cast<int>(m_level_counts[static_cast<std::size_t>(after + 1)]++);
        }
        // What the region wrote, the last of its records at a node winning, is what the later
        // regions read.
        for (std::size_t l = 0; l < steps.size(); ++l) {
            const PlannedRecord& planned = m_sequence[first + l];
            if (steps[l].at != nullptr) {
                NodeMarks& marks = m_node_marks[static_cast<std::size_t>(planned.ids.node)];
                marks.written = planned.out;
                marks.level = m_record_levels[first + l];
            }
        }
    }
    // A record with points of its own takes those of the last region that wrote it.
    for (std::size_t k = 0; k < m_contour_uses.size(); ++k) {
        const bool last = k + 1 == m_contour_uses.size() ||
                          m_contour_uses[k + 1].contour != m_contour_uses[k].contour;
        if (!last || k == 0 || m_contour_uses[k - 1].contour != m_contour_uses[k].contour) {
            continue;
        }
        for (std::size_t at = m_contour_uses[k].first; at < m_contour_uses[k].end; ++at) {
            const PlannedRecord& planned = m_sequence[at];
            if (planned.step->at != nullptr) {
                m_pass_copies.emplace_back(planned.step->record, planned.out);
            }
        }
    }
    // The records by level, each level in pass order.
    m_pass_level_first.assign(static_cast<std::size_t>(levels) + 2, 0);
    for (std::size_t level = 1; level < m_pass_level_first.size() - 1; ++level) {
        m_pass_level_first[level + 1] = m_pass_level_first[level] + m_level_counts[level];
    }
    if (m_pass_records.size() < records) {
        m_pass_records.resize(records);
    }
    // Each record to a place of its own, so the copies go side by side; the places are
    // worked out here, on the pool, from each record's level and its place within it.
    const auto copies = static_cast<int>((records + kRecordsPerCopy - 1) / kRecordsPerCopy);
    tessel::WorkPool::Shared().For(
        copies,
        [this, records](int c) {
            const std::size_t from = static_cast<std::size_t>(c) * kRecordsPerCopy;
            const std::size_t to = std::min(from + kRecordsPerCopy, records);
            for (std::size_t k = from; k < to; ++k) {
                const std::size_t place =
                    m_pass_level_first[static_cast<std::size_t>(m_record_levels[k])] +
                    static_cast<std::size_t>(m_record_ranks[k]);
                m_pass_records[place] = m_sequence[k];
            }
        },
        1);
    // The end-of-pass writes, one per node and vertex.
    m_pass_commits.clear();
    m_pass_cursors.clear();
    for (const int node : m_nodes_used) {
        NodeMarks& marks = m_node_marks[static_cast<std::size_t>(node)];
        mcmcNode* n = partition.Node(node);
        m_pass_commits.push_back(PositionCommit{&n->row, &n->col, marks.written});
        marks = NodeMarks{};
    }
    for (const int vertex : m_vertices_used) {
        VertexWrites& writes = m_vertex_writes[static_cast<std::size_t>(vertex)];
        mcmcVertex* v = partition.Vertex(vertex);
        if (writes.written != nullptr) {
            m_pass_commits.push_back(PositionCommit{&v->row, &v->col, writes.written});
        }
        if (writes.walked) {
            m_pass_cursors.emplace_back(v, writes.cursor);
        }
        writes = VertexWrites{};
    }
    m_nodes_used.clear();
    m_vertices_used.clear();
    m_pass_planned = true;
}

std::size_t mcmcDiffusion::ChunksOfLevel(std::size_t records, int threads)
{
    // Whole rounds of one chunk per thread, the records spread evenly over them: each share
    // then holds as many chunks, so a thread seldom takes another's (whose records it would
    // read cold) and none waits at the end of the level on a last round of few: 1064 records
    // on eight threads in chunks of 64 would be 17, a third round for one thread while seven
    // wait.
    const auto sharing = static_cast<std::size_t>(std::max(threads, 1));
    const std::size_t rounds =
        (records + sharing * kRecordsPerChunk - 1) / (sharing * kRecordsPerChunk);
    // Small levels (a pass over a few regions) in chunks no smaller than this, fewer than the
    // threads then.
    return std::min(sharing * rounds, std::max<std::size_t>(records / kFewestPerChunk, 1));
}

std::size_t mcmcDiffusion::ChunkStart(std::size_t records, std::size_t chunks, std::size_t c)
{
    // records * c stays within 64 bits for any level below 2^32 records.
    return records * c / chunks;
}

bool mcmcDiffusion::RunPlannedPass(mcmcLayerRegion& partition, const LinkList<int>* regions)
{
    if (!m_pass_planned) {
        return false;
    }
    // The regions as the pass region by region walks them, the region cursor left where it
    // would leave it: past the last region, or at the one that throws.
    const std::size_t stop =
        m_pass_stop >= 0 ? static_cast<std::size_t>(m_pass_stop) : m_pass_ids.size();
    std::size_t walked = 0;
    bool same = true;
    if (regions != nullptr) {
        for (const LinkNode<int>* n = regions->head; n != nullptr && same; n = n->next) {
            same = walked < m_pass_ids.size() && m_pass_ids[walked] == n->value;
            ++walked;
        }
    } else {
        for (int id = partition.FirstRegion(); id >= 0 && same;) {
            same = walked < m_pass_ids.size() && m_pass_ids[walked] == id;
            if (walked++ == stop) {
                break;
            }
            id = partition.NextRegion();
        }
    }
    // The cursor walk stops at the region that throws.
    const std::size_t expected =
        regions != nullptr || m_pass_stop < 0 ? m_pass_ids.size() : stop + 1;
    if (!same || walked != expected) {
        return false;
    }
    const double limit = StepLimit(tessel::LayerTemperature(layer));
    auto diffuse = [&](std::size_t k, std::vector<std::pair<int, Heading>>& headings) {
        const PlannedRecord& planned = m_pass_records[k];
        const Reads reads{planned.at, planned.prev, planned.next,
                          m_pass_sides.data() + planned.sides};
        DiffuseStep(partition, *planned.region, planned.id, planned.ids, &planned.across,
                    PixelUnder(planned.at), planned.kept, planned.plan, reads, limit, headings,
                    planned.out);
    };
    // What a record reads and writes lies scattered, and much of it was last written on other
    // threads (the records of the level before, the energies of the pass before, the nodes by
    // the commit): asking for it a few records ahead hides the wait behind the records between.
    auto prefetch = [&](std::size_t k) {
        const PlannedRecord& planned = m_pass_records[k];
        for (const Source* read : {&planned.at, &planned.prev, &planned.next}) {
            if (read->row != nullptr) {
                __builtin_prefetch(read->row);
            }
        }
        __builtin_prefetch(planned.out, 1);
        if (planned.kept != nullptr) {
            __builtin_prefetch(planned.kept, 1);
        }
    };
    tessel::WorkPool& pool = tessel::WorkPool::Shared();
    ChunkShares shares;
    // The chunk a call takes is not its iteration, so the fault of the lowest chunk is kept
    // here, to be thrown as the pool throws the lowest iteration's.
    std::vector<std::exception_ptr> faults;
    m_concurrent = true;
    try {
        for (std::size_t level = 1; level + 1 < m_pass_level_first.size(); ++level) {
            const std::size_t first = m_pass_level_first[level];
            const std::size_t end = m_pass_level_first[level + 1];
            const std::size_t records = end - first;
            const std::size_t level_chunks = ChunksOfLevel(records, pool.Threads());
            const auto chunks = static_cast<int>(level_chunks);
            shares.Reset(chunks, pool.Threads());
            faults.assign(static_cast<std::size_t>(chunks), nullptr);
            pool.For(chunks, [&](int) {
                const int c = shares.Claim();
                try {
                    const auto at = static_cast<std::size_t>(c);
                    const std::size_t from = first + ChunkStart(records, level_chunks, at);
                    const std::size_t to = first + ChunkStart(records, level_chunks, at + 1);
                    // The headings of the junction at hand, kept by each thread from chunk to
                    // chunk: a vector of the chunk's own took memory at its first junction.
                    thread_local std::vector<std::pair<int, Heading>> headings;
                    constexpr std::size_t kAhead = 4;
                    for (std::size_t k = from; k < std::min(to, from + kAhead); ++k) {
                        prefetch(k);
                    }
                    for (std::size_t k = from; k < to; ++k) {
                        if (k + kAhead < to) {
                            prefetch(k + kAhead);
                        }
                        diffuse(k, headings);
                    }
                } catch (...) {
                    faults[static_cast<std::size_t>(c)] = std::current_exception();
                }
            });
            for (const std::exception_ptr& fault : faults) {
                if (fault) {
                    std::rethrow_exception(fault);
                }
            }
        }
    } catch (...) {
        m_concurrent = false;
        throw;
    }
    m_concurrent = false;
    for (const auto& [record, points] : m_pass_copies) {
        std::copy(points, points + 3, record->points);
    }
    // Each node and vertex is written once, from a position no commit writes. Committed in
    // shares like the records', the positions a thread's records read at the next pass were
    // mostly written by that thread.
    const auto commits = static_cast<int>(m_pass_commits.size());
    auto commit = [this](int from, int to) {
        for (int k = from; k < to; ++k) {
            const PositionCommit& c = m_pass_commits[static_cast<std::size_t>(k)];
            *c.row = c.from->x;
            *c.col = c.from->y;
        }
    };
    if (commits < kCommitsPerChunk * 2 || pool.Threads() < 2) {
        commit(0, commits);
    } else {
        const int chunks = (commits + kCommitsPerChunk - 1) / kCommitsPerChunk;
        shares.Reset(chunks, pool.Threads());
        pool.For(chunks, [&](int) {
            const int c = shares.Claim();
            commit(c * kCommitsPerChunk, std::min(commits, (c + 1) * kCommitsPerChunk));
        });
    }
    for (const auto& [v, cursor] : m_pass_cursors) {
        v->segment_cursor = cursor;
    }
    for (const auto& [r, cursor] : m_pass_cache_cursors) {
        r->cache_cursor = cursor;
    }
    if (m_pass_stop >= 0) {
        // Throws as the pass region by region would, the regions before it committed.
        DiffuseAndCommit(m_pass_ids[stop]);
    }
    return true;
}

void mcmcDiffusion::Run(LinkList<int>& regions)
{
    tessel::mcmcEngineHost& host = tessel::RunningEngineHost();
    host.UpdateAllViewsNow();
    mcmcLayerRegion* partition = Partition();
    if (partition == nullptr) {
        return;
    }
    const EnergyKeeping keeping(*this);
    // Segments found smooth belong to this run; on wrapping every record is dropped.
    if (++m_smooth_stamp == 0) {
        m_smooth.clear();
        m_smooth_stamp = 1;
    }
    m_smooth_passed_over = 0;
    for (int pass = 0; pass < kPasses; ++pass) {
        if (pass < kPassesOverAll) {
            if (pass == 0) {
                SmoothSegments(*partition);
                // Pass 5 builds every cache again before any renewal.
                BuildNodeIndex(nullptr, false);
                PlanPasses(*partition, nullptr);
            }
            if (!RunPlannedPass(*partition, nullptr)) {
                for (int id = partition->FirstRegion(); id >= 0; id = partition->NextRegion()) {
                    DiffuseAndCommit(id);
                }
            }
        } else {
            if (pass == 5 || pass == 12 || pass == 19) {
                SmoothSegments(*partition);
                // Since the renewal before, only the smoothing and the listed regions' passes
                // moved any node.
                if (pass == 5) {
                    BuildNodeIndex(nullptr);
                } else {
                    RenewNodeIndex(regions);
                }
                PlanPasses(*partition, &regions);
            }
            if (!RunPlannedPass(*partition, &regions)) {
                for (const LinkNode<int>* n = regions.head; n != nullptr; n = n->next) {
                    DiffuseAndCommit(n->value);
                }
            }
        }
        host.UpdateAllViewsNow();
    }
}
