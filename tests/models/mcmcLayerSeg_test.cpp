/*
 * Tests a layer's binary file, its renderings, its energy and its assignment on small partitions
 * built in memory. GreyLayer supplies the usual one, six cells whose models and record sizes are
 * known. The file tests save a layer, load it into another layer or after an edit at a place found
 * by Offsets, and compare whole files byte for byte. The tests that pin colour rendering seed the
 * system generator, render, and compare both the picture and the next draw with a pixel-by-pixel
 * reference or with stored digests, so the number of draws taken counts as part of the result.
 */
#include "cues/mcmcImageFeatures.h"
#include "models/mcmcLayerSeg.h"
#include "models/mcmcModelColorGaussian.h"
#include "models/mcmcModelDelta.h"
#include "models/mcmcModelFactory.h"
#include "models/mcmcModelIntensity.h"
#include "numeric/ElementCast.h"
#include "numeric/zelt_Rand.h"
#include "partition/mcmcModelServices.h"
#include "platform/File.h"
#include "tests/models/ColorModelFixtures.h"
#include "tests/models/ModelFixtures.h"
#include "tests/support/PartitionFixtures.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using tessel::test::MakeLabelMap;
using tessel::test::ScratchFile;
using tessel::testing::BuildGrid;

// Overwrites four bytes in place and does not grow the vector, so at + 4 must lie within it.
void PutI32(std::vector<std::uint8_t>& b, std::size_t at, std::int32_t v)
{
    tessel::StoreI32(b.data() + at, v);
}

// Writes the low byte first whatever the host's byte order. For example 12.5 has the bits
// 0x4029000000000000, so the first six bytes become 0, the seventh 0x29 and the eighth 0x40.
void PutF64(std::vector<std::uint8_t>& b, std::size_t at, double v)
{
    std::uint64_t u = 0;
    std::memcpy(&u, &v, sizeof u);
    for (int i = 0; i < 8; ++i) {
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(u >> (8 * i));
    }
}

std::int32_t GetI32(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return tessel::LoadI32(b.data() + at);
}

/// A grey image of 2 x 3 cells of 6 x 6 pixels, cell k (1..6) of grey 40 k, partitioned into
/// those cells; regions 1 and 4 hold intensity models, 2 a delta model, 3 a colour gaussian,
/// 5 and 6 none. Region 3 lists siblings 1 and 5.
struct GreyLayer {
    GreyLayer()
    {
        // The model services are installed before the first CreateModel below.
        guard = std::make_unique<tessel::ScopedModelServices>(tessel::RegionModelServices());
        tessel::test::SetGrey(features, 12, 18, [](int r, int c) { return 40.0 * Cell(r, c); });
        BuildGrid(*layer.partition, 2, 3, 6, 6);
        layer.SetImage(&features);
        GiveIntensity(1, 40.0, 0.01);
        // The fraction tells the two mean pictures apart: RenderMeans must show 160 for this
        // region, while ReconstructImage must keep 160.7. A variance of 0.01 is a deviation of
        // 0.1, which keeps the drawn greys close to the mean.
        GiveIntensity(4, 160.7, 0.01);
        // The cast is unchecked and relies on the number passed to CreateModel matching the class
        // named here: 10 for delta, 1 for the colour gaussian, 7 for intensity.
        auto* delta = static_cast<mcmcModelDelta*>(CreateModel(10));
        delta->mean = 80;
        SetHistogram(*delta);
        layer.partition->Region(2)->model = delta;
        auto* colour = static_cast<mcmcModelColorGaussian*>(CreateModel(1));
        colour->mean.SetDimension(3, 1);
        colour->mean.data[0] = 50;
        colour->mean.data[1] = 10;
        colour->mean.data[2] = -20;
        colour->covariance.SetDimension(3, 3);
        colour->covariance.SetIdentity();
        // No fit runs here, so the fields that depend on each other are set to agree by hand: the
        // identity is its own inverse and has determinant 1.
        colour->inverse_covariance = colour->covariance;
        colour->determinant = 1;
        SetHistogram(*colour);
        layer.partition->Region(3)->model = colour;
        layer.partition->Region(3)->AddSibling(1);
        layer.partition->Region(3)->AddSibling(5);
        // Both values are exact in binary, so the round-trip test can compare them with EXPECT_EQ.
        layer.partition->SetScale(2.5);
        layer.partition->total_energy = 1234.5;
    }

    // Integer division finds the cell, counted row by row from 1. Pixel (7, 13) gives 1 + 3 x 1 +
    // 2 = 6.
    static int Cell(int r, int c) { return 1 + 3 * (r / 6) + c / 6; }

    // Fills the fields common to the model types. The three float cells add 12 bytes to a model's
    // file record, the energy of 77 returns in the energy test's sum, and 36 is the pixel count of
    // a 6 x 6 cell.
    static void SetHistogram(mcmcRegionModel& m)
    {
        m.cluster_histogram.SetDimension(3, 1);
        m.cluster_histogram.data[0] = 1.5f;
        m.cluster_histogram.data[1] = 2.5f;
        m.cluster_histogram.data[2] = 3.5f;
        m.energy = 77;
        m.num_pixels = 36;
    }

    // Stores the new model without releasing an earlier one, so it is meant for a region that
    // holds none; the tests call it for regions 5 and 6, which the constructor leaves empty.
    void GiveIntensity(int region, double mean, double variance)
    {
        auto* m = static_cast<mcmcModelIntensity*>(CreateModel(7));
        m->mean = mean;
        m->variance = variance;
        SetHistogram(*m);
        layer.partition->Region(region)->model = m;
    }

    // Serialises the layer passed in, which need not be this fixture's own, so a test can compare
    // two layers through their files. The bytes are read before the scratch file's destructor
    // removes it.
    std::vector<std::uint8_t> Bytes(mcmcLayerSeg& l)
    {
        ScratchFile file("layer_bytes");
        l.Save(file.Path());
        return file.Bytes();
    }

    // Members are destroyed in reverse order, so the layer goes first, then the features it points
    // to, and the services guard last. Moving this declaration below the layer would take the
    // services away while models still exist.
    std::unique_ptr<tessel::ScopedModelServices> guard;
    mcmcImageFeatures features;
    mcmcLayerSeg layer;
};

