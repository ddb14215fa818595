#pragma once

#include "numeric/zelt_Rand.h"

#include <memory>
#include <vector>

class mcmcModelServices;
class mcmcRegionModel;

/// A new model of the class of the type code (1..12), with its type and per-pixel cost set;
/// null for any other code, for a type not built into this library, or a failed allocation.
mcmcRegionModel* CreateModel(int type);
/// Destroys a model made by CreateModel or CloneComponent, whatever its type field holds;
/// null does nothing.
void DeleteModel(mcmcRegionModel* model);
/// dst := src by the class's assignment; false, nothing copied, when either is null or their
/// types differ.
bool CopyModel(mcmcRegionModel* dst, const mcmcRegionModel* src);
/// dst := what CreateModel(src's type) followed by CopyModel from src would hold, in dst's
/// place: the same draws in the same order and the same values, dst's storage reused. False,
/// nothing done, when either is null or their types differ.
bool CopyModelAsCreated(mcmcRegionModel* dst, const mcmcRegionModel* src);

namespace tessel {

/// True when CreateModel can make a model of this type code.
bool ModelTypeBuilt(int type);
/// The draws CreateModel(type) takes, without making a model; false (no draws) for a type
/// CreateModel would answer with null.
bool TakeCreationDraws(int type);

/// Three new samplers for each of several held models, taken one model after another where
/// their draws go and handed over later on any thread: what a colour model's three new
/// samplers would hold, made in its place without drawing then.
class FreshSamplerDraws {
public:
    /// A colour model's samplers, each drawing twice as it is made.
    static constexpr int kSamplers = 3;

    /// The draws of model i's new samplers (two each, in the order a new model constructs
    /// them), kept for Give(i).
    void Take(int i);
    /// The samplers Take(i) drew, assigned into samplers as new ones would be; false, nothing
    /// changed, where nothing was taken for i since its last Give.
    bool Give(int i, DiscretePdfGaussian (&samplers)[kSamplers]);

private:
    struct Made {
        // Provided, so that making one runs the samplers' constructors alone.
        Made() {}
        DiscretePdfGaussian samplers[kSamplers];
    };
    struct Taken {
        bool taken = false;
        double last[kSamplers] = {};
    };
    /// The first samplers taken, made as new: later ones differ from them only in the last
    /// value each generator kept of its construction's draws. Made on first use, as only the
    /// models that fit batches take any.
    std::unique_ptr<Made> m_made;
    std::vector<Taken> m_taken;
};

/// Installs the models library as the partition's model services (create, copy, delete, clone,
/// the record and the values a region reports) and returns the previous services. Every
/// program that keeps models in a partition calls it once before building one.
mcmcModelServices* InstallModelServices();
/// The services InstallModelServices installs (one object for the program).
mcmcModelServices* RegionModelServices();

}  // namespace tessel
