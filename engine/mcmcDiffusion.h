#pragma once

#include "numeric/ColorRaster.h"
#include "numeric/LinkList.h"
#include "numeric/Matrix.h"
#include "numeric/PlaneGeometry.h"
#include "numeric/Point2D.h"
#include "numeric/mcmcDiffusionRecord.h"
#include "partition/mcmcContourSegmentSmoothing.h"
#include "partition/mcmcLayerRegion.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

class mcmcClosedContour;
class mcmcClusterSpace;
class mcmcContourSegment;
class mcmcLayerRegion;
class mcmcLayerSeg;
class mcmcNode;
class mcmcRegion;
class mcmcVertex;
struct mcmcBoundaryRecord;

/// The engine's boundary-diffusion worker: for 20 passes moves every boundary node of the
/// chosen regions a short step along the force their models exert on it, the step limit
/// shrinking with T(t). The running document's views are repainted before the first pass and
/// after each. Owned by the engine; the layer and the image are borrowed.
class mcmcDiffusion {
public:
    static constexpr int kPasses = 20;
    /// Passes that move every region's boundary; the later ones move the given regions only.
    static constexpr int kPassesOverAll = 5;

    mcmcDiffusion() = default;
    virtual ~mcmcDiffusion() = default;
    mcmcDiffusion(const mcmcDiffusion&) = delete;
    mcmcDiffusion& operator=(const mcmcDiffusion&) = delete;

    /// The cluster space is accepted and not used.
    void Bind(mcmcLayerSeg* layer, ColorRaster<unsigned char>* image, mcmcClusterSpace* space);
    /// Renews the listed regions' boundary-node caches (every region's for null) and the
    /// index of their nodes. Over every region and for_renewal, notes the caches' walks for
    /// RenewNodeIndex; else a later RenewNodeIndex keeps nothing.
    void BuildNodeIndex(LinkList<int>* regions, bool for_renewal = true);
    /// BuildNodeIndex(nullptr), where since the last renewal over every region the partition
    /// changed only by passes over the listed regions (DiffuseRegion and CommitRegionNodes)
    /// and by the bound partition's smoothing last before this call: the caches of the regions
    /// of which neither moved a node nor changed a chain are kept as they are.
    void RenewNodeIndex(const LinkList<int>& regions);
    /// Entries that the last index took as they were from the index before it.
    int IndexEntriesTaken() const { return m_index_taken; }
    /// Segments whose smoothing the last run passed over, left as they were and untouched
    /// since.
    int SmoothingsPassedOver() const { return m_smooth_passed_over; }
    /// The smoothing of the bound partition's segments that the passes start with and repeat;
    /// with new_run, as a new run's first: no segment is passed over.
    void SmoothBoundPartition(bool new_run);
    /// The node's index in the region's boundary cache, -1 when absent from the index.
    int Lookup(int region, int node) const;
    /// The 20 passes over the listed regions. Throws what the partition throws.
    void Run(LinkList<int>& regions);
    /// New positions of the region's boundary nodes into its cache, from the positions before
    /// the call; nothing for a region not in use.
    void DiffuseRegion(int region);
    /// The cached new positions into the nodes (and the vertices at junctions).
    void CommitRegionNodes(int region);

    /// The step limit at temperature t: 0.3 above 1000, 0.2 above 100, 0.1 above 10, else
    /// 0.05.
    static double StepLimit(double t);
    /// A coordinate x moved by step along an axis of extent n: no step within 1 of the border,
    /// and a result within 1 of it lands on it (0 or n).
    static double ClampedPosition(double x, double step, int n);

    /// The chunks a level of `records` records of a pass on the pool is cut into for that
    /// many threads (none for no record), and where chunk c of them starts: the chunks run in
    /// pass order, chunk `chunks` starting at the end.
    static std::size_t ChunksOfLevel(std::size_t records, int threads);
    static std::size_t ChunkStart(std::size_t records, std::size_t chunks, std::size_t c);
    /// The stripe of kept pixel energies (of 1024) that the pixel at row, col (not negative)
    /// belongs to: that of its square of 16 by 16 pixels, the squares numbered row by row, 32
    /// to a row, so that no two squares of the first 512 by 512 pixels share one.
    static std::size_t StripeOf(int row, int col);

