#pragma once

#include <cstdint>
#include <vector>

class mcmcLayerRegion;

namespace tessel {

/// The save a partition-editing move takes before it edits: the whole partition copied into
/// the backup partition, plus the region caches a copy does not carry (boundary costs and
/// areas), so that putting it back leaves every region exactly as it was.
class PartitionSave {
public:
    /// saved := current, and current's region caches kept.
    void Save(const mcmcLayerRegion& current, mcmcLayerRegion& saved);
    /// current := saved, and the kept caches put back.
    void Restore(mcmcLayerRegion& current, const mcmcLayerRegion& saved) const;
    /// Restore for the undo of a proposal made since the last Save into `saved`, which must
    /// have replaced or cleared region models only through their holders, never changed one in
    /// place. The models still held since the Save (on both sides) are exchanged, not copied,
    /// so `saved` ends equal to current but holding other model objects.
    void Undo(mcmcLayerRegion& current, mcmcLayerRegion& saved);

private:
    /// Per region below the saved partition's high-water mark.
    std::vector<double> boundary_costs;
    std::vector<double> areas;
    /// Per region: the model stamps of both partitions right after the last Save.
    std::vector<std::uint64_t> current_stamps;
    std::vector<std::uint64_t> saved_stamps;
    std::vector<char> same_model;
    /// Region capacity of the partition saved; -1 before the first Save.
    int saved_capacity = -1;
    const mcmcLayerRegion* saved_from = nullptr;
    const mcmcLayerRegion* saved_into = nullptr;

    void PutBackCaches(mcmcLayerRegion& current) const;
};

}  // namespace tessel
