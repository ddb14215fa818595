#include "numeric/WorkPool.h"
#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcBoundarySelector.h"
#include "partition/mcmcLayerRegion.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

/// Fewer node caches than this are built one after the other.
constexpr int kParallelCaches = 8;
/// Node caches a thread takes at a time: a cache is a few microseconds of work.
constexpr int kCachesPerClaim = 4;

std::vector<int> IdsOf(const Matrix<int>& column)
{
    return std::vector<int>(column.data, column.data + std::max(column.rows * column.cols, 0));
}

/// `serial` on each region in turn, or, where the pool pays, each region's walk planned side by
/// side with `plan`, reading only, and the plans applied with `apply` in this order; `apply`
/// redoes the usual way what an earlier walk turned over. The plans live per instantiation, so
/// the areas' and the caches' plans are kept apart.
template <class Serial, class Plan, class Apply>
void WalkInOrder(const std::vector<mcmcRegion*>& order, Serial serial, Plan plan, Apply apply)
{
    const int n = static_cast<int>(order.size());
    tessel::WorkPool& pool = tessel::WorkPool::Shared();
    // A few walks do not pay for a loop.
    if (pool.Threads() == 1 || n < kParallelCaches) {
        for (mcmcRegion* r : order) {
            serial(*r);
        }
        return;
    }
    thread_local std::vector<mcmcRegion::NodeCachePlan> plans;
    if (plans.size() < order.size()) {
        plans.resize(order.size());
    }
    // The workers reach the caller's buffers through pointers: the names would be their own.
    mcmcRegion* const* regions = order.data();
    mcmcRegion::NodeCachePlan* planned = plans.data();
    pool.For(
        n, [regions, planned, plan](int i) { plan(*regions[i], planned[i]); }, kCachesPerClaim);
    for (int i = 0; i < n; ++i) {
        apply(*order[static_cast<std::size_t>(i)], plans[static_cast<std::size_t>(i)]);
    }
}

/// ComputeArea of each region in turn, a plan whose planning threw computed the usual way.
void ComputeAreas(const std::vector<mcmcRegion*>& order)
{
    WalkInOrder(
        order, [](mcmcRegion& r) { r.ComputeArea(); },
        [](const mcmcRegion& r, mcmcRegion::NodeCachePlan& plan) {
            try {
                r.PlanArea(plan);
            } catch (...) {
                plan.usable = false;
            }
        },
        [](mcmcRegion& r, mcmcRegion::NodeCachePlan& plan) { r.ApplyAreaPlan(plan); });
}

Matrix<int> ColumnOf(const std::vector<int>& ids)
{
    Matrix<int> column;
    column.SetDimension(static_cast<int>(ids.size()), 1);
    std::copy(ids.begin(), ids.end(), column.data);
    return column;
}

}  // namespace

int mcmcLayerRegion::FindSegment(int a, int b, double col, double row)
{
    return FindSegmentKnowing(a, b, col, row, -1, -1);
}

int mcmcLayerRegion::FindSegmentKnowing(int a, int b, double col, double row, int made, int node)
{
    const mcmcVertex* va = Vertex(a);
    const mcmcVertex* vb = Vertex(b);
    if (va == nullptr) {
        return -1;
    }
    for (int i = 0; i < va->segment_count; ++i) {
        const int sid = va->contour_segment[static_cast<std::size_t>(i)];
        mcmcContourSegment* s = Segment(sid);
        if (s == nullptr || s->OtherEnd(a) != b) {
            continue;
        }
        if (col < 0 || row < 0) {
            return sid;
        }
        if (sid == made) {
            s->node_cursor = node;
        } else if (!s->HasNodeAt(col, row)) {
            continue;
        }
        const bool at_end = (va->row == row && va->col == col) ||
                            (vb != nullptr && vb->row == row && vb->col == col);
        if (!at_end || s->first_node == s->second_last_node) {
            return sid;
        }
    }
    return -1;
}