    ColorRaster<unsigned char>* image = nullptr;
    mcmcLayerSeg* layer = nullptr;

private:
    /// The pixel under a node; not inside the image for a missing node.
    struct PixelOf {
        bool inside = false;
        int row = 0;
        int col = 0;
    };
    /// Where one record's diffusion reads a node's position: the node's own, or in a planned
    /// pass the new position an earlier record wrote for it; no position for a missing node.
    struct Source {
        const double* row = nullptr;
        const double* col = nullptr;
    };
    static Source SourceOf(const mcmcNode* node);
    static Source SourceOf(const Point2D& written) { return Source{&written.x, &written.y}; }
    /// The positions one record's diffusion reads: its node's, those of the nodes before and
    /// after it and, at a junction, each side's before and after (side k's at 2k and 2k + 1).
    struct Reads {
        Source at;
        Source prev;
        Source next;
        const Source* sides = nullptr;
    };
    /// One record of a region's boundary cache as a pass reads it, with the nodes before and
    /// after it along that region's boundary, and the pixel under its node.
    struct Step {
        mcmcBoundaryRecord* record;
        /// The record's node, null when it is not a node of the pool.
        mcmcNode* at;
        int prev = -1;
        int next = -1;
        mcmcNode* prev_at = nullptr;
        mcmcNode* next_at = nullptr;
        PixelOf pixel;
    };
    /// A model's pixel energy kept for the rest of a run; chained per pixel in the store of the
    /// pixel's stripe.
    struct KeptEnergy {
        int region;
        int next;
        double energy;
    };
    /// The energies kept at one pixel: two in place (a boundary pixel mostly serves the two
    /// regions of its segment), more in the chain. Stale unless its stamp is the run's.
    struct PixelEnergies {
        std::uint32_t stamp = 0;
        int region[2] = {-1, -1};
        int more = -1;
        double energy[2] = {0, 0};
    };
    /// The pixel energies last taken at one record's node: its own region's and the other
    /// region's of its segment, each with the pixel it was taken at (-1 for none).
    struct RecordEnergies {
        int own_pixel = -1;
        int other_pixel = -1;
        int other_region = -1;
        double own = 0;
        double other = 0;
    };
    /// Keeps pixel energies while it lives: the models do not change during the passes.
    class EnergyKeeping;
    struct Work;
    struct Across;

