// libFuzzer target for the layer-file reader. A valid file of a small partition with models is
// the base; the input edits it (a length to cut it to, then 8-byte records: a 4-byte offset and
// a 4-byte value written there), or, from a first byte of 0xFF, is itself the whole file. Any
// result must load false with the layer unchanged, or load a partition that can be saved,
// filled and rendered.
#include "cues/mcmcImageFeatures.h"
#include "models/mcmcLayerSeg.h"
#include "models/mcmcModelColorGaussian.h"
#include "models/mcmcModelDelta.h"
#include "models/mcmcModelFactory.h"
#include "models/mcmcModelIntensity.h"
#include "partition/mcmcModelServices.h"
#include "platform/File.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Both sides must match the grid BuildGrid lays out: 3 cells of 4 rows make 12, and 4 cells of 4
// columns make 16.
constexpr int kRows = 12;
constexpr int kCols = 16;

// The process id in the name keeps fuzzer processes running side by side from overwriting each
// other's files.
std::string ScratchPath(const char* what)
{
    return std::string("/tmp/tessel_layer_fuzz_") + std::to_string(::getpid()) + what;
}

/// A 3 x 4 grid of 4 x 4 cells, each side a segment with a node at every pixel corner.
void BuildGrid(mcmcLayerRegion& p)
{
    const int rows = 3;
    const int cols = 4;
    const int h = 4;
    p.rows = kRows;
    p.cols = kCols;
    std::vector<int> region;
    for (int k = 0; k < rows * cols; ++k) {
        region.push_back(p.NewRegion());
    }
    // Gives -1 for a cell beyond the border, which the segments store as the outside and the loops
    // below test before using a region.
    auto cell = [&](int i, int j) {
        return i >= 0 && i < rows && j >= 0 && j < cols ? region[i * cols + j] : -1;
    };
    std::vector<int> vertex;
    std::vector<int> vertex_node;
    // Corners are numbered row by row, five to a row, so corner (i, j) is at i * 5 + j in both
    // vectors. The segment calls below rely on this.
    for (int i = 0; i <= rows; ++i) {
        for (int j = 0; j <= cols; ++j) {
            const int v = p.NewVertex();
            const int n = p.NewNode();
            p.Vertex(v)->row = p.Node(n)->row = i * h;
            p.Vertex(v)->col = p.Node(n)->col = j * h;
            vertex.push_back(v);
            vertex_node.push_back(n);
        }
    }
    // Joins corners a and b by three new nodes, stepping one pixel at a time by (dr, dc). A
    // corner's node is shared by all the segments that meet there, so its own links are left
    // unset; the segment's second_node and second_last_node lead inward from the ends instead.
    auto segment = [&](int a, int b, int dr, int dc, int left, int right) {
        const int s = p.NewSegment();
        mcmcContourSegment& seg = *p.Segment(s);
        seg.start = vertex[a];
        seg.end = vertex[b];
        seg.first_node = vertex_node[a];
        seg.last_node = vertex_node[b];
        seg.left = left;
        seg.right = right;
        int previous = vertex_node[a];
        for (int k = 1; k < h; ++k) {
            const int n = p.NewNode();
            p.Node(n)->row = p.Node(vertex_node[a])->row + k * dr;
            p.Node(n)->col = p.Node(vertex_node[a])->col + k * dc;
            p.Node(n)->prev = previous;
            if (previous != vertex_node[a]) {
                p.Node(previous)->next = n;
            } else {
                seg.second_node = n;
            }
            previous = n;
        }
        seg.second_last_node = previous;
        p.Node(previous)->next = vertex_node[b];
        p.Vertex(vertex[a])->AddSegment(s);
        p.Vertex(vertex[b])->AddSegment(s);
        return s;
    };
    for (int i = 0; i <= rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            // Running towards higher columns, a side has the cell above on its left and the cell
            // below on its right.
            const int s = segment(i * (cols + 1) + j, i * (cols + 1) + j + 1, 0, 1, cell(i - 1, j),
                                  cell(i, j));
            // Each cell starts at its top side. The bottom row of sides has no cell below and sets
            // nothing.
            if (cell(i, j) != -1) {
                p.Region(cell(i, j))->start_segment = s;
            }
        }
    }
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j <= cols; ++j) {
            // Running down the rows, the left hand is the cell at the higher column, so the order
            // is the reverse of what the column indices suggest.
            segment(i * (cols + 1) + j, (i + 1) * (cols + 1) + j, 1, 0, cell(i, j), cell(i, j - 1));
        }
    }
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            for (int n : {cell(i - 1, j), cell(i, j - 1), cell(i, j + 1), cell(i + 1, j)}) {
                if (n != -1) {
                    p.Region(cell(i, j))->AddNeighbour(n);
                }
            }
        }
    }
}

void SetHistogram(mcmcRegionModel& m)
{
    m.cluster_histogram.SetDimension(2, 1);
    m.cluster_histogram.data[0] = 1;
    m.cluster_histogram.data[1] = 3;
}