bool mcmcLayerRegion::JoinSegments(int a, int b, int region)
{
    mcmcContourSegment* sa = Segment(a);
    mcmcContourSegment* sb = Segment(b);
    if (sa == nullptr || sb == nullptr || a == b || sa->start < 0 || sb->start < 0) {
        return false;
    }
    if (sa->left == region) {
        sa->Reverse();
    }
    if (sb->left == region) {
        sb->Reverse();
    }
    // A loop at the junction would make its degree 3 whatever the list holds.
    if (sa->end != sb->start || sa->IsClosed() || sb->IsClosed()) {
        return false;
    }
    const int junction = sa->end;
    mcmcVertex* j = Vertex(junction);
    if (j == nullptr || j->segment_count != 2 || sa->last_node != sb->first_node) {
        return false;
    }
    const int jn = sa->last_node;
    Node(sa->second_last_node)->next = jn;
    Node(jn)->prev = sa->second_last_node;
    Node(jn)->next = sb->second_node;
    Node(sb->second_node)->prev = jn;
    sa->end = sb->end;
    sa->second_last_node = sb->second_last_node;
    sa->last_node = sb->last_node;
    for (int side : {sb->left, sb->right}) {
        if (mcmcRegion* r = Region(side); r != nullptr && r->start_segment == b) {
            r->start_segment = a;
        }
    }
    mcmcVertex& far = *Vertex(sb->end);
    bool lists_a = false;
    for (int i = 0; i < far.segment_count; ++i) {
        lists_a = lists_a || far.contour_segment[static_cast<std::size_t>(i)] == a;
    }
    if (lists_a) {
        far.RemoveSegment(b);
    } else {
        for (int i = 0; i < far.segment_count; ++i) {
            if (far.contour_segment[static_cast<std::size_t>(i)] == b) {
                far.contour_segment[static_cast<std::size_t>(i)] = a;
            }
        }
    }
    DeleteVertex(junction);
    DeleteSegment(b, false);
    return true;
}

