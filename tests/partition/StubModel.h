#pragma once

#include "partition/mcmcModelServices.h"
#include "platform/File.h"

#include <cstdint>

// The partition knows region models only by pointer; its tests give them this small body.
class mcmcRegionModel {
public:
    std::int32_t type = 0;
    double energy = 0;
    double data_energy = 0;
    std::int32_t component = 0;
    std::int32_t size = 0;
};

namespace tessel::testing {

/// Model services over mcmcRegionModel above, counting live models. Types 1..12 exist;
/// pixel energy is row + 1000 x col + flag so tests can see which pixel was asked.
class StubModelServices : public mcmcModelServices {
public:
    mcmcRegionModel* CreateModel(int type) override
    {
        if (type < 1 || type > 12) {
            return nullptr;
        }
        ++live;
        auto* m = new mcmcRegionModel;
        m->type = type;
        return m;
    }
    void DeleteModel(mcmcRegionModel* model) override
    {
        if (model != nullptr) {
            --live;
            delete model;
        }
    }
    bool CopyModel(mcmcRegionModel* dst, const mcmcRegionModel* src) override
    {
        if (dst == nullptr || src == nullptr || dst->type != src->type) {
            return false;
        }
        *dst = *src;
        return true;
    }
    mcmcRegionModel* CloneComponent(mcmcRegionModel* model, int i) override
    {
        mcmcRegionModel* m = CreateModel(model->type);
        *m = *model;
        m->component = i;
        return m;
    }
    int Type(const mcmcRegionModel* model) override { return model->type; }
    double Energy(const mcmcRegionModel* model) override { return model->energy; }
    double DataEnergy(const mcmcRegionModel* model) override { return model->data_energy; }
    double PixelEnergy(mcmcRegionModel*, int row, int col, int flag) override
    {
        return row + 1000.0 * col + flag;
    }
    int Size(const mcmcRegionModel* model) override { return model->size; }
    // Record: type (i32), energy (f64), data_energy (f64), size (i32).
    bool Write(const mcmcRegionModel* model, tessel::File& f) override
    {
        return f.WriteI32(model->type) && f.WriteF64(model->energy) &&
               f.WriteF64(model->data_energy) && f.WriteI32(model->size);
    }
    bool Read(mcmcRegionModel* model, tessel::File& f) override
    {
        return f.ReadF64(model->energy) && f.ReadF64(model->data_energy) && f.ReadI32(model->size);
    }

    int live = 0;
};

}  // namespace tessel::testing
