#include "partition/mcmcRegionModelHolder.h"

#include "partition/mcmcModelServices.h"
#include "platform/File.h"

mcmcRegionModelHolder::~mcmcRegionModelHolder()
{
    DeleteHeldModel();
}

void mcmcRegionModelHolder::DeleteHeldModel()
{
    if (model != nullptr) {
        if (mcmcModelServices* services = tessel::ModelServices()) {
            services->DeleteModel(model);
        }
        model = nullptr;
    }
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
    // Always a new model, never a copy in place: creating a model draws from the run's one
    // generator, so skipping the creation would change every later draw of the run.
    ClearModel();
    model = services->CreateModel(services->Type(other.model));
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
    ClearModel();
    model = services->CloneComponent(given, 0);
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
    if (model == nullptr) {
        return false;
    }
    if (!services->Read(model, f)) {
        ClearModel();
        return false;
    }
    return true;
}