int mcmcLayerRegion::MergeRegions(int a, int b, bool link_siblings)
{
    mcmcRegion* ra = Region(a);
    mcmcRegion* rb = Region(b);
    if (ra == nullptr || rb == nullptr || !ra->Valid() || !rb->Valid()) {
        return -1;
    }
    if (rb->IsHole(a)) {
        std::swap(a, b);
        std::swap(ra, rb);
    }
    mcmcRegion& p = *ra;
    mcmcRegion& q = *rb;
    if (p.BoundaryNodeCount() < q.BoundaryNodeCount()) {
        p.CopyModel(q);
    }
    if (!p.IsNeighbour(b)) {
        // Both ways: a one-sided sibling would count the group's model twice.
        p.AddSibling(b);
        q.AddSibling(a);
        return a;
    }
    for (int id = region_head; id != -1; id = Region(id)->next) {
        if (Region(id)->RemoveHole(b)) {
            break;
        }
    }

    mcmcBoundarySelector selector;
    selector.Init(&p, &q, true);
    std::vector<int> walk;
    for (int s = q.FirstBoundarySegment(); s != -1; s = q.NextBoundarySegment()) {
        if (static_cast<int>(walk.size()) > segment_capacity) {
            throw XPT_OutOfBound("segment id");
        }
        walk.push_back(s);
    }
    std::vector<int> shared;
    std::vector<char> taken(static_cast<std::size_t>(segment_capacity), 0);
    for (int s : walk) {
        mcmcContourSegment& seg = *Segment(s);
        if (seg.SeparatesRegions(a, b)) {
            if (taken[s] == 0) {
                taken[s] = 1;
                shared.push_back(s);
                selector.Remove(s);
            }
        } else if (seg.Borders(b)) {
            seg.ReplaceRegion(b, a);
            selector.SetStart(s);
        }
    }
    for (int h = q.FirstHole(); h != -1; h = q.NextHole()) {
        mcmcRegion* hole = Region(h);
        if (hole == nullptr || !hole->Valid()) {
            continue;
        }
        int steps = 0;
        for (int s = hole->FirstBoundarySegment(); s != -1; s = hole->NextBoundarySegment()) {
            if (++steps > segment_capacity + 1) {
                throw XPT_OutOfBound("segment id");
            }
            mcmcContourSegment& seg = *Segment(s);
            if (seg.left == b) {
                seg.left = a;
            }
            if (seg.right == b) {
                seg.right = a;
            }
        }
    }
    // Segments naming b that no walk reaches (pieces of a label no walk bounds) must not keep
    // the id of a deleted region either.
    for (int s = segment_head; s != -1; s = Segment(s)->next) {
        mcmcContourSegment& seg = *Segment(s);
        if (seg.SeparatesRegions(a, b)) {
            if (taken[s] == 0) {
                taken[s] = 1;
                shared.push_back(s);
                selector.Remove(s);
            }
        } else if (seg.Borders(b)) {
            if (seg.left == b) {
                seg.left = a;
            }
            if (seg.right == b) {
                seg.right = a;
            }
        }
    }
    for (int s : shared) {
        const mcmcContourSegment& seg = *Segment(s);
        const int vs = seg.start;
        const int ve = seg.end;
        const int ns = seg.first_node;
        const int ne = seg.last_node;
        // A vertex left without segments takes its vertex node with it.
        if (mcmcVertex* v = Vertex(vs)) {
            v->RemoveSegment(s);
            if (v->segment_count == 0) {
                DeleteNode(ns);
            }
        }
        if (ve != vs) {
            if (mcmcVertex* v = Vertex(ve)) {
                v->RemoveSegment(s);
                if (v->segment_count == 0) {
                    DeleteNode(ne);
                }
            }
        }
        DeleteSegment(s, true);
    }
    p.start_segment = selector.Choose();
    q.RedirectNeighbours(a);

    const std::vector<std::int32_t> group(q.siblings.begin(), q.siblings.begin() + q.num_siblings);
    for (int s : group) {
        mcmcRegion* sibling = Region(s);
        if (sibling == nullptr || s == b) {
            continue;
        }
        if (link_siblings) {
            if (s != a) {
                sibling->AddSibling(a);
                p.AddSibling(s);
            }
        } else {
            sibling->RemoveSibling(b);
        }
    }
    p.RemoveSibling(b);
    DeleteRegion(b);

    p.JoinBoundarySegments();
    DetectHoles(nullptr);
    for (int i = 0; i < p.num_holes; ++i) {
        if (mcmcRegion* hole = Region(p.holes[static_cast<std::size_t>(i)])) {
            hole->JoinBoundarySegments();
        }
    }
    return a;
}

Matrix<int> mcmcLayerRegion::MergeAdjacentInList(const Matrix<int>& ids)
{
    std::vector<int> list = IdsOf(ids);
    if (list.size() < 2) {
        return ids;
    }
    // Pairs a merge refused (neighbour lists not mutual), so the search cannot repeat them.
    std::vector<std::pair<int, int>> refused;
    for (;;) {
        bool merged = false;
        for (std::size_t i = 0; i < list.size() && !merged; ++i) {
            mcmcRegion* r = Region(list[i]);
            if (r == nullptr || !r->Valid()) {
                continue;
            }
            for (std::size_t j = 0; j < list.size(); ++j) {
                const int other = list[j];
                mcmcRegion* o = Region(other);
                if (j == i || o == nullptr || !o->Valid() || other == list[i] ||
                    !r->IsNeighbour(other) ||
                    std::find(refused.begin(), refused.end(), std::pair{list[i], other}) !=
                        refused.end()) {
                    continue;
                }
                const int first = list[i];
                const int survivor = MergeRegions(first, other, true);
                const mcmcRegion* rf = Region(first);
                const mcmcRegion* ro = Region(other);
                if (survivor < 0 || (rf->Valid() && ro->Valid())) {
                    refused.emplace_back(first, other);
                    continue;
                }
                list[i] = survivor;
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(j));
                merged = true;
                break;
            }
        }
        if (!merged) {
            break;
        }
    }
    return ColumnOf(list);
}

