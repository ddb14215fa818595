#include "models/mcmcModelFactory.h"

#include "models/mcmcModelColorGaussian.h"
#include "models/mcmcModelColorSurface.h"
#include "models/mcmcModelDelta.h"
#include "models/mcmcModelIntensity.h"
#include "models/mcmcModelIntensitySurface.h"
#include "numeric/zelt_Rand.h"
#include "partition/mcmcModelServices.h"

#include <algorithm>
#include <new>

namespace {

/// How the factory makes and copies one class.
struct ModelClass {
    mcmcRegionModel* (*create)();
    void (*assign)(mcmcRegionModel& dst, const mcmcRegionModel& src);
    void (*assign_as_created)(mcmcRegionModel& dst, const mcmcRegionModel& src);
    /// The generator's draws a construction takes: two for each sampler the class holds.
    int creation_draws;
};

template <class M>
mcmcRegionModel* CreateOf()
{
    return new (std::nothrow) M;
}

template <class M>
void AssignOf(mcmcRegionModel& dst, const mcmcRegionModel& src)
{
    // Both carry the type code of M, and only the factory makes models.
    static_cast<M&>(dst) = static_cast<const M&>(src);
}

template <class M>
void AssignAsCreatedOf(mcmcRegionModel& dst, const mcmcRegionModel& src)
{
    static_cast<M&>(dst).AssignAsCreated(static_cast<const M&>(src));
}

/// The samplers a model of class M constructs, each with its own generator.
template <class M>
constexpr int kSamplersOf = 0;
template <>
constexpr int kSamplersOf<mcmcModelColorGaussian> = 3;
template <>
constexpr int kSamplersOf<mcmcModelColorSurface> = 3;
template <>
constexpr int kSamplersOf<mcmcModelDelta> = 1;
template <>
constexpr int kSamplersOf<mcmcModelIntensity> = 1;
template <>
constexpr int kSamplersOf<mcmcModelIntensitySurface> = 1;

/// Room for the draws of any class's construction.
constexpr int kMostCreationDraws =
    2 * std::max({kSamplersOf<mcmcModelColorGaussian>, kSamplersOf<mcmcModelColorSurface>,
                  kSamplersOf<mcmcModelDelta>, kSamplersOf<mcmcModelIntensity>,
                  kSamplersOf<mcmcModelIntensitySurface>});

template <class M>
constexpr ModelClass kClassOf{&CreateOf<M>, &AssignOf<M>, &AssignAsCreatedOf<M>,
                              2 * kSamplersOf<M>};

/// The one place where the type codes meet the classes; null for a code whose class is not
/// built here.
const ModelClass* ClassOfType(int type)
{
    switch (type) {
    case 1:
        return &kClassOf<mcmcModelColorGaussian>;
    case 2:  // colour mixture
        return nullptr;
    case 3:  // colour 2D
        return nullptr;
    case 4:  // colour 3D
        return nullptr;
    case 5:  // colour M3D
        return nullptr;
    case 6:  // colour texture
        return nullptr;
    case 7:
        return &kClassOf<mcmcModelIntensity>;
    case 8:  // intensity mixture
        return nullptr;
    case 9:  // intensity texture
        return nullptr;
    case 10:
        return &kClassOf<mcmcModelDelta>;
    case 11:
        return &kClassOf<mcmcModelIntensitySurface>;
    case 12:
        return &kClassOf<mcmcModelColorSurface>;
    default:
        return nullptr;
    }
}

/// The partition's view of the models: every call goes to the factory or to the model.
class FactoryServices : public mcmcModelServices {
public:
    mcmcRegionModel* CreateModel(int type) override { return ::CreateModel(type); }
    void DeleteModel(mcmcRegionModel* model) override { ::DeleteModel(model); }
    bool CopyModel(mcmcRegionModel* dst, const mcmcRegionModel* src) override
    {
        return ::CopyModel(dst, src);
    }
    bool CopyModelAsCreated(mcmcRegionModel* dst, const mcmcRegionModel* src) override
    {
        return ::CopyModelAsCreated(dst, src);
    }
    bool TakeCreationDraws(int type, bool& created) override
    {
        created = tessel::TakeCreationDraws(type);
        return true;
    }
    mcmcRegionModel* CloneComponent(mcmcRegionModel* model, int i) override
    {
        return model != nullptr ? model->CloneComponent(i) : nullptr;
    }
    int Type(const mcmcRegionModel* model) override { return model != nullptr ? model->type : -1; }
    double Energy(const mcmcRegionModel* model) override
    {
        return model != nullptr ? model->energy : 0.0;
    }
    double DataEnergy(const mcmcRegionModel* model) override
    {
        return model != nullptr ? model->data_energy : 0.0;
    }
    // The region's flag selects no mask: boundary diffusion scores pixels unmasked.
    double PixelEnergy(mcmcRegionModel* model, int row, int col, int) override
    {
        return model != nullptr ? model->PixelEnergy(row, col, nullptr) : 0.0;
    }
    int Size(const mcmcRegionModel* model) override
    {
        return model != nullptr ? const_cast<mcmcRegionModel*>(model)->Size() : 0;
    }
    bool Write(const mcmcRegionModel* model, tessel::File& f) override
    {
        return model != nullptr && model->Write(f);
    }
    bool Read(mcmcRegionModel* model, tessel::File& f) override
    {
        return model != nullptr && model->Read(f);
    }
};

}  // namespace