// Recomputes the file's length from the pools and compares it with what Save wrote. The pools are
// written whole, unused slots included, so the node, vertex and segment parts have fixed counts,
// and just the vertex lists, models and region lists vary.
TEST(mcmcLayerSeg, TheFileLengthFollowsThePoolsAndTheModelRecords)
{
    GreyLayer g;
    const std::vector<std::uint8_t> bytes = g.Bytes(g.layer);
    const mcmcLayerRegion& p = *g.layer.partition;
    std::int64_t listed = 0;
    for (int i = 0; i < p.vertex_capacity; ++i) {
        listed += p.vertex_pool[i].segment_count;
    }
    // Model records: a 40-byte head with 4 bytes per histogram cell, then the type's own
    // fields: intensity mean, variance and a spare double; delta its mean; colour gaussian
    // three matrices (two sizes and the cells) and the determinant.
    const int head = 40 + 4 * 3;
    // Indexed by region id, with slot 0 unused in the lookup below. The head is 52 bytes, so
    // region 1 takes 76 and region 2 takes 60. Region 3 takes 52 + 32 + 80 + 80 + 8 = 252: a 3 x 1
    // matrix of doubles is 8 bytes of sizes plus 24, a 3 x 3 one 8 plus 72. A region without a
    // model still writes 4 bytes.
    const int model_bytes[7] = {0, head + 24, head + 8, head + 32 + 80 + 80 + 8, head + 24, 4, 4};
    std::int64_t regions = 0;
    for (int i = 0; i < p.region_capacity; ++i) {
        const mcmcRegion& r = p.region_pool[i];
        const int model = i >= 1 && i <= 6 ? model_bytes[i] : 4;
        // After the model come 81 fixed bytes and 4 for each id in the three lists, so region 3's
        // two siblings add 8.
        regions += model + 81 + 4 * (r.num_holes + r.num_neighbours + r.num_siblings);
    }
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()),
              20000 * 28 + 2000 * 36 + 4 * listed + 2000 * 52 + regions + 100);
    // The last 100 bytes are the trailer, which opens with the row and column counts.
    EXPECT_EQ(GetI32(bytes, bytes.size() - 100), 12);
    EXPECT_EQ(GetI32(bytes, bytes.size() - 96), 18);
}

TEST(mcmcLayerSeg, SaveLoadSaveGivesTheSameBytes)
{
    GreyLayer g;
    ScratchFile file("layer_roundtrip");
    g.layer.Save(file.Path());
    const std::vector<std::uint8_t> first = file.Bytes();

    mcmcLayerSeg back;
    // Load compares the file's size with the image when the layer has one, so the image goes in
    // first and the 12 x 18 file has to pass that comparison.
    back.SetImage(&g.features);
    ASSERT_TRUE(back.Load(file.Path()));
    EXPECT_EQ(g.Bytes(back), first);
    EXPECT_EQ(back.Rows(), 12);
    EXPECT_EQ(back.Cols(), 18);
    EXPECT_EQ(back.partition->Scale(), 2.5);
    EXPECT_EQ(back.partition->TotalEnergy(), 1234.5);
    ASSERT_NE(back.partition->Region(3)->model, nullptr);
    EXPECT_EQ(back.partition->Region(3)->model->type, 1);
    EXPECT_EQ(back.partition->Region(3)->num_siblings, 2);
    EXPECT_EQ(back.partition->Region(5)->model, nullptr);
    // The records point at the partition that now holds them.
    EXPECT_EQ(back.partition->Region(1)->layer, back.partition.get());
    EXPECT_EQ(back.partition->Segment(0)->layer, back.partition.get());
    EXPECT_EQ(back.partition->Vertex(0)->layer, back.partition.get());
}

TEST(mcmcLayerSeg, ABuiltAndEditedPartitionRoundTrips)
{
    tessel::ScopedModelServices guard(tessel::RegionModelServices());
    mcmcImageFeatures features;
    tessel::test::SetGrey(features, 30, 40, [](int r, int c) { return (r * 7 + c * 3) % 256; });
    // Blocks, a ring with an island inside it, and a staircase of two labels.
    const Matrix<int> labels = MakeLabelMap(30, 40, [](int r, int c) {
        if (r >= 10 && r < 20 && c >= 10 && c < 20) {
            return r >= 13 && r < 17 && c >= 13 && c < 17 ? 5 : 4;
        }
        if (c >= 25) {
            return r + c < 45 ? 6 : 7;
        }
        // Pixel (20, 12) takes 1 + 1 x 2 + 1 = 4, the label the ring has too. Ring and lower right
        // block touch between columns 19 and 20 in rows 15 to 19, so they join into one area.
        return 1 + (r / 15) * 2 + (c / 12 > 0 ? 1 : 0);
    });
    mcmcLayerSeg layer;
    layer.SetImage(&features);
    layer.partition->BuildFromLabelMap(labels, 0, -1, nullptr, true, true);
    ASSERT_GT(layer.partition->num_regions, 5);
    layer.partition->MergeRegions(1, 2, false);
    layer.partition->SmoothAllSegments();
    // NextRegion takes no argument: the walk's position is kept in the partition, so the body must
    // not start another walk. An id of -1 ends it.
    for (int id = layer.partition->FirstRegion(); id != -1; id = layer.partition->NextRegion()) {
        auto* m = static_cast<mcmcModelIntensity*>(CreateModel(7));
        // A different mean per region makes the saved bytes differ if two models change places.
        m->mean = id;
        layer.partition->Region(id)->model = m;
    }
    // Asserted before saving, so that a later mismatch points at the file code and not at the
    // edits above.
    ASSERT_TRUE(layer.partition->CheckConsistency());
    ScratchFile file("layer_built");
    layer.Save(file.Path());
    const std::vector<std::uint8_t> first = file.Bytes();
    mcmcLayerSeg back;
    back.SetImage(&features);
    ASSERT_TRUE(back.Load(file.Path()));
    ScratchFile again("layer_built_again");
    back.Save(again.Path());
    EXPECT_EQ(again.Bytes(), first);
}