Matrix<int> mcmcLayerRegion::MergeSiblingGroups(int a, int b)
{
    mcmcRegion* ra = Region(a);
    mcmcRegion* rb = Region(b);
    if (ra == nullptr || rb == nullptr || !ra->Valid() || !rb->Valid()) {
        return ColumnOf({});
    }
    std::vector<int> all;
    const auto add = [&](int id) {
        if (std::find(all.begin(), all.end(), id) == all.end()) {
            all.push_back(id);
        }
    };
    for (mcmcRegion* r : {ra, rb}) {
        add(r->id);
        for (int i = 0; i < r->num_siblings; ++i) {
            add(r->siblings[static_cast<std::size_t>(i)]);
        }
    }
    Matrix<int> survivors = MergeAdjacentInList(ColumnOf(all));
    LinkSiblings(survivors);
    return survivors;
}

void mcmcLayerRegion::LinkSiblings(const Matrix<int>& ids)
{
    const std::vector<int> list = IdsOf(ids);
    for (int x : list) {
        mcmcRegion* rx = Region(x);
        if (rx == nullptr || !rx->Valid()) {
            continue;
        }
        for (int y : list) {
            const mcmcRegion* ry = Region(y);
            if (y != x && ry != nullptr && ry->Valid()) {
                rx->AddSibling(y);
            }
        }
    }
}

void mcmcLayerRegion::UnlinkSiblingGroups(const Matrix<int>& a, const Matrix<int>& b)
{
    for (int x : IdsOf(a)) {
        for (int y : IdsOf(b)) {
            mcmcRegion* rx = Region(x);
            mcmcRegion* ry = Region(y);
            if (x == y || rx == nullptr || ry == nullptr) {
                continue;
            }
            // Either id may name a slot never handed out; the walks move its cursor.
            Touch(region_high, x);
            Touch(region_high, y);
            rx->RemoveSibling(y);
            ry->RemoveSibling(x);
        }
    }
}

double mcmcLayerRegion::BoundaryCostOfRegionSet(const Matrix<int>& ids)
{
    std::vector<char> in(static_cast<std::size_t>(region_capacity), 0);
    for (int id : IdsOf(ids)) {
        if (id >= 0 && id < region_capacity) {
            in[id] = 1;
        }
    }
    const auto member = [&](int id) { return id >= 0 && id < region_capacity && in[id] != 0; };
    double length = 0;
    for (int s = segment_head; s != -1; s = Segment(s)->next) {
        mcmcContourSegment& seg = *Segment(s);
        if (member(seg.left) != member(seg.right)) {
            length += seg.Length();
        }
    }
    return 0.4 * length + 35;
}

void mcmcLayerRegion::MergeSmallRegions(const Matrix<int>* ids)
{
    constexpr double kSmallArea = 11;
    std::vector<char> candidate(static_cast<std::size_t>(region_capacity), ids == nullptr);
    thread_local std::vector<mcmcRegion*> measured;
    measured.clear();
    if (ids != nullptr) {
        for (int id : IdsOf(*ids)) {
            if (mcmcRegion* r = Region(id); r != nullptr && r->Valid()) {
                candidate[id] = 1;
                measured.push_back(r);
            }
        }
    } else {
        for (int id = region_head; id != -1; id = Region(id)->next) {
            measured.push_back(Region(id));
        }
    }
    ComputeAreas(measured);
    std::vector<char> stuck(static_cast<std::size_t>(region_capacity), 0);
    for (bool again = true; again;) {
        again = false;
        for (int id = region_head; id != -1; id = Region(id)->next) {
            mcmcRegion& r = *Region(id);
            if (candidate[id] == 0 || stuck[id] != 0 || r.area >= kSmallArea) {
                continue;
            }
            const int neighbour = r.FirstNeighbour();
            if (neighbour < 0) {
                continue;
            }
            const int survivor = MergeRegions(neighbour, id, false);
            mcmcRegion* n = Region(neighbour);
            if (survivor < 0 || (r.Valid() && n != nullptr && n->Valid())) {
                stuck[id] = 1;
                continue;
            }
            Region(survivor)->ComputeArea();
            candidate[survivor] = 1;
            again = true;
            break;
        }
    }
}

