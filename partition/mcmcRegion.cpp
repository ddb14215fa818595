/*
 * Keeps a region's links to other regions as three growable id lists, for holes, neighbours and
 * siblings, and copies, walks and serialises them along with the region's model. The list rules
 * sit in IdList, a temporary view over one list's vector, count and capacity. A First call starts
 * a walk and Next calls continue it through a cursor stored in the region; removing a hole or
 * sibling uses that same cursor. Replacing a neighbour also reaches through the layer to add the
 * link on the new region's side. Read expects exactly the field order that Write produces.
 */
#include "partition/mcmcRegion.h"

#include "partition/mcmcLayerRegion.h"
#include "partition/mcmcModelServices.h"
#include "platform/File.h"

#include <algorithm>

namespace {

constexpr int kFreshCapacity = 3;

// The three id lists share their rules: an array of `capacity` entries of which `count` are in
// use, doubled when full.
struct IdList {
    // References to the region's own fields, so even a temporary IdList changes the region itself;
    // it must not outlive that region.
    std::vector<std::int32_t>& ids;
    std::int32_t& count;
    std::int32_t& capacity;

    void Reset()
    {
        ids.assign(kFreshCapacity, -1);
        capacity = kFreshCapacity;
        count = 0;
    }
    // Only ever grows, and keeps the vector's size equal to capacity; count and the ids in use
    // stay as they are.
    void Reserve(int n)
    {
        if (n > capacity) {
            ids.resize(static_cast<std::size_t>(n), -1);
            capacity = n;
        }
    }
    bool Contains(int v) const
    {
        return std::find(ids.begin(), ids.begin() + count, v) != ids.begin() + count;
    }
    void Append(int v)
    {
        if (count >= capacity) {
            // Capacity goes 3, 6, 12 and so on; the lower bound matters at capacity 0, where
            // doubling alone would add no room.
            Reserve(std::max(2 * capacity, kFreshCapacity));
        }
        ids[static_cast<std::size_t>(count++)] = v;
    }
    void RemoveAt(int i)
    {
        // Closes the gap and keeps the order, leaving a stale id behind the count: removing index
        // 0 from 4, 7, 9 leaves 7, 9, 9 with count 2.
        std::copy(ids.begin() + i + 1, ids.begin() + count, ids.begin() + i);
        --count;
    }
};

int CursorFirst(const IdList& l, std::int32_t& cursor)
{
    // Set even for an empty list, where -1 is returned; ids are non-negative when added, so -1 can
    // mark the end.
    cursor = 0;
    return l.count > 0 ? l.ids[0] : -1;
}

int CursorNext(const IdList& l, std::int32_t& cursor)
{
    ++cursor;
    // The lower bound matters because Read takes cursors from the file without a range test. From
    // a cursor of -1 the first step lands on index 0.
    return cursor >= 0 && cursor < l.count ? l.ids[static_cast<std::size_t>(cursor)] : -1;
}

}  // namespace

mcmcRegion::mcmcRegion()
{
    IdList{holes, num_holes, holes_capacity}.Reset();
    IdList{neighbours, num_neighbours, neighbours_capacity}.Reset();
    IdList{siblings, num_siblings, siblings_capacity}.Reset();
}

mcmcRegion& mcmcRegion::operator=(const mcmcRegion& other)
{
    if (this == &other) {
        return *this;
    }
    AssignAllButModel(other);
    // A source without a model leaves none here either: a restored backup must not keep a
    // model the backed-up region did not have.
    if (other.model == nullptr) {
        ClearModel();
    } else {
        CopyModel(other);
    }
    return *this;
}

// Leaves id, layer, next and prev alone, so the target keeps its own identity and its place among
// the regions while taking over the source's lists and walk state.
void mcmcRegion::AssignAllButModel(const mcmcRegion& other)
{
    if (this == &other) {
        return;
    }
    // Each list exactly as it stands, unused entries included: re-adding the source's ids
    // would skip repeats and its own id and leave stale entries under the copied count.
    holes = other.holes;
    neighbours = other.neighbours;
    siblings = other.siblings;
    num_holes = other.num_holes;
    num_neighbours = other.num_neighbours;
    num_siblings = other.num_siblings;
    holes_capacity = other.holes_capacity;
    neighbours_capacity = other.neighbours_capacity;
    siblings_capacity = other.siblings_capacity;
    start_segment = other.start_segment;
    neighbours_cursor = other.neighbours_cursor;
    holes_cursor = other.holes_cursor;
    siblings_cursor = other.siblings_cursor;
    walk_vertex = other.walk_vertex;
    walk_node = other.walk_node;
    walk_first_node = other.walk_first_node;
    walk_segment = other.walk_segment;
    walk_forward = other.walk_forward;
    node_walk_segment = other.node_walk_segment;
    walk_steps = other.walk_steps;
    orientation = other.orientation;
    reserved = other.reserved;
}

