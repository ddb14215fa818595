#pragma once

#include "numeric/ColorRaster.h"
#include "numeric/LinkList.h"
#include "numeric/Matrix.h"
#include "numeric/mcmcDiffusionRecord.h"

#include <vector>

class mcmcClusterSpace;
class mcmcLayerRegion;
class mcmcLayerSeg;

/// The engine's boundary-diffusion worker: for 20 passes moves every boundary node of the
/// chosen regions a short step along the force their models exert on it, the step limit
/// shrinking with T(t). The running document's views are repainted before the first pass and
/// after each. Owned by the engine; the layer and the image are borrowed.
class mcmcDiffusion {
public:
    static constexpr int kBuckets = 100;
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
    /// The node's index in the region's boundary cache, -1 when absent from the index.
    int Lookup(int region, int node);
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
    /// Bucket node % 100 holds (region, node, cache index) of every indexed record.
    LinkList<mcmcDiffusionRecord> buckets[kBuckets];
    int bucket_count = kBuckets;

private:
    mcmcLayerRegion* Partition() const;
    void IndexRegion(mcmcLayerRegion& partition, int id);

    Matrix<int> m_ids;
    /// The regions already counted at a junction.
    std::vector<int> m_seen;
};