bool mcmcLayerRegion::RepairSiblings()
{
    for (int id = region_head; id != -1; id = Region(id)->next) {
        mcmcRegion& r = *Region(id);
        for (int i = 0; i < r.num_siblings;) {
            const int s = r.siblings[static_cast<std::size_t>(i)];
            const mcmcRegion* sibling = Region(s);
            if (sibling == nullptr || !sibling->Valid()) {
                r.RemoveSibling(s);
            } else {
                ++i;
            }
        }
    }
    bool found = false;
    std::vector<char> stuck(static_cast<std::size_t>(region_capacity), 0);
    for (bool again = true; again;) {
        again = false;
        for (int id = region_head; id != -1 && !again; id = Region(id)->next) {
            mcmcRegion& r = *Region(id);
            if (stuck[id] != 0) {
                continue;
            }
            for (int i = 0; i < r.num_siblings; ++i) {
                const int s = r.siblings[static_cast<std::size_t>(i)];
                if (!r.IsNeighbour(s)) {
                    continue;
                }
                r.RemoveSibling(s);
                Region(s)->RemoveSibling(id);
                found = true;
                MergeRegions(id, s, true);
                if (r.Valid() && Region(s)->Valid()) {
                    stuck[id] = 1;
                }
                again = true;
                break;
            }
        }
    }
    return found;
}

namespace {

/// The calling thread's plan per region id, as its records trade buffers with that region's
/// cache, so each buffer keeps the size its region wants; room for every id of the pool.
std::vector<mcmcRegion::NodeCachePlan>& OwnPlans(const mcmcLayerRegion& p)
{
    thread_local std::vector<mcmcRegion::NodeCachePlan> own;
    if (own.size() < static_cast<std::size_t>(std::max(p.region_capacity, 0))) {
        own.resize(static_cast<std::size_t>(p.region_capacity));
    }
    return own;
}

/// The calling thread's plan for region id; none for an id past the region pool.
mcmcRegion::NodeCachePlan* OwnPlan(const mcmcLayerRegion& p, int id)
{
    std::vector<mcmcRegion::NodeCachePlan>& own = OwnPlans(p);
    return static_cast<std::size_t>(id) < own.size() ? &own[static_cast<std::size_t>(id)] : nullptr;
}

/// The plan applied to r, noting into `walks` (when not null) whether it held and what it read
/// and left. The noted walk takes the plan's buffers: a plan is emptied before it is made again.
void ApplyNoting(mcmcRegion& r, mcmcRegion::NodeCachePlan& plan, mcmcLayerRegion::CacheWalks* walks)
{
    if (walks == nullptr || static_cast<std::size_t>(r.id) >= walks->walks.size()) {
        r.ApplyNodeCachePlan(plan);
        return;
    }
    // Not taken until it was: a build in place may throw.
    mcmcLayerRegion::CacheWalks::Walk& walk = walks->walks[static_cast<std::size_t>(r.id)];
    walk.taken = false;
    if (r.ApplyNodeCachePlan(plan)) {
        walk.taken = true;
        walk.sides.swap(plan.sides);
        walk.cursors.swap(plan.cursors);
    }
}

/// Whether every segment side a noted walk read still reads as it did then.
bool SidesHold(const mcmcLayerRegion& p, const mcmcLayerRegion::CacheWalks::Walk& walk)
{
    for (const mcmcRegion::NodeCachePlan::Side& side : walk.sides) {
        const mcmcContourSegment* s = p.Segment(side.segment);
        if (s == nullptr || s->left != side.left || s->start != side.start) {
            return false;
        }
    }
    return true;
}

}  // namespace