TEST(mcmcLayerSeg, LoadOfAMissingFileIsFalse)
{
    GreyLayer g;
    EXPECT_FALSE(g.layer.Load("/nonexistent/folder/layer.dat"));
    // The failed load must leave the earlier partition in place, here still 12 rows.
    EXPECT_EQ(g.layer.Rows(), 12);
}

/// Where in a layer file the records of a partition lie.
struct Offsets {
    // Walks the pools in file order, adding up record sizes: nodes, vertices, segments, regions,
    // trailer. Vertices begin at 20000 x 28 = 560000, and a vertex that lists two segments moves
    // the next record on by 36 + 8 = 44 bytes. The offsets hold for bytes saved from this
    // partition in this state; a change to a list or a model moves what follows it.
    explicit Offsets(mcmcLayerRegion& p)
    {
        std::size_t at = 20000 * 28;
        for (int i = 0; i < p.vertex_capacity; ++i) {
            vertex.push_back(at);
            at += 36 + 4 * static_cast<std::size_t>(p.vertex_pool[i].segment_count);
        }
        for (int i = 0; i < p.segment_capacity; ++i) {
            segment.push_back(at);
            at += 52;
        }
        for (int i = 0; i < p.region_capacity; ++i) {
            region.push_back(at);
            const mcmcRegion& r = p.region_pool[i];
            // The model record comes first and varies in length, so the start of the 81 fixed
            // bytes is stored separately. For region 1 it lies 76 bytes after the record's start.
            fixed.push_back(at + ModelBytes(r.model));
            at = fixed.back() + 81 +
                 4 * static_cast<std::size_t>(r.num_holes + r.num_neighbours + r.num_siblings);
        }
        trailer = at;
    }

    // Measures a model by letting it write itself to a scratch file, so the offsets follow the
    // model's own Write. A null model takes the 4 bytes that a region without one occupies.
    static std::size_t ModelBytes(const mcmcRegionModel* m)
    {
        if (m == nullptr) {
            return 4;
        }
        ScratchFile file("layer_model");
        {
            // The inner block ends this File's life before the scratch file is read back, so that
            // its size is that of the finished record.
            tessel::File f;
            f.Open(file.Path(), tessel::File::Mode::Create);
            m->Write(f);
        }
        return file.Bytes().size();
    }

    // Node records have one fixed size, so no table is needed: node 5 starts at byte 140.
    std::size_t Node(int id) const { return static_cast<std::size_t>(id) * 28; }
    /// The region's list field at index k of the 81 fixed bytes' int fields after the model:
    /// area (8), then capacities, next, prev, walk_forward, counts.
    std::size_t RegionNext(int id) const { return fixed[id] + 8 + 12; }
    // Counts 4-byte ids from the end of the 81 fixed bytes; with k = 0 it is the first id that
    // follows them.
    std::size_t RegionNeighbour(int id, int k) const
    {
        return fixed[id] + 81 + 4 * static_cast<std::size_t>(k);
    }

    std::vector<std::size_t> vertex;
    std::vector<std::size_t> segment;
    std::vector<std::size_t> region;
    std::vector<std::size_t> fixed;
    std::size_t trailer = 0;
};

