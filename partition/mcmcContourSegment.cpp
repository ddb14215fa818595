#include "partition/mcmcContourSegment.h"

#include "numeric/PlaneGeometry.h"
#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcLayerRegion.h"
#include "platform/File.h"

#include <utility>

namespace {

// Forward walk through the segment's own cursor. The queries leave the cursor where their
// walk ended, as a walk of the caller's would (the cursor is stored with the record).
class ForwardWalk {
public:
    ForwardWalk(mcmcContourSegment& s, bool closing)
        : m_s(s)
        , m_closing(closing)
    {}
    ForwardWalk(const ForwardWalk&) = delete;
    ForwardWalk& operator=(const ForwardWalk&) = delete;

    int First()
    {
        m_steps = 0;
        return m_s.FirstNode();
    }
    /// A chain that never ends (a cycle in corrupt links) is an inconsistency, not a hang.
    int Next()
    {
        if (++m_steps > mcmcLayerRegion::kNodeCapacity + 1) {
            throw XPT_OutOfBound("Out of nodes");
        }
        return m_closing ? m_s.NextNodeLoop() : m_s.NextNode();
    }

private:
    mcmcContourSegment& m_s;
    bool m_closing;
    int m_steps = 0;
};

}  // namespace

mcmcContourSegment& mcmcContourSegment::operator=(const mcmcContourSegment& other)
{
    left = other.left;
    right = other.right;
    start = other.start;
    end = other.end;
    first_node = other.first_node;
    last_node = other.last_node;
    second_node = other.second_node;
    second_last_node = other.second_last_node;
    reserved = other.reserved;
    node_cursor = other.node_cursor;
    return *this;
}

bool mcmcContourSegment::Write(tessel::File& f) const
{
    const std::int32_t fields[13] = {left,     start,       first_node,       second_node, right,
                                     end,      last_node,   second_last_node, next,        prev,
                                     reserved, node_cursor, enclosing_region};
    for (std::int32_t v : fields) {
        if (!f.WriteI32(v)) {
            return false;
        }
    }
    return true;
}

bool mcmcContourSegment::Read(tessel::File& f)
{
    std::int32_t* fields[13] = {&left,     &start,       &first_node,       &second_node, &right,
                                &end,      &last_node,   &second_last_node, &next,        &prev,
                                &reserved, &node_cursor, &enclosing_region};
    for (std::int32_t* v : fields) {
        if (!f.ReadI32(*v)) {
            return false;
        }
    }
    return true;
}

int mcmcContourSegment::Size()
{
    double sum = 0;
    ForwardWalk walk(*this, false);
    for (int n = walk.First(); n != -1; n = walk.Next()) {
        const mcmcNode* node = layer != nullptr ? layer->Node(n) : nullptr;
        sum += node != nullptr ? node->Size() : 0.75;
    }
    return static_cast<int>(sum) + 9;
}

void mcmcContourSegment::Reset()
{
    left = right = start = end = -1;
    first_node = last_node = second_node = second_last_node = -1;
    enclosing_region = -1;
}

void mcmcContourSegment::Ends(int& start_vertex, int& end_vertex) const
{
    start_vertex = start;
    end_vertex = end;
}

int mcmcContourSegment::OtherEnd(int vertex) const
{
    if (vertex == start) {
        return end;
    }
    if (vertex == end) {
        return start;
    }
    return -1;
}

bool mcmcContourSegment::SeparatesRegions(int a, int b) const
{
    return (left == a && right == b) || (left == b && right == a);
}

bool mcmcContourSegment::ReplaceRegion(int old_region, int new_region)
{
    if (left == old_region) {
        left = new_region;
        return true;
    }
    if (right == old_region) {
        right = new_region;
        return true;
    }
    return false;
}

int mcmcContourSegment::OtherRegion(int region) const
{
    if (region == left) {
        return right;
    }
    if (region == right) {
        return left;
    }
    throw XPT_OutOfBound("Out of nodes");
}

void mcmcContourSegment::Reverse()
{
    // The forward walk of NextNode stepped here in place, each node's links swapped once the
    // step off it is taken (the step reads them); the cursor is left alone, as the walk is an
    // internal one. Boundary walks turn a shared segment over at every visit. The chain ends
    // are held in locals, as the link writes could otherwise be taken to change them.
    if (first_node != -1 && layer != nullptr) {
        mcmcNode* const pool = layer->node_pool.get();
        const unsigned capacity = static_cast<unsigned>(layer->node_capacity);
        const int first = first_node;
        const int second = second_node;
        const int second_last = second_last_node;
        const int last = last_node;
        const bool one_node = first == last && second == second_last && second == first;
        const bool loop = first == last;
        int at = first;
        int steps = 0;
        while (at != -1) {
            if (++steps > mcmcLayerRegion::kNodeCapacity + 1) {
                throw XPT_OutOfBound("Out of nodes");
            }
            mcmcNode* node = static_cast<unsigned>(at) < capacity ? pool + at : nullptr;
            int ahead = -1;
            if (one_node || at < 0) {
                ahead = -1;
            } else if (at == first) {
                ahead = second;
            } else if (at == second_last) {
                ahead = loop ? -1 : last;
            } else if (at == last || node == nullptr) {
                ahead = -1;
            } else {
                ahead = node->next == second ? node->prev : node->next;
            }
            if (node != nullptr) {
                std::swap(node->next, node->prev);
            }
            at = ahead;
        }
    }
    std::swap(left, right);
    std::swap(start, end);
    std::swap(first_node, last_node);
    std::swap(second_node, second_last_node);
}