    mcmcLayerRegion* Partition() const;
    /// SmoothAllSegments, passing over each segment that an earlier smoothing of this run
    /// left as it was and that is still as it was then but for its end links, writing only
    /// the end links that smoothing wrote: the smoothing of a segment whose walk reaches its
    /// last node reads only its ends, the nodes of that walk and the image size (the end
    /// links only to count its edits), so it would leave the chain as it was again.
    void SmoothSegments(mcmcLayerRegion& partition);
    /// SmoothSegments' smoothing of one segment in place, in its turn.
    void SmoothInTurn(mcmcLayerRegion& partition, int id);
    /// Junction plans made before are not used again.
    void ForgetJunctionPlans();
    /// The records of region r a cursor walk finds before the first missing one, which the
    /// index takes: the outer ones, then each hole's.
    static int IndexedRecords(const mcmcRegion& r);
    /// The index entries of region id into `entries`, one per indexed record in index order;
    /// a record with no node gets a negative node, which no lookup finds.
    static void IndexRegion(const mcmcRegion& r, int id, mcmcDiffusionRecord* entries);
    /// Empties and links anew the chains of part `part` of `parts` runs of node ids, over the
    /// index's `total` entries in index order; the entries' next links must start at -1.
    /// Each node belongs to one part, so the parts link side by side.
    void LinkNodeChains(int total, int part, int parts);
    /// Where a contour's records start among the gathered ones.
    struct Span {
        const mcmcClosedContour* contour;
        std::size_t first;
    };
    /// The records DiffuseRegion and CommitRegionNodes visit, in cache index order, into
    /// `steps`: as many as a cursor walk finds before the first missing record.
    /// With `spans`, where each contour's records start among them.
    void GatherSteps(mcmcLayerRegion& partition, mcmcRegion& r, std::vector<Step>& steps,
                     std::vector<Span>* spans = nullptr);
    /// GatherSteps leaving the cache cursor as it is: it only reads, so regions gather at once.
    /// Without kPixels, every step's pixel is left outside the image: a planned pass takes
    /// each pixel where it reads the node.
    template <bool kPixels>
    void GatherRecords(mcmcLayerRegion& partition, mcmcRegion& r, std::vector<Step>& steps,
                       std::vector<Span>* spans) const;
    /// DiffuseRegion and CommitRegionNodes over the gathered records.
    void DiffuseSteps(mcmcLayerRegion* partition, mcmcRegion* r, int id, Work& work);
    /// Asks the cache for what DiffuseSteps reads at the gathered records after record l.
    void Prefetch(const std::vector<Step>& steps, std::size_t l) const;
    static void CommitSteps(mcmcLayerRegion& partition, const std::vector<Step>& steps);
    /// DiffuseRegion, then CommitRegionNodes, gathering the records once.
    void DiffuseAndCommit(int id);
    /// Plans the passes over the listed regions (every region in list order for null) for the
    /// threads of the shared pool, as the node index and the caches now stand; no plan when
    /// the passes are to run region by region.
    void PlanPasses(mcmcLayerRegion& partition, const LinkList<int>* regions);
    /// The planning in order reads vertices, junction plans and node marks kept by id but
    /// reached scattered, and waits for each: these ask for them a few junctions or records
    /// ahead, nothing past the end.
    static constexpr std::size_t kJunctionsAhead = 4;
    static constexpr std::size_t kMarksAhead = 8;
    void PrefetchJunction(mcmcLayerRegion& partition,
                          const std::vector<std::pair<int, int>>& junctions, std::size_t j,
                          bool vertex_too) const;
    void PrefetchMarks(const std::vector<Step>& steps, std::size_t first, std::size_t l) const;
    /// One pass by the plan, ending as the pass region by region ends: false, with nothing
    /// done, when the regions to walk are not those planned.
    bool RunPlannedPass(mcmcLayerRegion& partition, const LinkList<int>* regions);
    PixelOf PixelUnder(const mcmcNode* node) const;
    PixelOf PixelUnder(const Source& at) const;
    /// NodePixelEnergy of the region at the node over that pixel: 100.0 outside the image,
    /// else the model's energy, kept while energies are kept.
    double PixelEnergyAt(mcmcRegion& region, int id, const PixelOf& pixel);
    /// PixelEnergyAt through an energy kept beside a record, which serves while the node stays
    /// on its pixel; kept_pixel null for none.
    double RecordPixelEnergy(mcmcRegion& region, int id, const PixelOf& pixel, int* kept_pixel,
                             double* kept);
    /// The energies kept beside record k of the region, null when none are kept or k lies past
    /// its cache.
    RecordEnergies* KeptAtRecord(int region, int k);
    /// One region met at a junction node: its cache index of the node, the nodes before and
    /// after it there, and the energies kept beside that record (null for none).
    struct JunctionSide {
        int region;
        int k;
        int prev;
        int next;
        RecordEnergies* kept;
    };
    /// The regions a junction's node is moved by, in the order its segments list them, as the
    /// node index and the caches stood when the plan was made; with the segment cursor the
    /// walk of the vertex's list leaves behind.
    struct JunctionPlan {
        std::uint32_t epoch = 0;
        int node = -1;
        bool walked = false;
        std::int32_t end_cursor = -1;
        std::size_t first = 0;
        std::size_t count = 0;
    };
    /// What the diffusion of one region works in: its gathered records, the headings of the
    /// junction at hand and the positions a junction record reads.
    struct Work {
        std::vector<Step> steps;
        /// Where each contour's records start among the steps, as a planned pass gathers them.
        std::vector<Span> spans;
        /// The first step whose segment does not have the region on either side (its
        /// diffusion throws there), the step count for none.
        std::size_t throws_at = 0;
        /// Per step before throws_at, as a planned pass gathers them: the region across its
        /// segment (-1 and null at a junction record).
        std::vector<Across> across;
        /// The vertex and node of each junction step before throws_at, in order: copied while
        /// gathering, so that planning them in order reaches no record.
        std::vector<std::pair<int, int>> junctions;
        std::vector<std::pair<int, Heading>> headings;
        std::vector<Source> sides;
    };
    /// The plan of the vertex at the node, made when the node index or the kept energies were
    /// renewed since.
    const JunctionPlan& PlanOfJunction(mcmcLayerRegion& partition, mcmcVertex& v, int id, int node);
    /// The plan of vertex id at the node as made before, null when it is to be made again.
    const JunctionPlan* KeptJunctionPlan(int id, int node) const;
    /// The force sum at a junction's node n over the plan's regions, as each region's
    /// mcmcRegion::BoundaryNodeForce at its record gives it, added in plan order; the pixel is
    /// the one under n.
    void JunctionForce(mcmcLayerRegion& partition, const JunctionPlan& plan, int node,
                       const Reads& reads, const PixelOf& pixel, Point2D& f, Point2D& g, Point2D& h,
                       std::vector<std::pair<int, Heading>>& headings);
    /// What the diffusion of one record reads of it besides positions: its node and vertex,
    /// the nodes before and after it, and its segment.
    struct StepIds {
        int node;
        int vertex;
        int prev;
        int next;
        int segment;
    };
    static StepIds IdsOf(const Step& step);
    /// The region across a record's segment from region id, and its id (-1 and null for none).
    struct Across {
        int other;
        mcmcRegion* region;
    };
    /// Throws as mcmcContourSegment::OtherRegion throws.
    static Across AcrossOf(mcmcLayerRegion& partition, int segment, int id);
    /// The new position of one gathered record and its force parts into `points` (the
    /// record's, or a planned pass's own three), from the positions it reads; `kept` the
    /// energies beside the record (null for none), `plan` the junction's at a junction record
    /// with a vertex, `across` the region across its segment as found before (null to find it
    /// here).
    void DiffuseStep(mcmcLayerRegion& partition, mcmcRegion& r, int id, const StepIds& step,
                     const Across* across, const PixelOf& pixel, RecordEnergies* kept,
                     const JunctionPlan* plan, const Reads& reads, double limit,
                     std::vector<std::pair<int, Heading>>& headings, Point2D* points);
    /// Holds the lock of a stripe of pixels' kept energies while regions diffuse at once.
    class PixelLock;