TEST(mcmcLayerSeg, ATruncatedOrCorruptFileLoadsFalseAndLeavesTheLayerUnchanged)
{
    GreyLayer g;
    const std::vector<std::uint8_t> good = g.Bytes(g.layer);
    const Offsets at(*g.layer.partition);
    const mcmcLayerRegion& p = *g.layer.partition;
    // Region 4's first neighbour exists (grid cells border each other).
    ASSERT_GT(p.Region(4)->num_neighbours, 0);
    // A node strictly between the ends of segment 0's chain. Linking it to itself keeps a walk
    // from reaching the last node, and changing its position leaves the segment's end nodes alone;
    // the assertion below confirms that such a node exists.
    const int inner_node = p.Segment(0)->second_node;
    ASSERT_NE(inner_node, p.Segment(0)->last_node);

    using Edit = std::function<void(std::vector<std::uint8_t>&)>;
    // Each edit changes one thing in an otherwise valid file. A node record holds three 4-byte
    // links, the third used by the free list, then row and column as doubles at 12 and 20, which
    // makes 28 bytes. In region 3's model the 52-byte head is followed by the mean, whose row
    // count is at 52; the covariance starts 32 bytes later and has its column count 4 bytes
    // further on, at 88. Rows of -0.5 and 12.5 lie half a pixel outside an image of 12 rows.
    const struct {
        const char* what;
        Edit edit;
    } cases[] = {
        {"short by one byte", [](auto& b) { b.pop_back(); }},
        {"short by the whole trailer", [&](auto& b) { b.resize(at.trailer); }},
        {"empty", [](auto& b) { b.clear(); }},
        {"region count above capacity", [&](auto& b) { PutI32(b, at.trailer + 24, 700); }},
        {"node count above capacity", [&](auto& b) { PutI32(b, at.trailer + 36, 20001); }},
        {"segment count off the list",
         [&](auto& b) { PutI32(b, at.trailer + 32, p.num_segments - 1); }},
        {"cyclic region list",
         [&](auto& b) { PutI32(b, at.RegionNext(p.region_tail), p.region_head); }},
        {"cyclic node free list",
         [&](auto& b) { PutI32(b, at.Node(p.free_node) + 8, p.free_node); }},
        {"cyclic node chain", [&](auto& b) { PutI32(b, at.Node(inner_node), inner_node); }},
        {"free region head outside the pool", [&](auto& b) { PutI32(b, at.trailer + 40, 701); }},
        {"free segment head negative", [&](auto& b) { PutI32(b, at.trailer + 52, -5); }},
        {"vertex head out of range", [&](auto& b) { PutI32(b, at.trailer + 80, 2000); }},
        {"neighbour id out of range", [&](auto& b) { PutI32(b, at.RegionNeighbour(4, 0), 700); }},
        {"segment left out of range", [&](auto& b) { PutI32(b, at.segment[0], 700); }},
        {"segment end vertex out of range", [&](auto& b) { PutI32(b, at.segment[0] + 20, -2); }},
        {"vertex lists a segment out of range",
         [&](auto& b) { PutI32(b, at.vertex[0] + 36, 2000); }},
        {"vertex count above its capacity", [&](auto& b) { PutI32(b, at.vertex[0] + 4, 4); }},
        {"node link out of range", [&](auto& b) { PutI32(b, at.Node(5) + 4, 20000); }},
        {"node row not a number",
         [&](auto& b) { PutF64(b, at.Node(inner_node) + 12, std::nan("")); }},
        {"node column beyond the image",
         [&](auto& b) { PutF64(b, at.Node(inner_node) + 20, 1e300); }},
        {"node row above the image", [&](auto& b) { PutF64(b, at.Node(inner_node) + 12, -0.5); }},
        {"vertex row below the image",
         [&](auto& b) { PutF64(b, at.vertex[p.vertex_head] + 20, 12.5); }},
        {"vertex column infinite",
         [&](auto& b) { PutF64(b, at.vertex[p.vertex_head] + 28, HUGE_VAL); }},
        {"model type 0", [&](auto& b) { PutI32(b, at.region[1], 0); }},
        {"model type 13", [&](auto& b) { PutI32(b, at.region[1], 13); }},
        {"model type not built", [&](auto& b) { PutI32(b, at.region[1], 8); }},
        {"model of another type's record", [&](auto& b) { PutI32(b, at.region[2], 7); }},
        {"histogram not a column", [&](auto& b) { PutI32(b, at.region[1] + 8, 2); }},
        {"colour mean of 2 x 1", [&](auto& b) { PutI32(b, at.region[3] + 52, 2); }},
        {"colour covariance of 3 x 2", [&](auto& b) { PutI32(b, at.region[3] + 52 + 32 + 4, 2); }},
        {"rows unlike the image", [&](auto& b) { PutI32(b, at.trailer, 13); }},
        {"cols unlike the image", [&](auto& b) { PutI32(b, at.trailer + 4, 17); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts again from the valid bytes, so that edits do not add up from case to case.
        std::vector<std::uint8_t> bytes = good;
        c.edit(bytes);
        // Guards the table itself: an edit that happens to write the value already there would
        // test nothing.
        ASSERT_NE(bytes, good);
        ScratchFile file("layer_corrupt");
        file.SetBytes(bytes);
        EXPECT_FALSE(g.layer.Load(file.Path()));
        // Saving the layer again and comparing whole files shows that a refused load left no
        // partial change in the pools, lists, models or trailer.
        EXPECT_EQ(g.Bytes(g.layer), good);
    }
}

TEST(mcmcLayerSeg, AFileOfAnotherSizeLoadsWhenTheLayerHasNoImage)
{
    GreyLayer g;
    // A partition of 1 x 2 cells of 3 x 3 pixels, so 3 rows and 6 columns. Without an image there
    // is no size to compare with and the file is accepted, while the fixture's 12 x 18 image makes
    // the same file fail.
    mcmcLayerSeg small;
    BuildGrid(*small.partition, 1, 2, 3, 3);
    ScratchFile file("layer_small");
    small.Save(file.Path());
    mcmcLayerSeg bare;
    ASSERT_TRUE(bare.Load(file.Path()));
    EXPECT_EQ(bare.Rows(), 3);
    EXPECT_FALSE(g.layer.Load(file.Path()));
    EXPECT_EQ(g.layer.Rows(), 12);
}

TEST(mcmcLayerSeg, RenderColorDrawsEveryModelledPixelAndLeavesTheRestBlack)
{
    GreyLayer g;
    // Stale ids in the work map must not paint the pixels of no region.
    g.layer.partition->DeleteRegion(6);
    std::fill(g.layer.label_map.data, g.layer.label_map.data + 12 * 18, 6);
    ColorRaster<unsigned char> out;
    g.layer.RenderColor(out);
    ASSERT_EQ(out.R.rows, 12);
    ASSERT_EQ(out.R.cols, 18);
    int colour[3];
    const double mean_luv[3] = {50, 10, -20};
    // The picture object serves as the converter here; the result is the centre around which
    // region 3's samples must fall.
    out.LuvToRgbPixel(mean_luv, colour, tessel::kLuvAllChannels);
    for (int r = 0; r < 12; ++r) {
        for (int c = 0; c < 18; ++c) {
            SCOPED_TRACE(testing::Message() << r << ", " << c);
            const int cell = GreyLayer::Cell(r, c);
            // Indexed by cell, with slot 0 unused. The -1 entries belong to cells 2 and 3, which
            // are handled before the table is read. Cell 5 has no model and cell 6 was deleted, so
            // both must be 0.
            const int expected_grey[7] = {0, 40, -1, -1, 160, 0, 0};
            if (cell == 3) {
                // One-sigma offsets around the mean colour, converted through L*u*v*.
                EXPECT_NEAR(out.R[r][c], colour[0], 40);
                continue;
            }
            if (cell == 2) {
                EXPECT_EQ(out.R[r][c], out.G[r][c]);
                continue;
            }
            EXPECT_EQ(out.R[r][c], expected_grey[cell]);
            EXPECT_EQ(out.G[r][c], expected_grey[cell]);
            EXPECT_EQ(out.B[r][c], expected_grey[cell]);
        }
    }
}

TEST(mcmcLayerSeg, RenderColorIntoAnEarlierPictureDrawsWhatAFreshPictureTakes)
{
    // Pixels of a deleted region and of a region without a model must come out 0 in planes
    // that held an earlier picture of the same size, and every other pixel as in new planes.
    GreyLayer g;
    g.layer.partition->DeleteRegion(6);
    g.layer.partition->Region(4)->ClearModel();
    ColorRaster<unsigned char> fresh;
    // Both renders start from the same seed, so their noise is equal and a difference can come
    // only from what the planes held before.
    SeedRandom(2000);
    g.layer.RenderColor(fresh);
    ColorRaster<unsigned char> reused;
    reused.SetSize(12, 18);
    for (Raster<unsigned char>* plane : {&reused.R, &reused.G, &reused.B}) {
        // A nonzero filler, so that a pixel the render skips is seen as 0xAB and not mistaken for
        // black.
        std::fill(plane->data, plane->data + 12 * 18, static_cast<unsigned char>(0xAB));
    }
    SeedRandom(2000);
    g.layer.RenderColor(reused);
    int blank = 0;
    for (int p = 0; p < 12 * 18; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(reused.R.data[p], fresh.R.data[p]);
        EXPECT_EQ(reused.G.data[p], fresh.G.data[p]);
        EXPECT_EQ(reused.B.data[p], fresh.B.data[p]);
        const int cell = GreyLayer::Cell(p / 18, p % 18);
        // Cell 4 lost its model and cell 6 its region. The OR below is 0 only when the three
        // channels are 0.
        if (cell == 4 || cell == 6) {
            ++blank;
            EXPECT_EQ(reused.R.data[p] | reused.G.data[p] | reused.B.data[p], 0);
        }
    }
    EXPECT_GT(blank, 0);
}

TEST(mcmcLayerSeg, RenderColorDrawsOneNumberPerModelledPixel)
{
    GreyLayer g;
    // Only the two intensity models stay: one table draw per pixel, 36 pixels each.
    g.layer.partition->Region(2)->ClearModel();
    g.layer.partition->Region(3)->ClearModel();
    ColorRaster<unsigned char> out;
    // DrawsConsumed runs the render once, takes the next two draws and looks for that pair in the
    // sequence replayed from the same seed; its position is the number used, here 2 x 36. The
    // layer below has no image or models and must use none.
    EXPECT_EQ(tessel::test::DrawsConsumed(2000, [&] { g.layer.RenderColor(out); }), 72);
    mcmcLayerSeg bare;
    EXPECT_EQ(tessel::test::DrawsConsumed(2000, [&] { bare.RenderColor(out); }), 0);
}

namespace {

/// A colour gaussian that counts its preparations and the runs it drew unprepared.
struct SpyGaussian : mcmcModelColorGaussian {
    // Counts and then passes on to the real gaussian, so the spied model still draws as usual.
    void PrepareSampler() override
    {
        ++prepared;
        mcmcModelColorGaussian::PrepareSampler();
    }
    void SynthesizeRun(int row, int first, int last, Matrix<double>& work, double* values,
                       bool* final_values) override
    {
        // Adds 1 when no preparation has been counted yet. Both run methods do this, because the
        // render may draw through either of them.
        unprepared_runs += prepared == 0;
        mcmcModelColorGaussian::SynthesizeRun(row, first, last, work, values, final_values);
    }
    bool SynthesizeLuvRun(int row, int first, int last, double* const luv[3]) override
    {
        unprepared_runs += prepared == 0;
        return mcmcModelColorGaussian::SynthesizeLuvRun(row, first, last, luv);
    }
    int prepared = 0;
    int unprepared_runs = 0;
};

}  // namespace

TEST(mcmcLayerSeg, RenderColorPreparesEveryModelOnceBeforeItsFirstDraw)
{
    // Regions 5 and 6 take spies too; region 6's is then shared with region 5, so one model
    // is prepared once for each region in use that holds it.
    GreyLayer g;
    const auto* colour =
        static_cast<const mcmcModelColorGaussian*>(g.layer.partition->Region(3)->model);
    SpyGaussian* spies[2];
    for (int k = 0; k < 2; ++k) {
        spies[k] = new SpyGaussian;
        // Assigns the gaussian part alone through a base reference, so the spy's own counters stay
        // at 0.
        static_cast<mcmcModelColorGaussian&>(*spies[k]) = *colour;
        spies[k]->mean.data[0] = 30 + 20 * k;
        g.layer.partition->Region(5 + k)->model = spies[k];
    }
    ColorRaster<unsigned char> out;
    g.layer.RenderColor(out);
    EXPECT_EQ(spies[0]->prepared, 1);
    EXPECT_EQ(spies[1]->prepared, 1);
    EXPECT_EQ(spies[0]->unprepared_runs + spies[1]->unprepared_runs, 0);
    // Shared: region 5 now draws from region 6's model.
    g.layer.partition->Region(5)->model = spies[1];
    // Region 5's pointer has just been overwritten, so no region holds this spy any longer and the
    // test must delete it.
    delete spies[0];
    // Starting from 0 again lets the second render count its own preparations and notice a run
    // drawn before them.
    spies[1]->prepared = 0;
    g.layer.RenderColor(out);
    // Preparation goes by region and not by distinct model, so a model held by regions 5 and 6 is
    // prepared twice.
    EXPECT_EQ(spies[1]->prepared, 2);
    EXPECT_EQ(spies[1]->unprepared_runs, 0);
    // Leaves region 6 as the sole holder, so that the shared model is not released twice when the
    // layer is destroyed.
    g.layer.partition->Region(5)->model = nullptr;
}

TEST(mcmcLayerSeg, RenderMeansDrawsTheLowBytesOfTheMeansWhereBothSizesReach)
{
    // The partition stays 12 x 18 while the image is of equal size, smaller, or larger. The output
    // takes the partition's size.
    const struct {
        int image_rows, image_cols;
    } sizes[] = {{12, 18}, {10, 15}, {14, 20}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(testing::Message() << s.image_rows << " x " << s.image_cols);
        GreyLayer g;
        g.GiveIntensity(5, 300.9, 1);
        // Replaces the image after the partition was built, which is how the two sizes come to
        // differ.
        tessel::test::SetGrey(g.features, s.image_rows, s.image_cols, [](int, int) { return 1; });
        g.features.reconstruction.SetDimension(12, 18);
        std::fill(g.features.reconstruction.data, g.features.reconstruction.data + 12 * 18, 7.0);
        ColorRaster<unsigned char> out;
        g.layer.RenderMeans(out);
        ASSERT_EQ(out.R.rows, 12);
        ASSERT_EQ(out.R.cols, 18);
        for (int r = 0; r < 12; ++r) {
            for (int c = 0; c < 18; ++c) {
                // Delta 80; colour gaussian means are L*u*v*: the plane keeps its 7; no model
                // (region 6) keeps 7 too; 300.9 wraps to 44.
                const int by_cell[7] = {0, 40, 80, 7, 160, 44, 7};
                // With the 10 x 15 image, rows 10 and 11 and columns 15 to 17 lie outside it and
                // must be 0. With the 14 x 20 image the whole partition is drawn.
                const bool drawn = r < s.image_rows && c < s.image_cols;
                const int expected = drawn ? by_cell[GreyLayer::Cell(r, c)] : 0;
                ASSERT_EQ(out.R[r][c], expected) << r << ", " << c;
                ASSERT_EQ(out.G[r][c], expected);
                ASSERT_EQ(out.B[r][c], expected);
            }
        }
    }
}

TEST(mcmcLayerSeg, ReconstructImageFillsBothPlanesWithTheMeans)
{
    GreyLayer g;
    g.features.reconstruction.SetDimension(12, 18);
    // The filler marks pixels the call leaves alone: region 3, whose mean is a colour, and regions
    // 5 and 6, which have no model.
    std::fill(g.features.reconstruction.data, g.features.reconstruction.data + 12 * 18, -1.0);
    g.layer.ReconstructImage();
    const double by_cell[7] = {0, 40, 80, -1, 160.7, -1, -1};
    for (int r = 0; r < 12; ++r) {
        for (int c = 0; c < 18; ++c) {
            ASSERT_EQ(g.features.reconstruction[r][c], by_cell[GreyLayer::Cell(r, c)]);
            // The test fills just the first plane with -1, yet expects -1 here too, so the second
            // plane has to receive the finished first plane and not merely the means.
            ASSERT_EQ(g.features.last_reconstruction[r][c], by_cell[GreyLayer::Cell(r, c)]);
        }
    }
    // The work map now holds each pixel's region.
    EXPECT_EQ(g.layer.label_map[11][17], 6);
}

TEST(mcmcLayerSeg, ComputeEnergySumsTheGroupsAndTheRecomputedBoundaryCosts)
{
    GreyLayer g;
    // GiveIntensity sets the energy to 77, which gives regions 1, 4, 5 and 6 the same share of the
    // sum.
    for (int id = 5; id <= 6; ++id) {
        g.GiveIntensity(id, 10, 1);
    }
    g.layer.partition->Region(2)->model->energy = 50;
    g.layer.partition->Region(2)->model->data_energy = 20;
    // Region 3 has two siblings: its model counts a third.
    g.layer.partition->Region(3)->model->energy = 90;
    g.layer.partition->Region(3)->model->data_energy = 30;
    g.layer.ComputeEnergy();
    // Each 6 x 6 cell: 0.4 x 24 + 35.
    const double cost = 0.4 * 24 + 35;
    // The sum is 308 for the four intensity models, 50 for region 2, 30 for region 3 and 6 x 44.6
    // = 267.6 for the boundaries, 655.6 in total. It must replace the 1234.5 set by the fixture.
    // The tolerance is there because 0.4 has no exact binary form.
    EXPECT_NEAR(g.layer.partition->TotalEnergy(), 77 * 4 + 50 + 30 + 6 * cost, 1e-9);
    EXPECT_NEAR(g.layer.partition->Region(4)->boundary_cost, cost, 1e-9);
}

TEST(mcmcLayerSeg, AssignmentCopiesThePartitionMapAndImageButNotTheStep)
{
    GreyLayer g;
    g.layer.iteration = 40;
    g.layer.label_map[0][0] = 99;
    mcmcLayerSeg copy;
    // The copy starts with an iteration of its own, 0, and must keep it when the 40 of the source
    // is assigned.
    copy = g.layer;
    EXPECT_EQ(copy.iteration, 0);
    EXPECT_EQ(copy.features, &g.features);
    EXPECT_EQ(copy.label_map[0][0], 99);
    const std::vector<std::uint8_t> before = g.Bytes(g.layer);
    EXPECT_EQ(copy.partition->num_regions, 6);
    ASSERT_NE(copy.partition->Region(3)->model, nullptr);
    // Different model addresses show that models are duplicated and not shared; a shared one would
    // let either layer's edits reach the other.
    EXPECT_NE(copy.partition->Region(3)->model, g.layer.partition->Region(3)->model);
    EXPECT_EQ(copy.partition->Region(3)->model->type, 1);
    EXPECT_EQ(copy.partition->Region(3)->num_siblings, 2);
    copy.partition->DeleteRegion(2);
    copy.partition->Region(1)->model->energy = -1;
    // The copy has lost a region and had a model's energy changed, and the original must still
    // save the same bytes as before.
    EXPECT_EQ(g.Bytes(g.layer), before);
    EXPECT_FALSE(g.layer.AlwaysFalse());
}

}  // namespace

namespace {

/// The picture RenderColor draws, pixel by pixel through Synthesize and SetPixelLuv: the
/// plain form the layer's runs must reproduce byte for byte and draw for draw.
void RenderPixelByPixel(mcmcLayerSeg& layer, ColorRaster<unsigned char>& out)
{
    const int rows = layer.features->Rows();
    const int cols = layer.features->Cols();
    out.SetSize(rows, cols);
    // Zeroed first, so that pixels no region fills carry id 0 and not leftover memory.
    Matrix<int> map(rows, cols);
    std::fill(map.data, map.data + rows * cols, 0);
    layer.partition->FillLabelMap(map);
    // Returns null for an unknown id, a region not in use and a region without a model alike, so
    // callers need a single null test.
    auto model_of = [&](int id) -> mcmcRegionModel* {
        mcmcRegion* region = layer.partition->Region(id);
        return region != nullptr && region->Valid() ? region->model : nullptr;
    };
    for (int id = layer.partition->FirstRegion(); id != -1; id = layer.partition->NextRegion()) {
        if (mcmcRegionModel* m = model_of(id)) {
            // Preparation is finished before the first pixel, since Synthesize relies on it. A
            // model that two regions share is prepared twice.
            m->PrepareSampler();
        }
    }
    Matrix<double> value(3, 1);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            // Black is written before the model is looked up, so the early continue leaves a
            // finished pixel.
            out.R[r][c] = out.G[r][c] = out.B[r][c] = 0;
            mcmcRegionModel* m = model_of(map[r][c]);
            if (m == nullptr) {
                continue;
            }
            // Pixels are visited row by row, left to right, and the models draw from one shared
            // generator, so this order decides which pixel gets which number. The return value
            // tells whether the three values are final RGB or still L*u*v*.
            const bool final_values = m->Synthesize(value, r, c);
            // The values become int before either branch, so the L*u*v* conversion sees whole
            // numbers as well. Converting the doubles directly could give other bytes.
            const int v[3] = {tessel::ToElement<int>(value.data[0]),
                              tessel::ToElement<int>(value.data[1]),
                              tessel::ToElement<int>(value.data[2])};
            if (final_values) {
                out.R[r][c] = tessel::ToElement<unsigned char>(v[0]);
                out.G[r][c] = tessel::ToElement<unsigned char>(v[1]);
                out.B[r][c] = tessel::ToElement<unsigned char>(v[2]);
            } else {
                out.SetPixelLuv(r, c, v[0], v[1], v[2]);
            }
        }
    }
}