// Builds the valid file once through the layer's own Save, so its layout follows the writer. The
// scratch file is removed as the bytes stay in memory.
std::vector<std::uint8_t> BaseFile()
{
    mcmcLayerSeg layer;
    BuildGrid(*layer.partition);
    for (int id = 1; id <= 12; ++id) {
        // Spreads three model kinds over the regions: id 1 gets 7, id 2 gets 10, id 3 gets 1, and
        // so on. A model that neither cast below matches gets only its histogram.
        mcmcRegionModel* m = CreateModel(id % 3 == 0 ? 1 : (id % 3 == 1 ? 7 : 10));
        SetHistogram(*m);
        if (auto* grey = dynamic_cast<mcmcModelIntensity*>(m)) {
            grey->mean = 20.0 * id;
            grey->variance = 4;
        } else if (auto* colour = dynamic_cast<mcmcModelColorGaussian*>(m)) {
            colour->mean.SetDimension(3, 1);
            colour->mean.data[0] = 50;
            colour->mean.data[1] = colour->mean.data[2] = 0;
            colour->covariance.SetDimension(3, 3);
            // The identity is its own inverse and has determinant 1, so the three stored values
            // agree without being computed.
            colour->covariance.SetIdentity();
            colour->inverse_covariance = colour->covariance;
            colour->determinant = 1;
        }
        layer.partition->Region(id)->model = m;
    }
    layer.partition->Region(2)->AddSibling(7);
    const std::string path = ScratchPath(".base");
    layer.Save(path);
    std::vector<std::uint8_t> bytes;
    tessel::ReadWholeFile(path, bytes);
    std::remove(path.c_str());
    return bytes;
}

// Turns the layer's state into bytes, so that two states can be compared by comparing their saved
// files.
std::vector<std::uint8_t> Saved(mcmcLayerSeg& layer, const std::string& path)
{
    layer.Save(path);
    std::vector<std::uint8_t> bytes;
    tessel::ReadWholeFile(path, bytes);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static mcmcModelServices* installed = tessel::InstallModelServices();
    (void)installed;
    static const std::vector<std::uint8_t> base = BaseFile();
    static const std::string in_path = ScratchPath(".in");
    static const std::string out_path = ScratchPath(".out");
    static mcmcImageFeatures features;
    static bool ready = false;
    if (!ready) {
        features.color_raster.SetSize(kRows, kCols);
        features.intensity.SetDimension(kRows, kCols);
        for (int i = 0; i < kRows * kCols; ++i) {
            // There are 192 pixels, so the values run from 0 to 191 and the remainder never wraps.
            features.intensity.data[i] = i % 256;
        }
        features.gray_plane = features.intensity;
        ready = true;
    }

    std::vector<std::uint8_t> file;
    // An edit input therefore cannot have 0xFF as the first byte of its length. A lone 0xFF tests
    // the empty file.
    if (size > 0 && data[0] == 0xFF) {
        file.assign(data + 1, data + size);
    } else {
        file = base;
        std::size_t at = 0;
        if (size >= 4) {
            const std::uint32_t keep = tessel::LoadU32(data);
            // The remainder runs from 0 to the base size, and 0 stands for the whole base. With a
            // base of 1000 bytes, 10 keeps 10 bytes, while 1000 and 1001 both keep all of them.
            file.resize(keep % (base.size() + 1) == 0 ? base.size() : keep % (base.size() + 1));
            at = 4;
        }
        for (; at + 8 <= size; at += 8) {
            // With 3 bytes the remainder below would divide by zero, and with fewer the unsigned
            // subtraction would wrap.
            if (file.size() < 4) {
                break;
            }
            // The offset is at most the size minus 4, so the four bytes written stay inside: in a
            // 10-byte file it is 0 to 6.
            const std::size_t offset = tessel::LoadU32(data + at) % (file.size() - 3);
            tessel::StoreU32(file.data() + offset, tessel::LoadU32(data + at + 4));
        }
    }
    {
        tessel::File f;
        if (!f.Open(in_path, tessel::File::Mode::Create) ||
            (!file.empty() && !f.Write(file.data(), file.size()))) {
            return 0;
        }
    }

    mcmcLayerSeg layer;
    layer.SetImage(&features);
    // Every input starts from the same empty layer.
    static const std::vector<std::uint8_t> before = Saved(layer, out_path);
    if (!layer.Load(in_path)) {
        // A load that fails halfway must not leave part of the file in the layer; abort makes the
        // fuzzer report the input.
        if (Saved(layer, out_path) != before) {
            std::abort();
        }
        return 0;
    }
    // A loaded layer is whole: it saves, fills its regions and renders through its models.
    Saved(layer, out_path);
    // Nothing is compared from here on: the calls only have to finish on whatever values the
    // edited file brought in.
    layer.ReconstructImage();
    ColorRaster<unsigned char> out;
    layer.RenderMeans(out);
    return 0;
}