    /// A node of a segment's walk as a smoothing read it; positions by their bits.
    struct WalkedNode {
        std::int32_t id;
        std::int32_t prev;
        std::int32_t next;
        std::uint64_t row;
        std::uint64_t col;
        bool operator==(const WalkedNode&) const = default;
    };
    /// What the smoothing of a segment reads: its ends, the partition's size and its walk.
    struct SmoothingInput {
        std::int32_t ends[6] = {};
        std::int32_t rows = 0;
        std::int32_t cols = 0;
        std::vector<WalkedNode> walk;
    };
    /// The segment's smoothing input into `input`; false when its walk leaves the node pool,
    /// runs longer than it or stops short of the last node. Leaves the node cursor at -1.
    static bool ReadSmoothingInput(mcmcLayerRegion& partition, mcmcContourSegment& s,
                                   SmoothingInput& input);
    /// The same input but for the links of the end nodes (other segments ending there write
    /// them).
    static bool SameApartFromEndLinks(const SmoothingInput& a, const SmoothingInput& b);
    /// Per segment id, the input of a smoothing in this run that left the chain as it was,
    /// and the end links it wrote, good while its stamp is the run's: the smoothing of the
    /// same chain again only writes those links.
    struct SmoothSegment {
        std::uint32_t stamp = 0;
        SmoothingInput input;
        std::vector<mcmcEndLink> end_links;
    };
    /// Keeps the input of segment id, s, as smoothed in this run where the last smoothing
    /// reported it left the chain as it was; else notes it changed.
    void KeepIfAsItWas(mcmcLayerRegion& partition, int id, mcmcContourSegment& s,
                       SmoothSegment& kept);
    mcmcSmoothingReport m_smooth_report;
    /// The segments whose chains the smoothings since the last renewal of the index changed;
    /// every segment when m_smooth_all_changed.
    std::vector<int> m_smooth_changed;
    bool m_smooth_all_changed = false;
    /// The node index of the caches as they stand, of the listed regions (every region for
    /// null), in BuildNodeIndex's order.
    /// Where `untouched` is not null (a renewal over every region, m_index_place telling
    /// where each region stood in the index before), it marks per region id the caches left
    /// as they were since then: a marked region without holes whose count holds takes its
    /// entries from the index before rather than walking its records again.
    void IndexCaches(mcmcLayerRegion* partition, const LinkList<int>* regions,
                     const std::vector<std::uint8_t>* untouched = nullptr);
    mcmcLayerRegion::CacheWalks m_cache_walks;
    std::vector<std::uint8_t> m_keep_caches;
    std::vector<int> m_index_place;
    std::vector<std::uint8_t> m_caches_untouched;
    std::uint32_t m_smooth_stamp = 0;
    int m_smooth_passed_over = 0;
    std::vector<SmoothSegment> m_smooth;
    SmoothingInput m_smooth_now;
    /// Per segment in list order, what the pool's threads found of it before its turn.
    struct SmoothingWork {
        enum Kind { kNone, kInPlace, kChain } kind = kNone;
        /// Whether its input was read, and then whether ReadSmoothingInput found it sound.
        bool read = false;
        bool sound = false;
        /// Kept as smooth, and its input as kept but maybe for the end nodes' links.
        bool kept_so_far = false;
        SmoothingInput input;
    };
    std::vector<int> m_smooth_order;
    std::vector<SmoothingWork> m_smooth_work;
    mcmcSmoothingPlans m_smooth_plans;