// Joins the planes end to end, R then G then B, so that one comparison or digest covers the whole
// picture. The dimensions are not included.
std::vector<unsigned char> PictureBytes(const ColorRaster<unsigned char>& p)
{
    std::vector<unsigned char> bytes;
    for (const Raster<unsigned char>* plane : {&p.R, &p.G, &p.B}) {
        bytes.insert(bytes.end(), plane->data, plane->data + plane->rows * plane->cols);
    }
    return bytes;
}

}  // namespace

TEST(mcmcLayerSeg, RenderColorDrawsWhatPixelByPixelSynthesisDraws)
{
    // A 4 x 5 grid of 6 x 7 cells on a noisy colour image with a grey plane; the cells take
    // colour gaussians, colour surfaces, intensity, intensity surface and delta models, and
    // one none. Rendered three times each way from the same generator state: the later
    // renders meet colours the first one has already converted.
    auto guard = std::make_unique<tessel::ScopedModelServices>(tessel::RegionModelServices());
    mcmcImageFeatures features;
    const int rows = 24;
    const int cols = 35;
    tessel::test::SetColors(features, rows, cols, [](int r, int c) {
        return tessel::test::Luv{40 + 2 * r + tessel::test::Noise(r, c, 1, 9),
                                 -30 + 3 * c + tessel::test::Noise(r, c, 2, 14),
                                 25 - r - c + tessel::test::Noise(r, c, 3, 20)};
    });
    features.intensity.SetDimension(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            features.intensity.Data(r, c) = 60 + 4 * r + c + tessel::test::Noise(r, c, 4, 25);
        }
    }
    features.gray_plane = features.intensity;
    mcmcLayerSeg layer;
    const std::vector<int> ids = BuildGrid(*layer.partition, 4, 5, 6, 7);
    layer.SetImage(&features);
    Matrix<int> labels(rows, cols);
    std::fill(labels.data, labels.data + rows * cols, 0);
    layer.partition->FillLabelMap(labels);
    // Each row takes count entries of ids starting at first. The counts 7 + 5 + 3 + 2 + 2 use 19
    // of the 20 cells, and ids[19] is left without a model.
    const struct {
        int type;
        int first, count;
    } fits[] = {{1, 0, 7}, {12, 7, 5}, {7, 12, 3}, {11, 15, 2}, {10, 17, 2}};
    // Seeded before the fits, so that numbers a fit may draw are the same from run to run.
    SeedRandom(2000);
    for (const auto& f : fits) {
        mcmcRegionModel* model = CreateModel(f.type);
        ASSERT_NE(model, nullptr) << f.type;
        model->SetImage(&features);
        model->FitToRegions(ids.data() + f.first, f.count, layer.partition.get(), nullptr, &labels,
                            nullptr);
        // The model made here serves one call of FitToRegions and is then deleted, so the regions
        // must be left with models of their own.
        DeleteModel(model);
    }
    layer.partition->Region(ids[19])->ClearModel();

    ColorRaster<unsigned char> expected;
    ColorRaster<unsigned char> got;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const unsigned seed = 2000 + 17 * round;
        SeedRandom(seed);
        RenderPixelByPixel(layer, expected);
        // The draw after a render shows where the generator stands. If it equals the draw after
        // the layer's render, both used the same amount of the sequence, which equal pictures
        // alone would not show.
        const int expected_next = RandomInt();
        SeedRandom(seed);
        layer.RenderColor(got);
        EXPECT_EQ(RandomInt(), expected_next);
        EXPECT_EQ(PictureBytes(got), PictureBytes(expected));
    }
    // The render prepares each region at its first pixel, which holds only while no model
    // draws to prepare.
    for (const int id : ids) {
        if (mcmcRegionModel* m = layer.partition->Region(id)->model) {
            EXPECT_EQ(tessel::test::DrawsConsumed(2000, [&] { m->PrepareSampler(); }), 0)
                << m->type;
        }
    }
    // The picture is not trivially black: every modelled cell drew something.
    const std::vector<unsigned char> bytes = PictureBytes(got);
    // Of the 24 x 35 x 3 = 2520 bytes, the empty cell gives 42 x 3 = 126 zeros. The upper bound is
    // a quarter, 630, which leaves room for channels clamped to 0 but not for a mostly black
    // picture.
    EXPECT_GT(std::count(bytes.begin(), bytes.end(), 0), 0);
    EXPECT_LT(std::count(bytes.begin(), bytes.end(), 0), static_cast<long>(bytes.size() / 4));
}