void mcmcLayerRegion::RebuildContourCaches(const Matrix<int>* ids)
{
    // The caches in the order they are built: walks turn shared segments over and leave node
    // cursors, the last walker deciding.
    thread_local std::vector<mcmcRegion*> order;
    order.clear();
    if (ids == nullptr) {
        for (int id = region_head; id != -1; id = Region(id)->next) {
            order.push_back(Region(id));
        }
    } else {
        for (int id : IdsOf(*ids)) {
            mcmcRegion* r = Region(id);
            if (r == nullptr || !r->Valid()) {
                continue;
            }
            order.push_back(r);
            for (int i = 0; i < r->num_holes; ++i) {
                if (mcmcRegion* hole = Region(r->holes[static_cast<std::size_t>(i)])) {
                    order.push_back(hole);
                }
            }
        }
    }
    BuildCachesInOrder(order, nullptr);
}

void mcmcLayerRegion::RebuildContourCaches(CacheWalks& walks)
{
    thread_local std::vector<mcmcRegion*> order;
    order.clear();
    for (int id = region_head; id != -1; id = Region(id)->next) {
        order.push_back(Region(id));
    }
    // The walks count as noted only once every cache is built: a build that throws leaves
    // some regions' walks from before, which the next renewal must not trust.
    walks.partition = nullptr;
    walks.walks.resize(static_cast<std::size_t>(std::max(region_capacity, 0)));
    BuildCachesInOrder(order, &walks);
    walks.partition = this;
}

void mcmcLayerRegion::BuildCachesInOrder(const std::vector<mcmcRegion*>& order, CacheWalks* walks)
{
    // One by one, each cache is planned and applied at once as well: the planned walk takes
    // fewer steps, writes each record once and a segment's node cursor once, where
    // BuildNodeCache's walk writes a cursor at every node and copies its records over.
    WalkInOrder(
        order,
        [this, walks](mcmcRegion& r) {
            mcmcRegion::NodeCachePlan* plan = OwnPlan(*this, r.id);
            if (plan == nullptr) {
                r.BuildNodeCache();
                return;
            }
            // A planning that throws leaves the build to throw, or not, as ever.
            try {
                r.PlanNodeCache(*plan);
            } catch (...) {
                plan->usable = false;
            }
            ApplyNoting(r, *plan, walks);
        },
        [](const mcmcRegion& r, mcmcRegion::NodeCachePlan& plan) { r.PlanNodeCache(plan); },
        [walks](mcmcRegion& r, mcmcRegion::NodeCachePlan& plan) { ApplyNoting(r, plan, walks); });
    // A cache built without a plan leaves no walk to keep.
    if (walks != nullptr) {
        for (const mcmcRegion* r : order) {
            if (OwnPlan(*this, r->id) == nullptr &&
                static_cast<std::size_t>(r->id) < walks->walks.size()) {
                walks->walks[static_cast<std::size_t>(r->id)].taken = false;
            }
        }
    }
}