void mcmcRegion::ClearModel()
{
    mcmcRegionModelHolder::ClearModel();
}

double mcmcRegion::Energy() const
{
    return mcmcRegionModelHolder::Energy();
}

int mcmcRegion::Size() const
{
    // Counts ids in use, not capacity: two holes and one neighbour without a model give 4 * 3 + 21
    // = 33.
    int size = 4 * (num_holes + num_neighbours + num_siblings) + 21;
    mcmcModelServices* services = tessel::ModelServices();
    if (model != nullptr && services != nullptr) {
        size += services->Size(model);
    }
    return size;
}

void mcmcRegion::ReserveHoles(int n)
{
    IdList{holes, num_holes, holes_capacity}.Reserve(n);
}

void mcmcRegion::ReserveNeighbours(int n)
{
    IdList{neighbours, num_neighbours, neighbours_capacity}.Reserve(n);
}

void mcmcRegion::ReserveSiblings(int n)
{
    IdList{siblings, num_siblings, siblings_capacity}.Reserve(n);
}

int mcmcRegion::FirstHole()
{
    return CursorFirst(IdList{holes, num_holes, holes_capacity}, holes_cursor);
}

int mcmcRegion::NextHole()
{
    return CursorNext(IdList{holes, num_holes, holes_capacity}, holes_cursor);
}

int mcmcRegion::FirstNeighbour()
{
    return CursorFirst(IdList{neighbours, num_neighbours, neighbours_capacity}, neighbours_cursor);
}

int mcmcRegion::NextNeighbour()
{
    return CursorNext(IdList{neighbours, num_neighbours, neighbours_capacity}, neighbours_cursor);
}

int mcmcRegion::FirstSibling()
{
    return CursorFirst(IdList{siblings, num_siblings, siblings_capacity}, siblings_cursor);
}

int mcmcRegion::NextSibling()
{
    return CursorNext(IdList{siblings, num_siblings, siblings_capacity}, siblings_cursor);
}

bool mcmcRegion::IsHole(int region) const
{
    // The search is written out because IdList binds non-const references, which a const method
    // cannot supply. Only the first num_holes entries count; those beyond may be -1 or stale.
    return region != id &&
           std::find(holes.begin(), holes.begin() + num_holes, region) != holes.begin() + num_holes;
}

bool mcmcRegion::IsNeighbour(int region) const
{
    return std::find(neighbours.begin(), neighbours.begin() + num_neighbours, region) !=
           neighbours.begin() + num_neighbours;
}

bool mcmcRegion::IsSibling(int region) const
{
    return std::find(siblings.begin(), siblings.begin() + num_siblings, region) !=
           siblings.begin() + num_siblings;
}

void mcmcRegion::AddHole(int region)
{
    IdList l{holes, num_holes, holes_capacity};
    if (region < 0 || region == id || l.Contains(region)) {
        return;
    }
    l.Append(region);
}

void mcmcRegion::AddSibling(int region)
{
    IdList l{siblings, num_siblings, siblings_capacity};
    // The negative test also drops the -1 that CopyModelAndSiblings passes for a sibling without a
    // mapped id.
    if (region < 0 || region == id || region >= mcmcLayerRegion::kRegionCapacity ||
        l.Contains(region)) {
        return;
    }
    l.Append(region);
}

bool mcmcRegion::AddNeighbour(int region)
{
    IdList l{neighbours, num_neighbours, neighbours_capacity};
    if (region < 0 || region >= mcmcLayerRegion::kRegionCapacity || region == id) {
        return false;
    }
    // A full list grows before the repeat test, so a repeated add can still double the
    // capacity the layer file records.
    if (num_neighbours >= neighbours_capacity) {
        l.Reserve(std::max(2 * neighbours_capacity, kFreshCapacity));
    }
    // With 3 of 3 entries in use, a repeated id ends here with false but capacity already 6. A new
    // id finds room, so Append does not grow the list again.
    if (l.Contains(region)) {
        return false;
    }
    l.Append(region);
    return true;
}