namespace {

// The byte is mixed in by XOR before the multiplication, which wraps modulo 2^64. The stored
// digests depend on that order and on both constants; an empty input returns the starting value.
std::uint64_t Fnv1a(const std::vector<unsigned char>& bytes)
{
    std::uint64_t h = 14695981039346656037ull;
    for (const unsigned char b : bytes) {
        h = (h ^ b) * 1099511628211ull;
    }
    return h;
}

}  // namespace

TEST(mcmcLayerSeg, RenderColorOfASeededLayerKeepsItsPictures)
{
    // A 6 x 7 grid of 9 x 10 cells, every cell a colour gaussian: the cells' noise runs from
    // none (axes without spread) to wide (long tables, colours clamped out of gamut), their
    // lightness from black (below the conversion's floor) to past white. The pictures and the
    // generator's state after each are pinned: three renders, the last without reseeding.
    auto guard = std::make_unique<tessel::ScopedModelServices>(tessel::RegionModelServices());
    mcmcImageFeatures features;
    const int rows = 54;
    const int cols = 70;
    tessel::test::SetColors(features, rows, cols, [](int r, int c) {
        // Numbers the cells 0 to 41 and derives each one's colour by modular steps, so neighbours
        // differ strongly. Cell 10 gets amplitude 70 % 45 = 25 and the base colour 370 % 110 - 5 =
        // 35, -90 + 530 % 180 = 80, -110 + 290 % 200 = -20. The third channel's amplitude is
        // halved and raised by 1, so it is at least 1.
        const int cell = (r / 9) * 7 + c / 10;
        const int amplitude = (cell * 7) % 45;
        return tessel::test::Luv{(cell * 37) % 110 - 5 + tessel::test::Noise(r, c, 1, amplitude),
                                 -90 + (cell * 53) % 180 + tessel::test::Noise(r, c, 2, amplitude),
                                 -110 + (cell * 29) % 200 +
                                     tessel::test::Noise(r, c, 3, amplitude / 2 + 1)};
    });
    mcmcLayerSeg layer;
    const std::vector<int> ids = BuildGrid(*layer.partition, 6, 7, 9, 10);
    layer.SetImage(&features);
    Matrix<int> labels(rows, cols);
    std::fill(labels.data, labels.data + rows * cols, 0);
    layer.partition->FillLabelMap(labels);
    // The digests depend on the fitted models too, so the generator is seeded before the fit as
    // well as before the renders.
    SeedRandom(2000);
    mcmcRegionModel* model = CreateModel(1);
    ASSERT_NE(model, nullptr);
    model->SetImage(&features);
    model->FitToRegions(ids.data(), static_cast<int>(ids.size()), layer.partition.get(), nullptr,
                        &labels, nullptr);
    DeleteModel(model);

    // The rows depend on their order: the third does not reseed and continues from where the
    // second left the generator. Its seed of 0 serves just as a trace label.
    const struct {
        bool reseed;
        unsigned seed;
        std::uint64_t digest;
        int next;
    } renders[] = {
        {true, 2000, 292757018653794916ull, 19755},
        {true, 77, 10368421578691982139ull, 23615},
        {false, 0, 16642906355209951897ull, 20855},
    };
    ColorRaster<unsigned char> got;
    for (const auto& r : renders) {
        SCOPED_TRACE(r.seed);
        if (r.reseed) {
            SeedRandom(r.seed);
        }
        layer.RenderColor(got);
        EXPECT_EQ(Fnv1a(PictureBytes(got)), r.digest);
        // This draw is itself part of the sequence. Removing it, or adding another, would shift
        // the numbers the third render receives and change its digest.
        EXPECT_EQ(RandomInt(), r.next);
    }
}

