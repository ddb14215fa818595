#include "partition/mcmcRegionModelHolder.h"

#include "partition/mcmcModelServices.h"
#include "platform/File.h"

#include <atomic>
#include <utility>

namespace {

/// Stamps are unique in the process, whichever thread takes them.
std::atomic<std::uint64_t> g_next_stamp{1};

std::uint64_t NextStamp()
{
    return g_next_stamp.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

mcmcRegionModelHolder::~mcmcRegionModelHolder()
{
    DeleteHeldModel();
}

void mcmcRegionModelHolder::Restamp()
{
    m_model_stamp = NextStamp();
}

void mcmcRegionModelHolder::DeleteHeldModel()
{
    if (model != nullptr) {
        if (mcmcModelServices* services = tessel::ModelServices()) {
            services->DeleteModel(model);
        }
        model = nullptr;
        Restamp();
    }
}

void mcmcRegionModelHolder::ExchangeModel(mcmcRegionModelHolder& other)
{
    if (&other == this) {
        return;
    }
    std::swap(model, other.model);
    Restamp();
    other.Restamp();
}

void mcmcRegionModelHolder::TakeBackModel(mcmcRegionModelHolder& keeper, std::uint64_t stamp)
{
    ExchangeModel(keeper);
    m_model_stamp = stamp;
}

void mcmcRegionModelHolder::ClearModel()
{
    DeleteHeldModel();
}

double mcmcRegionModelHolder::Energy() const
{
    mcmcModelServices* services = tessel::ModelServices();
    return model != nullptr && services != nullptr ? services->Energy(model) : 0.0;
}

double mcmcRegionModelHolder::DataEnergy() const
{
    mcmcModelServices* services = tessel::ModelServices();
    return model != nullptr && services != nullptr ? services->DataEnergy(model) : 0.0;
}

void mcmcRegionModelHolder::CopyModel(const mcmcRegionModelHolder& other)
{
    mcmcModelServices* services = tessel::ModelServices();
    if (&other == this || other.model == nullptr || services == nullptr) {
        return;
    }
    // A model of the same type is reused only through the services' copy that takes the
    // creation's draws: creating a model draws from the run's one generator, so skipping
    // those draws would change every later draw of the run.
    if (model != nullptr && services->CopyModelAsCreated(model, other.model)) {
        Restamp();
        return;
    }
    ClearModel();
    model = services->CreateModel(services->Type(other.model));
    Restamp();
    if (model != nullptr) {
        services->CopyModel(model, other.model);
    }
}

void mcmcRegionModelHolder::SetModel(mcmcRegionModel* given)
{
    mcmcModelServices* services = tessel::ModelServices();
    if (given == nullptr || given == model || services == nullptr) {
        return;
    }
    // Component 0 of a model is the model's copy, so a held model of the type takes it in place
    // as CopyModel does.
    if (model != nullptr && services->CopyModelAsCreated(model, given)) {
        Restamp();
        return;
    }
    ClearModel();
    model = services->CloneComponent(given, 0);
    Restamp();
}

double mcmcRegionModelHolder::PixelEnergy(int row, int col, int flag) const
{
    mcmcModelServices* services = tessel::ModelServices();
    return model != nullptr && services != nullptr ? services->PixelEnergy(model, row, col, flag)
                                                   : 0.0;
}

bool mcmcRegionModelHolder::Write(tessel::File& f) const
{
    mcmcModelServices* services = tessel::ModelServices();
    if (model == nullptr || services == nullptr) {
        return f.WriteI32(-1);
    }
    return services->Write(model, f);
}

bool mcmcRegionModelHolder::Read(tessel::File& f)
{
    ClearModel();
    std::int32_t type = -1;
    if (!f.ReadI32(type)) {
        return false;
    }
    if (type < 0) {
        return true;
    }
    mcmcModelServices* services = tessel::ModelServices();
    if (services == nullptr) {
        return false;
    }
    model = services->CreateModel(type);
    Restamp();
    if (model == nullptr) {
        return false;
    }
    if (!services->Read(model, f)) {
        ClearModel();
        return false;
    }
    return true;
}
