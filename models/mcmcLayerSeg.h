#pragma once

#include "numeric/ColorRaster.h"
#include "numeric/Matrix.h"
#include "numeric/zelt_Raster.h"
#include "partition/mcmcLayerRegion.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tessel {
class File;
}  // namespace tessel

class mcmcImageFeatures;

/// What the document and the engine hold of a segmentation: one partition of an image with a
/// label map of the image's size and the features of the current run. The abstract layer
/// owns the partition; mcmcLayerSeg is the one concrete layer.
class mcmcLayer {
public:
    /// An empty partition, no features, step 0; the argument is not used.
    explicit mcmcLayer(int unused = 0);
    virtual ~mcmcLayer();
    mcmcLayer(const mcmcLayer&) = delete;
    mcmcLayer& operator=(const mcmcLayer&) = delete;

    virtual void SetImage(mcmcImageFeatures* f) = 0;
    virtual void RenderColor(ColorRaster<unsigned char>& out) = 0;
    virtual void RenderMeans(ColorRaster<unsigned char>& out) = 0;

    /// The partition's size; 0 without a partition.
    int Rows() const { return partition ? partition->Rows() : 0; }
    int Cols() const { return partition ? partition->Cols() : 0; }

    std::unique_ptr<mcmcLayerRegion> partition;
    /// Region ids by pixel at the features' working size; the renders' work map.
    Raster<int> label_map;
    /// The current run's image; not owned, null until SetImage.
    mcmcImageFeatures* features = nullptr;
    /// The engine's current step; every temperature is computed from it. Not copied.
    std::int32_t iteration = 0;

protected:
    /// RenderColor's colour conversion, made once. Not copied.
    std::unique_ptr<tessel::LuvToBytes> luv_bytes;
};

/// The segmentation layer: renders the partition through its region models, reconstructs the
/// image into the features, scores the partition, and stores itself in the layer file.
class mcmcLayerSeg : public mcmcLayer {
public:
    explicit mcmcLayerSeg(int unused = 0)
        : mcmcLayer(unused)
    {}
    ~mcmcLayerSeg() override = default;
    /// Deep copy of the partition, the label map and the features pointer (not the step).
    mcmcLayerSeg& operator=(const mcmcLayerSeg& other);

    /// Keeps the features and sizes the label map to their working size.
    void SetImage(mcmcImageFeatures* f) override;
    /// A picture drawn from the region models at the working size: every region in use with
    /// a model prepares its sampler (which draws nothing: each is prepared just before its
    /// region's first pixel, those without a pixel at the end), and each pixel (row by row)
    /// takes one Synthesize draw, stored as bytes or converted from L*u*v*. Pixels of no
    /// region stay 0. The draws are part of the run's random sequence. Nothing without
    /// features.
    void RenderColor(ColorRaster<unsigned char>& out) override;
    /// A grey picture of the region means at the partition's size: the reconstruction plane,
    /// truncated to its low eight bits, on the part that both sizes cover (0 elsewhere).
    /// Nothing without features.
    void RenderMeans(ColorRaster<unsigned char>& out) override;
    /// The partition's layer file. False on a failed write.
    virtual bool Write(tessel::File& f);
    /// Reads a layer file into a fresh partition, which replaces this one only when the whole
    /// file was read and is consistent (see mcmcLayerRegion::CheckConsistency) and its size
    /// is the features' working size (when there are features). False, with the layer
    /// unchanged, otherwise.
    virtual bool Read(tessel::File& f);
    /// Creates (truncating) the file and writes the layer; nothing when it cannot be created.
    virtual void Save(const std::string& path);
    /// False when the file cannot be opened or Read rejects it (the layer then unchanged).
    virtual bool Load(const std::string& path);
    /// The models' means into the features' reconstruction plane, copied into the second one.
    virtual void ReconstructImage();
    /// The partition's energy with boundary costs recomputed; the totals stay in the partition.
    virtual void ComputeEnergy();
    /// Always false: the engine hands it to its backup layer's constructor, which ignores it.
    virtual bool AlwaysFalse() { return false; }
};

namespace tessel {

/// The partition's mean image: `work` (rows x cols of the partition) holds -1 and then each
/// active region's id on its pixels; `out` is sized rows x cols (cleared only when resized)
/// and, at every pixel of a region in use with a model whose MeanAt reports final values,
/// takes the mean's first component. Other pixels keep what they held.
void ModelMeanImage(mcmcLayerRegion& partition, Matrix<double>& out, Matrix<int>& work);

}  // namespace tessel