bool mcmcRegion::RemoveHole(int region)
{
    IdList l{holes, num_holes, holes_capacity};
    // Walks with the region's own cursor, which on a match is the index to remove. This disturbs
    // any hole walk in progress, and the cursor then stands on the id that moved into the gap, so
    // a caller should start again with FirstHole.
    for (int h = FirstHole(); h != -1; h = NextHole()) {
        if (h == region) {
            l.RemoveAt(holes_cursor);
            return true;
        }
    }
    return false;
}

bool mcmcRegion::RemoveSibling(int region)
{
    IdList l{siblings, num_siblings, siblings_capacity};
    for (int s = FirstSibling(); s != -1; s = NextSibling()) {
        if (s == region) {
            l.RemoveAt(siblings_cursor);
            return true;
        }
    }
    return false;
}

bool mcmcRegion::ReplaceNeighbour(int old_region, int new_region)
{
    // Neighbourhood is kept on both sides, so the new region gets this id as well; AddNeighbour
    // ignores it if already listed or if the new region is this one.
    if (mcmcRegion* other = layer != nullptr ? layer->Region(new_region) : nullptr) {
        other->AddNeighbour(id);
    }
    IdList l{neighbours, num_neighbours, neighbours_capacity};
    for (int i = 0; i < num_neighbours; ++i) {
        if (neighbours[static_cast<std::size_t>(i)] != old_region) {
            continue;
        }
        // Overwriting here would list an id twice or make the region its own neighbour, so the old
        // entry is dropped instead. In 4, 7, 9, replacing 4 by 9 leaves 7, 9, while replacing 4 by
        // 2 gives 2, 7, 9.
        if (new_region < 0 || new_region == id || l.Contains(new_region)) {
            l.RemoveAt(i);
        } else {
            neighbours[static_cast<std::size_t>(i)] = new_region;
        }
        return true;
    }
    return false;
}

void mcmcRegion::RedirectNeighbours(int survivor)
{
    if (layer == nullptr) {
        return;
    }
    // A copy of the list: redirecting may make this region a neighbour of others' lists,
    // never change its own, but the walk must not depend on that.
    const std::vector<std::int32_t> listed(neighbours.begin(), neighbours.begin() + num_neighbours);
    // If region 5 lists 2 and 8 and the survivor is 8, region 2 swaps 5 for 8 and region 8 gains
    // 2; region 8 then drops 5, since it cannot list itself.
    for (int n : listed) {
        if (mcmcRegion* r = layer->Region(n)) {
            r->ReplaceNeighbour(id, survivor);
        }
    }
}

Matrix<int> mcmcRegion::GroupIds() const
{
    // A single column with the region's own id first: region 2 with siblings 4 and 7 gives 2, 4,
    // 7.
    Matrix<int> ids(num_siblings + 1, 1);
    ids[0][0] = id;
    for (int i = 0; i < num_siblings; ++i) {
        ids[i + 1][0] = siblings[static_cast<std::size_t>(i)];
    }
    return ids;
}

void mcmcRegion::CopyModelAndSiblings(const mcmcRegion& source, const Matrix<int>* id_map)
{
    // Empties the list by count alone, before the source is read, so source must be a different
    // region or its siblings would be lost.
    num_siblings = 0;
    CopyModel(source);
    for (int i = 0; i < source.num_siblings; ++i) {
        int s = source.siblings[static_cast<std::size_t>(i)];
        if (id_map != nullptr) {
            // The map is read as a flat array indexed by old id. With entries 0, 3, -1, sibling 1
            // becomes 3, while 2 maps to -1 and 5 lies outside, so both are dropped.
            s = s >= 0 && s < id_map->rows * id_map->cols ? id_map->data[s] : -1;
        }
        AddSibling(s);
    }
}

