#include "partition/mcmcLayerRegion.h"
#include "tests/partition/StubModel.h"
#include "tests/support/PartitionFixtures.h"

#include <benchmark/benchmark.h>

// The engine copies the whole partition before most proposals and back after a failed step,
// thousands of times a run: the copy must stay far below the cost of a proposal.

namespace {

// 15 x 20 cells of 21 x 24 pixels: 300 regions with models, 635 segments and about 14000
// nodes, close to a 321 x 481 image's start grid refined to 300 regions.
void BuildSource(mcmcLayerRegion& p, tessel::testing::StubModelServices& services)
{
    const std::vector<int> regions = tessel::testing::BuildGrid(p, 15, 20, 21, 24);
    for (int id : regions) {
        p.Region(id)->model = services.CreateModel(1 + id % 12);
    }
}

void BM_PartitionCopy(benchmark::State& state)
{
    tessel::testing::StubModelServices services;
    tessel::ScopedModelServices guard(&services);
    mcmcLayerRegion source;
    BuildSource(source, services);
    mcmcLayerRegion backup;
    backup = source;
    for (auto _ : state) {
        backup = source;
        benchmark::DoNotOptimize(backup.node_pool.get());
        benchmark::ClobberMemory();
    }
    state.counters["regions"] = source.num_regions;
    state.counters["nodes"] = source.num_nodes;
}
BENCHMARK(BM_PartitionCopy)->Unit(benchmark::kMicrosecond);

// Restoring into a partition that has moved on: another layout, other models, other lists.
void BM_PartitionCopyIntoDifferentTarget(benchmark::State& state)
{
    tessel::testing::StubModelServices services;
    tessel::ScopedModelServices guard(&services);
    mcmcLayerRegion source;
    BuildSource(source, services);
    mcmcLayerRegion other;
    tessel::testing::BuildGrid(other, 10, 10, 30, 40);
    for (int id = 1; id <= 100; ++id) {
        other.Region(id)->model = services.CreateModel(1 + (id + 5) % 12);
    }
    mcmcLayerRegion target;
    for (auto _ : state) {
        state.PauseTiming();
        target = other;
        state.ResumeTiming();
        target = source;
        benchmark::DoNotOptimize(target.node_pool.get());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PartitionCopyIntoDifferentTarget)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
