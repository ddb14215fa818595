#pragma once

#include <cstdint>

namespace tessel {
class File;
}  // namespace tessel

class mcmcRegionModel;

/// Owner of a region's model: creates, copies and destroys it through the installed model
/// services (by type code), never by its class.
class mcmcRegionModelHolder {
public:
    mcmcRegionModelHolder() = default;
    virtual ~mcmcRegionModelHolder();
    mcmcRegionModelHolder(const mcmcRegionModelHolder&) = delete;
    mcmcRegionModelHolder& operator=(const mcmcRegionModelHolder&) = delete;

    /// Deletes the model; none afterwards.
    virtual void ClearModel();
    /// The model's energy; 0 without a model.
    virtual double Energy() const;

    /// A copy of the other's model replaces this one's; nothing when the other has none or is
    /// this holder. A held model of the same type takes the copy in place when the services
    /// can make it as a new model would be made; the stamp is renewed either way.
    void CopyModel(const mcmcRegionModelHolder& other);
    /// Keeps component 0 of the given model (a clone); nothing for null or the model held. A
    /// held model of the same type takes it in place, as CopyModel's copy does.
    void SetModel(mcmcRegionModel* given);
    /// The model's energy at the pixel, 0 without a model.
    double PixelEnergy(int row, int col, int flag) const;
    /// The model's data energy; 0 without a model.
    double DataEnergy() const;

    /// The model record, or the i32 -1 without a model.
    bool Write(tessel::File& f) const;
    /// Clears the model, reads the i32 type: negative leaves no model, otherwise a model of
    /// that type reads the rest. False on a failed read or a type no model answers to.
    bool Read(tessel::File& f);

    /// Swaps the two holders' models; neither is copied.
    void ExchangeModel(mcmcRegionModelHolder& other);
    /// Undoes an ExchangeModel that gave this holder's model to the keeper: the model comes
    /// back with `stamp`, the stamp this holder had before, as if it had never left. Only for
    /// a model nothing used or changed meanwhile.
    void TakeBackModel(mcmcRegionModelHolder& keeper, std::uint64_t stamp);
    /// For a held model rewritten in place: those who kept its stamp see it as a new model.
    void RenewModelStamp() { Restamp(); }
    /// Renewed, never to repeat, whenever this holder's model is cleared, replaced, exchanged
    /// or read: while it stays the same, so does the model object held. TakeBackModel alone
    /// hands an old stamp out again, with the very model it stamped.
    std::uint64_t ModelStamp() const { return m_model_stamp; }

    mcmcRegionModel* model = nullptr;

protected:
    void DeleteHeldModel();

private:
    void Restamp();

    std::uint64_t m_model_stamp = 0;
};