// Leaves next and prev untouched, so clearing does not unlink the region. With their cursors at
// -1, a Next call on holes or neighbours would begin at index 0.
void mcmcRegion::Clear()
{
    ClearModel();
    ReleaseCache();
    IdList{holes, num_holes, holes_capacity}.Reset();
    IdList{neighbours, num_neighbours, neighbours_capacity}.Reset();
    IdList{siblings, num_siblings, siblings_capacity}.Reset();
    walk_vertex = -1;
    neighbours_cursor = -1;
    holes_cursor = -1;
    start_segment = -1;
    reserved = 0;
    area = 0;
    boundary_cost = 0;
    node_walk_segment = -1;
    walk_steps = 0;
}

bool mcmcRegion::Write(tessel::File& f) const
{
    if (!mcmcRegionModelHolder::Write(f) || !f.WriteF64(area)) {
        return false;
    }
    // After the holder's part come 8 bytes of area, nine i32 values, one orientation byte and nine
    // more i32 values, 81 bytes in all, then 4 per id. Any change of order here needs the same
    // change in Read.
    const std::int32_t fields[] = {
        holes_capacity, neighbours_capacity, siblings_capacity, next,        prev,
        walk_forward,   num_holes,           num_neighbours,    num_siblings};
    for (std::int32_t v : fields) {
        if (!f.WriteI32(v)) {
            return false;
        }
    }
    if (!f.WriteU8(orientation)) {
        return false;
    }
    const std::int32_t more[] = {start_segment, walk_node,   walk_first_node,
                                 walk_segment,  reserved,    neighbours_cursor,
                                 holes_cursor,  walk_vertex, siblings_cursor};
    for (std::int32_t v : more) {
        if (!f.WriteI32(v)) {
            return false;
        }
    }
    for (const auto* list : {&holes, &neighbours, &siblings}) {
        const int count =
            list == &holes ? num_holes : (list == &neighbours ? num_neighbours : num_siblings);
        // Unused entries are not stored; their number survives only through the capacities written
        // above.
        for (int i = 0; i < count; ++i) {
            if (!f.WriteI32((*list)[static_cast<std::size_t>(i)])) {
                return false;
            }
        }
    }
    return true;
}

bool mcmcRegion::Read(tessel::File& f)
{
    // Brings the lists back to capacity 3 first, since Reserve never shrinks and an earlier larger
    // capacity would otherwise remain.
    Clear();
    if (!mcmcRegionModelHolder::Read(f) || !f.ReadF64(area)) {
        return false;
    }
    std::int32_t capacities[3] = {0, 0, 0};
    for (std::int32_t& c : capacities) {
        // Checked before any list is resized, so a damaged record cannot ask for a negative or
        // huge allocation.
        if (!f.ReadI32(c) || c < 0 || c > kMaxListCapacity) {
            return false;
        }
    }
    ReserveHoles(capacities[0]);
    ReserveNeighbours(capacities[1]);
    ReserveSiblings(capacities[2]);
    std::int32_t counts[3] = {0, 0, 0};
    if (!(f.ReadI32(next) && f.ReadI32(prev) && f.ReadI32(walk_forward) && f.ReadI32(counts[0]) &&
          f.ReadI32(counts[1]) && f.ReadI32(counts[2]) && f.ReadU8(orientation))) {
        return false;
    }
    // Compared with the capacities now in force, which are at least 3 even if the record says 0;
    // this keeps the indexing below inside the vectors.
    if (counts[0] < 0 || counts[0] > holes_capacity || counts[1] < 0 ||
        counts[1] > neighbours_capacity || counts[2] < 0 || counts[2] > siblings_capacity) {
        return false;
    }
    std::int32_t* more[] = {&start_segment, &walk_node,   &walk_first_node,
                            &walk_segment,  &reserved,    &neighbours_cursor,
                            &holes_cursor,  &walk_vertex, &siblings_cursor};
    for (std::int32_t* v : more) {
        if (!f.ReadI32(*v)) {
            return false;
        }
    }
    std::vector<std::int32_t>* lists[3] = {&holes, &neighbours, &siblings};
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < counts[k]; ++i) {
            if (!f.ReadI32((*lists[k])[static_cast<std::size_t>(i)])) {
                return false;
            }
        }
    }
    // Set only once every id has arrived: a read that fails earlier returns with all three lists
    // still counted as empty, though other fields may already hold new values.
    num_holes = counts[0];
    num_neighbours = counts[1];
    num_siblings = counts[2];
    return true;
}