    Matrix<int> m_ids;
    /// The regions already counted at a junction.
    std::vector<int> m_seen;
    /// The work of a region diffused by itself.
    Work m_work;
    struct NodeChain {
        int first = -1;
        int last = -1;
    };
    /// The node index: for each node id its first and last entry (-1 for none), each entry
    /// (region, node, cache index) chained to the next of its node in the order indexed; the
    /// entry of a record without a node is in no chain.
    std::vector<NodeChain> m_index_chains;
    std::vector<mcmcDiffusionRecord> m_index;
    std::vector<int> m_index_next;
    /// Per region in index order, the highest node id among its entries (-1 for none).
    std::vector<int> m_index_high;
    /// The regions in index order, and where each one's entries start (one more at the end).
    std::vector<int> m_index_regions;
    std::vector<int> m_index_start;
    /// The entries, starts and highest nodes of the index before, which a renewal reads
    /// while it fills the new one; per region in index order, where its entries come from
    /// in them (-1: from its records).
    std::vector<mcmcDiffusionRecord> m_index_before;
    std::vector<int> m_index_start_before;
    std::vector<int> m_index_high_before;
    std::vector<int> m_index_from;
    int m_index_taken = 0;
    /// Kept energies, per pixel of the image.
    bool m_keep_energies = false;
    std::uint32_t m_run_stamp = 0;
    std::vector<PixelEnergies> m_pixels;
    /// Per region id, beside each record of its cache as last indexed; sized to the cache.
    std::vector<std::vector<RecordEnergies>> m_record_energies;
    /// Junction plans per vertex id, good while their epoch is the current one: the caches,
    /// the index and the topology stay as they are between two renewals of the index.
    std::uint32_t m_plan_epoch = 1;
    std::vector<JunctionPlan> m_plans;
    std::vector<JunctionSide> m_plan_sides;

