#pragma once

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

private:
    std::vector<double> boundary_costs;
    std::vector<double> areas;
};

}  // namespace tessel
