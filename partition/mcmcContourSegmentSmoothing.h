#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class mcmcContourSegment;
class mcmcLayerRegion;

/// A link of a chain's end node as a smoothing wrote it last.
struct mcmcEndLink {
    std::int32_t node;
    bool next;
    std::int32_t value;
};

/// What one smoothing did besides writing its end nodes' links, which other segments ending
/// there write as well: whether it left the chain as it was (no node given back or taken, every
/// inner link and the second nodes as before: positions change only on nodes taken), and then
/// the end links it wrote, the last value per link. A smoothing that left the chain as it was
/// does the same again on the same chain, whatever the end links and the free list: it reads
/// neither but for counting its edits.
struct mcmcSmoothingReport {
    bool as_it_was = true;
    std::vector<mcmcEndLink> end_links;
};

/// s.Smooth() in place, reporting into `report`.
bool SmoothReporting(mcmcContourSegment& s, mcmcSmoothingReport& report);
/// The links into the partition's nodes, as the smoothing that wrote them would again.
void WriteEndLinks(mcmcLayerRegion& partition, const std::vector<mcmcEndLink>& links);

/// The smoothing (mcmcContourSegment::Smooth) of many segments of one partition, each worked
/// out on a private copy of its chain, several at once on different threads, then applied one
/// by one in the segments' order: the node pool takes back and hands out its nodes exactly as
/// smoothing each segment in place in that order would, so every node id comes out the same.
/// Owned by whoever smooths; its buffers are kept from round to round.
class mcmcSmoothingPlans {
public:
    enum class Outcome { Unchanged, Changed, Refused };

    /// A new round of `count` plans on the partition: none made, no node written yet.
    void Begin(mcmcLayerRegion& partition, int count);
    /// Works out plan i, the smoothing of segment s (with both chain ends, on the round's
    /// partition) from the partition as it stands. Only reads the partition and s, so plans of
    /// different i may be made at the same time.
    void Prepare(int i, const mcmcContourSegment& s);
    bool Prepared(int i) const
    {
        return m_plans[static_cast<std::size_t>(i)].prepared_round == m_round;
    }
    /// Plan i applied to s, leaving the partition and s as s.Smooth() would leave them now;
    /// Changed or Unchanged as Smooth would return. Refused, changing nothing, when the plan
    /// cannot be shown to be what Smooth does now: s's chain ends are not those it was worked
    /// out from, it read a node an applied plan wrote, it could not be worked out (Smooth
    /// throws), or the pool would run out on it.
    /// With `report`, what the plan applied did, as SmoothReporting reports it.
    Outcome Apply(int i, mcmcContourSegment& s, mcmcSmoothingReport* report = nullptr);
    /// WriteEndLinks on the round's partition, noting the links as written by a plan.
    void WriteEndLinks(const std::vector<mcmcEndLink>& links);
    /// Whether no plan applied in this round wrote the node; a plan writes no node it would
    /// leave as it holds, so a node read before still reads the same. For an end node of the
    /// caller's segment (`end`), writes of the links that every segment ending there writes do
    /// not count: the smoothing never walks through them.
    bool Unwritten(int node, bool end) const
    {
        if (static_cast<unsigned>(node) >= m_written.size()) {
            return true;
        }
        const std::size_t at = static_cast<std::size_t>(node);
        return m_written[at] != m_round && (end || m_end_written[at] != m_round);
    }
    /// Whether plan i is sure to edit the chain, whatever the end nodes' links.
    bool Edits(int i) const
    {
        const Plan& plan = m_plans[static_cast<std::size_t>(i)];
        return plan.prepared_round == m_round && plan.sound && plan.edits;
    }

private:
    /// A node's links and position as the smoothing leaves them, where that is not as the
    /// partition had it when the plan was made; ids are plan ids.
    struct Write {
        std::int32_t id;
        std::int32_t next;
        std::int32_t prev;
        double row;
        double col;
    };
    /// The smoothing compared an end node's link, as the partition has it when the plan is
    /// applied, with `value`.
    struct EndCheck {
        std::int32_t id;
        bool next;
        std::int32_t value;
    };
    /// An end node link the smoothing wrote.
    struct EndWrite {
        std::int32_t id;
        bool next;
        std::int32_t value;
    };
    /// Plan ids are node ids, except that the k-th node the smoothing takes from the pool's
    /// own free list (not one it gave back itself) is capacity + k until applied.
    struct Plan {
        /// The round it was made in: a round's start leaves the plans, which the pool's
        /// threads wrote last, untouched.
        std::uint32_t prepared_round = 0;
        bool sound = false;
        bool edits = false;
        std::int32_t taken = 0;
        /// The segment's ends and chain ends it was worked out from.
        std::int32_t ends[6] = {};
        std::int32_t second_node = -1;
        std::int32_t second_last_node = -1;
        /// The lengths of the lists in `packed`, in the order the apply reads them: the nodes
        /// read but the chain's ends, then those.
        std::int32_t reads = 0;
        std::int32_t end_reads = 0;
        std::int32_t end_checks = 0;
        std::int32_t calls = 0;
        std::int32_t writes = 0;
        std::int32_t end_writes = 0;
        /// The plan's lists in one block, so that the apply reads a few neighbouring lines the
        /// thread that made the plan wrote rather than a block per list: reads and pool calls
        /// a word each, an end check or end write three (id, whether next, value), a write
        /// seven (id, next, prev, then the bytes of row and of column).
        std::vector<std::int32_t> packed;
    };
    /// A plan's lists as its smoothing makes them, on the thread working it out, under the
    /// ids of the chain's copy; packed into the plan under plan ids once it is done.
    struct Lists {
        /// Pool calls in order: a node given back (id >= 0) or taken (~id).
        std::vector<std::int32_t> calls;
        std::vector<EndWrite> end_writes;
        std::vector<EndCheck> end_checks;
        /// Every node of the partition the smoothing read.
        std::vector<std::int32_t> reads;
    };
    /// The pool of the private copy of a chain.
    class PrivateChain;

    mcmcLayerRegion* m_partition = nullptr;
    std::vector<Plan> m_plans;
    /// Per node, the round in which an applied plan wrote it, or wrote it as an end node.
    std::vector<std::uint32_t> m_written;
    std::vector<std::uint32_t> m_end_written;
    std::uint32_t m_round = 0;
    /// Per node, the serial of the last plan applied that read it or took it from the free list.
    std::vector<std::uint32_t> m_read;
    std::uint32_t m_serial = 0;
    /// The pool's ids of the nodes a plan takes from the free list.
    std::vector<std::int32_t> m_taken;
};