    /// The planned pass: every record of the regions before the one whose diffusion throws,
    /// by level: a record reads only positions its node's pool entry held at the start of the
    /// pass or records of lower levels wrote, and shares its node with no record of its level,
    /// so the records of one level diffuse at once. Then the positions the pass region by
    /// region would leave: each node and vertex from the last record that wrote it, each
    /// walked vertex's segment cursor from its last junction record, each region's cache
    /// cursor. The region that throws (-1 for none) is left to run by itself after them, as a
    /// pass region by region stops there.
    struct PlannedRecord {
        /// The gathered record, read while the plan is made; the pass reads the copies below,
        /// which lie in level order beside the rest instead of scattered over the regions' work.
        const Step* step;
        StepIds ids;
        /// Resolved when planned: a record before the one that throws has its region on a side
        /// of its segment, and the topology stays as it is over the passes.
        Across across;
        mcmcRegion* region;
        int id;
        RecordEnergies* kept;
        const JunctionPlan* plan;
        /// Where its new position and force parts go.
        Point2D* out;
        Source at;
        Source prev;
        Source next;
        /// Where its junction sides' sources start in m_pass_sides.
        std::size_t sides;
    };
    struct PositionCommit {
        double* row;
        double* col;
        const Point2D* from;
    };
    /// Records a thread takes at a time within a level: at most, and at least.
    static constexpr std::size_t kRecordsPerChunk = 64;
    static constexpr std::size_t kFewestPerChunk = 16;
    /// Node and vertex positions a thread commits at a time.
    static constexpr int kCommitsPerChunk = 512;
    /// Regions a thread gathers at a time while the pass is planned.
    static constexpr int kRegionsPerChunk = 4;
    /// Planned records a thread copies into level order at a time.
    static constexpr std::size_t kRecordsPerCopy = 2048;
    bool m_pass_planned = false;
    std::vector<int> m_pass_ids;
    /// Per region in list order, its gathered records and the plans of its junction records.
    std::vector<Work> m_pass_work;
    std::vector<std::vector<JunctionPlan>> m_pass_plans;
    std::vector<PlannedRecord> m_pass_records;
    std::vector<std::size_t> m_pass_level_first;
    std::vector<Source> m_pass_sides;
    std::vector<PositionCommit> m_pass_commits;
    std::vector<std::pair<mcmcVertex*, std::int32_t>> m_pass_cursors;
    std::vector<std::pair<mcmcRegion*, std::int32_t>> m_pass_cache_cursors;
    int m_pass_stop = -1;
    /// A contour gathered more than once (a hole that is a region of its own, or a region
    /// listed twice) has its records written by each gathering in turn: each such planned
    /// record writes three points of its own, read by the later records in place of the
    /// record's, and the last gathering's are copied into the records at the commit.
    struct ContourUse {
        const mcmcClosedContour* contour;
        std::size_t first;
        std::size_t end;
        /// Its place among the uses in list order.
        std::size_t span;
    };
    std::vector<std::array<Point2D, 3>> m_pass_slots;
    std::vector<std::pair<mcmcBoundaryRecord*, const Point2D*>> m_pass_copies;
    std::vector<ContourUse> m_contour_uses;
    /// Per listed region, where its records and its contour uses start among all, and its
    /// kept record energies; per use in list order, where its slots start (-1 for none).
    std::vector<std::size_t> m_pass_step_first;
    std::vector<std::size_t> m_pass_span_first;
    std::vector<RecordEnergies*> m_pass_kept_rows;
    std::vector<int> m_span_slots;
    /// While the plan is made: per node id, the new position of the last earlier region's
    /// record that wrote it (null for none) and that record's level, and the level of the last
    /// record at it; per vertex id, the last record that wrote it and the last junction
    /// record's segment cursor. A node's marks side by side: the plan reads them all at each
    /// record, in no order of node ids.
    struct NodeMarks {
        const Point2D* written = nullptr;
        int level = 0;
        int touched = 0;
    };
    std::vector<NodeMarks> m_node_marks;
    std::vector<int> m_nodes_used;
    struct VertexWrites {
        const Point2D* written = nullptr;
        bool listed = false;
        bool walked = false;
        std::int32_t cursor = -1;
    };
    std::vector<VertexWrites> m_vertex_writes;
    std::vector<int> m_vertices_used;
    /// Per record in pass order, its level and its place among the records of that level;
    /// per level, its records so far.
    std::vector<int> m_record_levels;
    std::vector<int> m_record_ranks;
    std::vector<std::size_t> m_level_counts;
    std::vector<PlannedRecord> m_sequence;