mcmcRegionModel* CreateModel(int type)
{
    const ModelClass* c = ClassOfType(type);
    return c != nullptr ? c->create() : nullptr;
}

void DeleteModel(mcmcRegionModel* model)
{
    // The destructors are virtual: a model whose type field went wrong is still freed whole.
    delete model;
}

bool CopyModel(mcmcRegionModel* dst, const mcmcRegionModel* src)
{
    if (dst == nullptr || src == nullptr || dst->type != src->type) {
        return false;
    }
    const ModelClass* c = ClassOfType(src->type);
    if (c == nullptr) {
        return false;
    }
    c->assign(*dst, *src);
    return true;
}

bool CopyModelAsCreated(mcmcRegionModel* dst, const mcmcRegionModel* src)
{
    if (dst == nullptr || src == nullptr || dst->type != src->type) {
        return false;
    }
    const ModelClass* c = ClassOfType(src->type);
    if (c == nullptr) {
        return false;
    }
    c->assign_as_created(*dst, *src);
    return true;
}

namespace tessel {

bool TakeCreationDraws(int type)
{
    const ModelClass* c = ClassOfType(type);
    if (c == nullptr) {
        return false;
    }
    // The draws are all a construction leaves behind once the model is dropped: taken here
    // without building and freeing a whole model.
    int dropped[kMostCreationDraws];
    RandomInts(dropped, c->creation_draws);
    return true;
}

void FreshSamplerDraws::Take(int i)
{
    if (i < 0) {
        return;
    }
    const auto k = static_cast<std::size_t>(i);
    if (m_taken.size() <= k) {
        m_taken.resize(std::max(k + 1, 2 * m_taken.size()));
    }
    Taken& t = m_taken[k];
    t.taken = true;
    if (m_made == nullptr) {
        m_made = std::make_unique<Made>();
        for (int s = 0; s < kSamplers; ++s) {
            t.last[s] = m_made->samplers[s].rng.last;
        }
        return;
    }
    // A sampler's construction drops its generator's first draw and keeps the second.
    int draws[2 * kSamplers];
    RandomInts(draws, 2 * kSamplers);
    for (int s = 0; s < kSamplers; ++s) {
        t.last[s] = UniformOfDraw(draws[2 * s + 1]);
    }
}

bool FreshSamplerDraws::Give(int i, DiscretePdfGaussian (&samplers)[kSamplers])
{
    const auto k = static_cast<std::size_t>(i);
    if (i < 0 || k >= m_taken.size() || !m_taken[k].taken || m_made == nullptr) {
        return false;
    }
    Taken& t = m_taken[k];
    for (int s = 0; s < kSamplers; ++s) {
        samplers[s] = m_made->samplers[s];
        samplers[s].rng.last = t.last[s];
    }
    t.taken = false;
    return true;
}

bool ModelTypeBuilt(int type)
{
    return ClassOfType(type) != nullptr;
}

mcmcModelServices* RegionModelServices()
{
    static FactoryServices services;
    return &services;
}

mcmcModelServices* InstallModelServices()
{
    return SetModelServices(RegionModelServices());
}

}  // namespace tessel