void mcmcLayerRegion::RenewContourCaches(const std::vector<std::uint8_t>& keep, CacheWalks& walks,
                                         std::vector<std::uint8_t>* untouched)
{
    if (untouched != nullptr) {
        untouched->assign(static_cast<std::size_t>(std::max(region_capacity, 0)), 0);
    }
    if (walks.partition != this ||
        walks.walks.size() != static_cast<std::size_t>(std::max(region_capacity, 0))) {
        RebuildContourCaches(walks);
        return;
    }
    walks.partition = nullptr;
    auto kept = [&keep](int id) {
        return static_cast<std::size_t>(id) < keep.size() &&
               keep[static_cast<std::size_t>(id)] != 0;
    };
    thread_local std::vector<mcmcRegion*> order;
    thread_local std::vector<mcmcRegion*> built;
    order.clear();
    built.clear();
    for (int id = region_head; id != -1; id = Region(id)->next) {
        mcmcRegion* r = Region(id);
        order.push_back(r);
        if (!kept(id) && OwnPlan(*this, id) != nullptr) {
            built.push_back(r);
        }
    }
    // The workers plan into this thread's buffers, reached through pointers: their own
    // buffers would be others. A plan made before earlier walks turned a segment it read does
    // not hold when applied, and the cache is then built in place, as in the rebuild.
    const int n = static_cast<int>(built.size());
    mcmcRegion* const* regions = built.data();
    mcmcRegion::NodeCachePlan* own = OwnPlans(*this).data();
    auto plan = [own](mcmcRegion& r) {
        mcmcRegion::NodeCachePlan& p = own[r.id];
        try {
            r.PlanNodeCache(p);
        } catch (...) {
            p.usable = false;
        }
    };
    tessel::WorkPool& pool = tessel::WorkPool::Shared();
    if (pool.Threads() == 1 || n < kParallelCaches) {
        for (mcmcRegion* r : built) {
            plan(*r);
        }
    } else {
        pool.For(
            n, [regions, plan](int i) { plan(*regions[i]); }, kCachesPerClaim);
    }
    // In the rebuild's order, so that every walk finds the segments turned over and the
    // cursors left as the rebuild's walk does in its turn. A kept cache stands where its last
    // walk went by plan and still reads the same sides now: its walk would find what it found
    // then, and only its cursors are set again. Any other kept cache (an island's walk is never
    // planned, a walk in place before may have turned its segments) is made again in its turn.
    for (mcmcRegion* r : order) {
        CacheWalks::Walk& walk = walks.walks[static_cast<std::size_t>(r->id)];
        if (kept(r->id) && walk.taken && SidesHold(*this, walk)) {
            for (const mcmcRegion::NodeCachePlan::Cursor& c : walk.cursors) {
                Segment(c.segment)->node_cursor = c.cursor;
            }
            if (untouched != nullptr) {
                (*untouched)[static_cast<std::size_t>(r->id)] = 1;
            }
            continue;
        }
        mcmcRegion::NodeCachePlan* p = OwnPlan(*this, r->id);
        if (p == nullptr) {
            walk.taken = false;
            r->BuildNodeCache();
            continue;
        }
        if (kept(r->id)) {
            plan(*r);
        }
        ApplyNoting(*r, *p, &walks);
    }
    walks.partition = this;
}

void mcmcLayerRegion::ComputeEnergy(bool recompute_boundary_costs)
{
    total_energy = 0;
    total_likelihood = 0;
    if (recompute_boundary_costs) {
        counted_lengths.Begin(segment_capacity);
        // The walks below stay in list order, as each may turn what the next reads, but the
        // lengths they ask are measured first, side by side.
        const tessel::WorkPool& pool = tessel::WorkPool::Shared();
        if (pool.Threads() > 1 && !pool.Busy()) {
            counted_lengths.MeasureAhead(*this);
        }
    }
    for (int id = region_head; id != -1; id = Region(id)->next) {
        mcmcRegion& r = *Region(id);
        const double share = 1.0 / (r.num_siblings + 1);
        const double cost =
            recompute_boundary_costs ? r.ComputeBoundaryCost(&counted_lengths) : r.boundary_cost;
        // The holder answers 0 for a region without a model.
        total_energy += r.Energy() * share + cost;
        total_likelihood += r.DataEnergy() * share;
    }
}