namespace {

/// A colour gaussian whose pixels are final in a pattern along each row (stretches of one,
/// two and three of either kind), drawn a pixel at a time: runs that mix final pixels with
/// L*u*v* ones, which no model of the system draws but the render must take as they come.
struct PatchyGaussian : mcmcModelColorGaussian {
    // Even rows mark three of seven columns as final, odd rows two, and the pattern shifts by
    // three from row to row. In row 0 columns 0 to 2 are final and 3 to 6 are not; in row 1
    // columns 4 and 5 are. Region borders cut some stretches shorter.
    static bool FinalAt(int row, int col) { return (3 * row + col) % 7 < 3 - row % 2; }
    bool Synthesize(Matrix<double>& out, int row, int col) override
    {
        // The gaussian draws for both kinds of pixel, so the pattern changes how the values are
        // read and not how many numbers are used.
        mcmcModelColorGaussian::Synthesize(out, row, col);
        return FinalAt(row, col);
    }
    void SynthesizeRun(int row, int first, int last, Matrix<double>& work, double* values,
                       bool* final_values) override
    {
        // Goes past the gaussian's own run method to the base class, so that the flags come from
        // Synthesize above for each pixel.
        mcmcRegionModel::SynthesizeRun(row, first, last, work, values, final_values);
    }
    // Declines without drawing, so the render has to take the run through SynthesizeRun with the
    // generator untouched.
    bool SynthesizeLuvRun(int, int, int, double* const[3]) override { return false; }
};

}  // namespace