int mcmcContourSegment::FirstNode()
{
    node_cursor = first_node;
    return node_cursor;
}

int mcmcContourSegment::NextNode()
{
    return StepNode(first_node, second_node, second_last_node, last_node, false);
}

int mcmcContourSegment::StepNode(int start, int start_second, int end_second, int end,
                                 bool backward)
{
    const bool one_node =
        first_node == last_node && second_node == second_last_node && second_node == first_node;
    if (one_node || node_cursor < 0) {
        return -1;
    }
    const bool loop = first_node == last_node;
    if (node_cursor == start) {
        node_cursor = start_second;
        return node_cursor;
    }
    if (node_cursor == end_second) {
        if (loop) {
            return -1;
        }
        node_cursor = end;
        return node_cursor;
    }
    if (node_cursor == end) {
        node_cursor = -1;
        return -1;
    }
    const mcmcNode* node = layer != nullptr ? layer->Node(node_cursor) : nullptr;
    if (node == nullptr) {
        node_cursor = -1;
        return -1;
    }
    const int ahead = backward ? node->prev : node->next;
    const int behind = backward ? node->next : node->prev;
    node_cursor = ahead == start_second ? behind : ahead;
    return node_cursor;
}

int mcmcContourSegment::NextNodeLoop()
{
    if (start != end) {
        return NextNode();
    }
    if (node_cursor == kClosingMark) {
        node_cursor = -1;
        return -1;
    }
    if (node_cursor >= 0 && node_cursor == second_last_node && node_cursor != first_node) {
        node_cursor = kClosingMark;
        return last_node;
    }
    return NextNode();
}

int mcmcContourSegment::LastNode()
{
    node_cursor = last_node;
    return node_cursor;
}

int mcmcContourSegment::PrevNode()
{
    return StepNode(last_node, second_last_node, second_node, first_node, true);
}

int mcmcContourSegment::NodeCount()
{
    if (first_node == -1) {
        return 0;
    }
    int count = 0;
    ForwardWalk walk(*this, false);
    for (int n = walk.First(); n != -1; n = walk.Next()) {
        ++count;
    }
    return count;
}

bool mcmcContourSegment::HasNodeAt(double at_col, double at_row)
{
    ForwardWalk walk(*this, false);
    for (int n = walk.First(); n != -1; n = walk.Next()) {
        const mcmcNode* node = layer != nullptr ? layer->Node(n) : nullptr;
        if (node != nullptr && node->col == at_col && node->row == at_row) {
            return true;
        }
    }
    return false;
}

double mcmcContourSegment::Length()
{
    // The forward walk of NextNode, stepped here with the chain ends, the cursor and the pool
    // in locals (the distance is an outside call, after which members would be read again):
    // every count of the boundary costs measures every segment. The steps, their order and
    // the cursor left behind are NextNode's.
    node_cursor = first_node;
    if (first_node == -1 || layer == nullptr) {
        return 0;
    }
    const mcmcNode* const pool = layer->node_pool.get();
    const unsigned capacity = static_cast<unsigned>(layer->node_capacity);
    const int first = first_node;
    const int second = second_node;
    const int second_last = second_last_node;
    const int last = last_node;
    if (static_cast<unsigned>(first) >= capacity) {
        return 0;
    }
    const mcmcNode* node = pool + first;
    const bool one_node = first == last && second == second_last && second == first;
    const bool loop = first == last;
    double length = 0;
    int at = first;
    int steps = 0;
    for (;;) {
        if (++steps > mcmcLayerRegion::kNodeCapacity + 1) {
            node_cursor = at;
            throw XPT_OutOfBound("Out of nodes");
        }
        int ahead = -1;
        if (one_node) {
            break;
        }
        if (at == first) {
            ahead = second;
        } else if (at == second_last) {
            if (loop) {
                break;
            }
            ahead = last;
        } else if (at == last) {
            at = -1;
            break;
        } else {
            ahead = node->next == second ? node->prev : node->next;
        }
        if (ahead == -1) {
            at = -1;
            break;
        }
        if (static_cast<unsigned>(ahead) >= capacity) {
            node_cursor = ahead;
            return length;
        }
        const mcmcNode* following = pool + ahead;
        length += Distance(node->row, node->col, following->row, following->col);
        node = following;
        at = ahead;
    }
    node_cursor = at;
    // A loop's span from its last inner node back to the vertex counts too, or a one-pixel
    // island would measure 3 instead of 4; added after the walk, which ends as a forward
    // walk does.
    const mcmcNode* vertex = pool + first;
    if (IsClosed() && node != vertex) {
        length += Distance(node->row, node->col, vertex->row, vertex->col);
    }
    return length;
}
