#pragma once

#include "numeric/ColorRaster.h"
#include "numeric/LinkList.h"
#include "numeric/Matrix.h"
#include "numeric/PlaneGeometry.h"
#include "numeric/Point2D.h"
#include "numeric/mcmcDiffusionRecord.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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
    /// index of their nodes.
    void BuildNodeIndex(LinkList<int>* regions);
    /// Segments whose smoothing the last run passed over, found smooth and untouched since.
    int SmoothingsPassedOver() const { return m_smooth_passed_over; }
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

    ColorRaster<unsigned char>* image = nullptr;
    mcmcLayerSeg* layer = nullptr;

private:
    /// The pixel under a node; not inside the image for a missing node.
    struct PixelOf {
        bool inside = false;
        int row = 0;
        int col = 0;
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
    /// A model's pixel energy kept for the rest of a run; chained per pixel.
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

    mcmcLayerRegion* Partition() const;
    /// SmoothAllSegments, passing over each segment that an earlier smoothing of this run
    /// found smooth and that is still as it was then: the smoothing of a segment whose walk
    /// reaches its last node reads only its ends, the nodes of that walk and the image size,
    /// so it would find it smooth again.
    void SmoothSegments(mcmcLayerRegion& partition);
    /// Junction plans made before are not used again.
    void ForgetJunctionPlans();
    /// The records of region r a cursor walk finds before the first missing one, which the
    /// index takes: the outer ones, then each hole's.
    static int IndexedRecords(const mcmcRegion& r);
    /// The index entries of region id into `entries`, one per indexed record in index order;
    /// a record with no node gets a negative node, which no lookup finds.
    static void IndexRegion(const mcmcRegion& r, int id, mcmcDiffusionRecord* entries);
    /// The records DiffuseRegion and CommitRegionNodes visit, in cache index order, into
    /// `steps`: as many as a cursor walk finds before the first missing record.
    void GatherSteps(mcmcLayerRegion& partition, mcmcRegion& r, std::vector<Step>& steps);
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
    /// One pass by the plan, ending as the pass region by region ends: false, with nothing
    /// done, when the regions to walk are not those planned.
    bool RunPlannedPass(mcmcLayerRegion& partition, const LinkList<int>* regions);
    PixelOf PixelUnder(const mcmcNode* node) const;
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
    /// junction at hand and, in a planned pass, the plans of its junction records in order.
    /// Each on lines of its own, as regions on other threads fill their neighbours.
    struct alignas(64) Work {
        std::vector<Step> steps;
        std::vector<std::pair<int, Heading>> headings;
        bool planned = false;
        std::vector<JunctionPlan> plans;
    };
    /// The plan of the vertex at the node, made when the node index or the kept energies were
    /// renewed since.
    const JunctionPlan& PlanOfJunction(mcmcLayerRegion& partition, mcmcVertex& v, int id, int node);
    /// The force sum at a junction's node n over the plan's regions, as each region's
    /// mcmcRegion::BoundaryNodeForce at its record gives it, added in plan order; the pixel is
    /// the one under n.
    void JunctionForce(mcmcLayerRegion& partition, const JunctionPlan& plan, int node,
                       const mcmcNode* n, const PixelOf& pixel, Point2D& f, Point2D& g, Point2D& h,
                       std::vector<std::pair<int, Heading>>& headings);
    /// Holds the lock of the pixel's kept energies while regions diffuse at once.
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
    /// Per segment id, the input of a smoothing in this run that changed nothing, good while
    /// its stamp is the run's.
    struct SmoothSegment {
        std::uint32_t stamp = 0;
        SmoothingInput input;
    };
    std::uint32_t m_smooth_stamp = 0;
    int m_smooth_passed_over = 0;
    std::vector<SmoothSegment> m_smooth;
    SmoothingInput m_smooth_now;

    Matrix<int> m_ids;
    /// The regions already counted at a junction.
    std::vector<int> m_seen;
    /// The work of a region diffused by itself.
    Work m_work;
    /// The node index: for each node id its first and last entry (-1 for none), each entry
    /// (region, node, cache index) chained to the next of its node in the order indexed; the
    /// entry of a record without a node is in no chain.
    std::vector<int> m_index_first;
    std::vector<int> m_index_last;
    std::vector<mcmcDiffusionRecord> m_index;
    std::vector<int> m_index_next;
    /// The regions in index order, and where each one's entries start (one more at the end).
    std::vector<int> m_index_regions;
    std::vector<int> m_index_start;
    /// Kept energies, per pixel of the image.
    bool m_keep_energies = false;
    std::uint32_t m_run_stamp = 0;
    std::vector<PixelEnergies> m_pixels;
    std::vector<KeptEnergy> m_kept;
    /// Per region id, beside each record of its cache as last indexed; sized to the cache.
    std::vector<std::vector<RecordEnergies>> m_record_energies;
    /// Junction plans per vertex id, good while their epoch is the current one: the caches,
    /// the index and the topology stay as they are between two renewals of the index.
    std::uint32_t m_plan_epoch = 1;
    std::vector<JunctionPlan> m_plans;
    std::vector<JunctionSide> m_plan_sides;

    /// The planned pass: the regions in list order, each with its work; for each position in
    /// that list, the earlier positions it waits for (those whose regions write the nodes or
    /// vertices it reads, and, where it writes, those that read or wrote them since), how many,
    /// the later positions waiting for it, and the positions that wait for none; and the
    /// position of the first region whose diffusion throws (-1 for none), which is left to run
    /// by itself after the regions before it, as a pass region by region stops there.
    bool m_pass_planned = false;
    std::vector<int> m_pass_ids;
    std::vector<Work> m_pass_work;
    std::vector<int> m_pass_after_first;
    std::vector<int> m_pass_after;
    std::vector<int> m_pass_mark;
    std::vector<int> m_pass_waits;
    std::vector<int> m_pass_next_first;
    std::vector<int> m_pass_next;
    std::vector<int> m_pass_roots;
    int m_pass_runs = 0;
    int m_pass_stop = -1;
    /// Per node id, then per vertex id past the nodes, while the plan is made: the last
    /// position that wrote it and the chain of those that read it since.
    std::vector<int> m_key_writer;
    std::vector<int> m_key_readers;
    std::vector<std::pair<int, int>> m_readers;
    std::vector<int> m_keys_used;
    /// The queue of ready positions and the waits left per position, during a planned pass.
    std::unique_ptr<std::atomic<int>[]> m_pass_queue;
    std::unique_ptr<std::atomic<int>[]> m_pass_left;
    std::size_t m_pass_queue_capacity = 0;
    /// While regions diffuse at once, the kept pixel energies are taken under a lock per
    /// stripe of pixels, and the chains of more energies under one more.
    bool m_concurrent = false;
    static constexpr std::size_t kPixelStripes = 1024;
    std::array<std::atomic_flag, kPixelStripes> m_pixel_stripes{};
    std::mutex m_chain_mutex;
};