TEST(mcmcLayerSeg, RenderColorTakesRunsMixingFinalAndLuvPixelsAsPixelByPixelSynthesis)
{
    // Regions 3, 5 and 6 take patterned gaussians of different means; 5 and 6 adjoin, so
    // their L*u*v* stretches meet across the regions' border, and 2's delta pixels meet 3's.
    GreyLayer g;
    mcmcModelColorGaussian colour;
    // Copied by value before ClearModel below releases the original.
    colour = static_cast<const mcmcModelColorGaussian&>(*g.layer.partition->Region(3)->model);
    g.layer.partition->Region(3)->ClearModel();
    for (const int region : {3, 5, 6}) {
        auto* m = new PatchyGaussian;
        static_cast<mcmcModelColorGaussian&>(*m) = colour;
        // Regions 3, 5 and 6 get first components of 50, 70 and 80; the second ones are 60, 0 and
        // 60. A run given to the wrong region would therefore show in the picture.
        m->mean.data[0] = 20 + 10 * region;
        m->mean.data[1] = 60 - 30 * (region % 3);
        g.layer.partition->Region(region)->model = m;
    }
    ColorRaster<unsigned char> expected;
    ColorRaster<unsigned char> got;
    // Several seeds vary the noise, while the pattern of final pixels depends on the position
    // alone and stays the same.
    for (const unsigned seed : {2000u, 31u, 4711u}) {
        SCOPED_TRACE(seed);
        SeedRandom(seed);
        RenderPixelByPixel(g.layer, expected);
        const int expected_next = RandomInt();
        SeedRandom(seed);
        g.layer.RenderColor(got);
        EXPECT_EQ(RandomInt(), expected_next);
        EXPECT_EQ(PictureBytes(got), PictureBytes(expected));
    }
}
