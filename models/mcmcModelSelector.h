#pragma once

#include "models/PixelList.h"
#include "numeric/LinkList.h"
#include "numeric/Matrix.h"
#include "partition/IntBox.h"

class mcmcClusterSpace;
class mcmcImageFeatures;
class mcmcLayerSeg;
class mcmcRegionModel;
class mcmcRunSettings;

/// Chooses, creates and fits the model of every region and gives the moves the prior weight
/// of a model's type. A region's type is drawn from five families (single gaussian, mixture,
/// delta, texture, surface) with fixed priors, gated by its pixel count, the spread of its
/// cluster histogram and its mean edge strength; grey and colour images use different types
/// of the same families. Owned by the engine; owns none of the objects it points to.
///
/// Every choice draws from the system generator (a new distribution takes two values, a
/// sample one or two, and the models' own proposals draw too), so the order of the calls is
/// part of a run's random sequence.
class mcmcModelSelector {
public:
    mcmcModelSelector() = default;
    virtual ~mcmcModelSelector() = default;
    mcmcModelSelector(const mcmcModelSelector&) = delete;
    mcmcModelSelector& operator=(const mcmcModelSelector&) = delete;

    /// texture_space for types 6 and 9, none for 10, 11 and 12, cluster_space otherwise.
    virtual mcmcClusterSpace* ClusterSpaceOfType(int type);
    /// Keeps the objects, copies the colour flag and sets the family priors, normalised.
    virtual void Init(mcmcLayerSeg* layer, mcmcClusterSpace* cluster_space,
                      mcmcClusterSpace* texture_space, mcmcImageFeatures* image,
                      const mcmcRunSettings& settings);
    /// g_scale := the partition's scale; every active region (in region order) with its
    /// siblings gets a model of a drawn type, fitted twice (the second fit draws again). The
    /// models keep no label map: the one they were fitted on is gone.
    virtual void FitAllRegions();
    /// The prior weight of the model's type for its region times its cluster probability; 0
    /// for no model and for a type the run cannot score.
    virtual double TypeWeight(mcmcRegionModel* model);
    /// The listed regions (all active ones for null) lose their siblings and are refitted
    /// type by type, one batch per type; a region whose refitted type then weighs 0, or
    /// whose model does not fit the run (a grey type in a colour run or the reverse, a
    /// texture type without a texture space, no model), gets a newly drawn model. The models
    /// keep no label map: the one they were fitted on is gone.
    virtual void RefitAllModels(LinkList<int>* regions);
    /// out[c - 1] := a model of a drawn type fitted to label c, for c = 1..count; the caller
    /// owns them. An entry is null where the drawn type is not built. Returns count.
    virtual int CreateModels(Matrix<int>* labels, int count, const IntBox& window,
                             mcmcRegionModel** out);
    /// Rescoring of the listed regions after pixels changed hands; nothing when both lists
    /// are empty.
    virtual void AdjustRegionEnergies(LinkList<int>* regions, const PixelList& added,
                                      const PixelList& removed);
    /// Each listed region's model scored afresh on the layer's label map over its group's box.
    virtual void UpdateModelEnergies(LinkList<int>* regions);
    /// A model of a type drawn for the label's pixels in the window, its inputs set, not yet
    /// fitted; null (after the same draws) when that type is not built.
    virtual mcmcRegionModel* CreateModelForRegion(Matrix<int>* labels, int label,
                                                  const IntBox& window);

    /// Whether a model of this type can be fitted and scored in this run: its kind is the
    /// image's and the cluster space it reads exists.
    bool TypeFitsRun(int type) const;

    mcmcLayerSeg* layer = nullptr;
    mcmcClusterSpace* cluster_space = nullptr;
    mcmcClusterSpace* texture_space = nullptr;
    mcmcImageFeatures* image = nullptr;
    bool color_image = false;
    double prior_gaussian = 0;
    double prior_mixture = 0;
    double prior_delta = 0;
    double prior_texture = 0;
    double prior_surface = 0;
};