    /// The junction plans a plan of the passes makes, made side by side: in list order only
    /// which junction record takes which plan is settled, each plan to make becoming a job;
    /// the jobs, in the order the plans would be made one by one, then make them on the pool
    /// (each reads only the vertex's list, the caches and the index), a chunk of jobs writing
    /// its sides into a store of its own. The stores, in chunk order, are the sides as the
    /// plans made one by one would append them.
    struct PlanJob {
        int vertex;
        int node;
        /// Until its sides are taken in, `first` counts within its chunk's store.
        JunctionPlan plan;
    };
    /// A side made on the pool; `later` when its kept energies are to be sized first, which
    /// waits for the plans in order.
    struct MadeSide {
        JunctionSide side;
        bool later;
    };
    /// A junction record whose plan a job makes: its region's place in the list, the plan's
    /// place among the region's plans, and the job.
    struct PlanWait {
        std::size_t region;
        std::size_t plan;
        std::size_t job;
    };
    static constexpr std::size_t kJobsPerChunk = 16;
    /// A plan over fewer regions makes its plans in list order: a few drawn regions' plans
    /// cost less than a second walk over their junctions.
    static constexpr std::size_t kFewestJobRegions = 16;
    /// Fewer jobs are made in place: sharing them out would cost more than they do.
    static constexpr std::size_t kFewestPooledJobs = 64;
    /// Makes the jobs' plans and takes their sides in after the others, in job order; the
    /// waiting records then copy their plans.
    void MakePlanJobs(mcmcLayerRegion& partition);
    /// PlanOfJunction of the job's vertex at its node, writing nothing but the job and the
    /// chunk's sides and seen regions: the cursor walk of the vertex's list is read, not
    /// walked, and kept energies not yet sized are left for later.
    void MakePlanJob(const mcmcLayerRegion& partition, PlanJob& job, std::vector<MadeSide>& sides,
                     std::vector<int>& seen);
    /// KeptAtRecord where it would size nothing; else null, with `later` when it would.
    RecordEnergies* KeptIfSized(int region, int k, bool& later);
    std::vector<PlanJob> m_plan_jobs;
    std::vector<PlanWait> m_plan_waits;
    std::vector<std::vector<MadeSide>> m_job_sides;
    std::vector<std::vector<int>> m_job_seen;
    /// Per vertex id, the job last made for its plan while the passes are planned, -1 for none.
    std::vector<int> m_vertex_job;

    /// While records diffuse at once, the kept pixel energies are taken under a lock per
    /// stripe of pixels. Each stripe holds the chains of more energies of its pixels, so that
    /// no lock serves all pixels: one did, and the threads queued on it while it was held over
    /// a model's energy. Each stripe on a line of its own: neighbouring squares' locks taken on
    /// other threads would pass one line back and forth.
    bool m_concurrent = false;
    static constexpr std::size_t kPixelStripes = 1024;
    /// A stripe is a square of pixels this many on a side (as a shift), so that a thread's
    /// records, which lie together in the image, mostly take locks it took last.
    static constexpr unsigned kStripeSideShift = 4;
    static constexpr std::size_t kStripesAcross = 32;
    struct alignas(64) PixelStripe {
        std::atomic_flag taken;
        std::vector<KeptEnergy> kept;
    };
    std::array<PixelStripe, kPixelStripes> m_pixel_stripes{};
};
