#pragma once

#include <cstdint>

namespace tessel {
class File;
}  // namespace tessel

/// Region model: defined by the models library above the partition. The partition holds models
/// by pointer and reaches them only through the services below.
class mcmcRegionModel;

/// What the partition needs of region models: the factory by type code (create, copy, delete),
/// the model record of the layer file, and the few values the region holder reports. The models
/// library installs one implementation; without it no model can be made and every query
/// answers as for a region without a model.
class mcmcModelServices {
public:
    virtual ~mcmcModelServices() = default;

    /// A new model of type code 1..12; null for any other code or a failed allocation.
    virtual mcmcRegionModel* CreateModel(int type) = 0;
    /// Destroys a model made by CreateModel or CloneComponent; null does nothing.
    virtual void DeleteModel(mcmcRegionModel* model) = 0;
    /// dst := src when both exist and have one type; false (nothing copied) otherwise.
    virtual bool CopyModel(mcmcRegionModel* dst, const mcmcRegionModel* src) = 0;
    /// dst := what CreateModel(src's type) followed by CopyModel would hold, made in dst's place
    /// with the same draws; false (nothing done) when either is null, their types differ, or
    /// the services do not offer it.
    virtual bool CopyModelAsCreated(mcmcRegionModel*, const mcmcRegionModel*) { return false; }
    /// The draws CreateModel(type) takes, without a model; `created` tells whether CreateModel
    /// would have made one. False (no draws) when the services do not offer it.
    virtual bool TakeCreationDraws(int, bool& created)
    {
        created = false;
        return false;
    }
    /// A new model of the same type holding component i of a batch; component 0 is what
    /// CreateModel(type) followed by CopyModel from the model holds.
    virtual mcmcRegionModel* CloneComponent(mcmcRegionModel* model, int i) = 0;

    virtual int Type(const mcmcRegionModel* model) = 0;
    /// The model's total energy and its data part.
    virtual double Energy(const mcmcRegionModel* model) = 0;
    virtual double DataEnergy(const mcmcRegionModel* model) = 0;
    virtual double PixelEnergy(mcmcRegionModel* model, int row, int col, int flag) = 0;
    /// The model's share of its region's size estimate.
    virtual int Size(const mcmcRegionModel* model) = 0;

    /// The whole model record, starting with its int32 type code. False on a failed transfer.
    virtual bool Write(const mcmcRegionModel* model, tessel::File& f) = 0;
    /// The rest of the record after the type code, which the caller has read to create the
    /// model. False on a failed transfer or a record the model rejects.
    virtual bool Read(mcmcRegionModel* model, tessel::File& f) = 0;
};

namespace tessel {

/// Installs the services every region uses (not owned); null leaves regions without models.
/// Returns the previous services.
mcmcModelServices* SetModelServices(mcmcModelServices* services);
/// The installed services, or null.
mcmcModelServices* ModelServices();

/// Installs services for the lifetime of the guard, restoring the previous ones after.
class ScopedModelServices {
public:
    explicit ScopedModelServices(mcmcModelServices* services)
        : m_previous(SetModelServices(services))
    {}
    ~ScopedModelServices() { SetModelServices(m_previous); }
    ScopedModelServices(const ScopedModelServices&) = delete;
    ScopedModelServices& operator=(const ScopedModelServices&) = delete;

private:
    mcmcModelServices* m_previous;
};

}  // namespace tessel
