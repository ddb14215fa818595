// Reading and writing the largest sample photograph through CDib.
#include "app/CDib.h"
#include "platform/File.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

const std::string kCoffee = std::string(TESSEL_SAMPLES) + "/coffee.bmp";

void BM_ReadCoffee(benchmark::State& state)
{
    for (auto _ : state) {
        // Each pass makes a new image and a new file object, so the time also covers opening the
        // file and destroying the image.
        CDib dib;
        tessel::File f;
        if (!f.Open(kCoffee, tessel::File::Mode::Read) || !dib.Read(&f, nullptr)) {
            state.SkipWithError("cannot read coffee.bmp");
            return;
        }
        benchmark::DoNotOptimize(dib.Pixels());
    }
}
BENCHMARK(BM_ReadCoffee)->Unit(benchmark::kMillisecond);

// Whole saves copy the file image; cropped saves go pixel by pixel.
void BM_WriteCoffee(benchmark::State& state)
{
    CDib dib;
    tessel::File in;
    if (!in.Open(kCoffee, tessel::File::Mode::Read) || !dib.Read(&in, nullptr)) {
        state.SkipWithError("cannot read coffee.bmp");
        return;
    }
    const std::string out = "/tmp/tessel_dib_bench_" + std::to_string(::getpid()) + ".bmp";
    // The corners passed below are inclusive: inset 0 spans 0 to Width() - 1, the whole image,
    // while inset 1 drops one pixel on each side, so a width of 100 would keep columns 1 to 98.
    const int inset = static_cast<int>(state.range(0));
    for (auto _ : state) {
        tessel::File f;
        if (!f.Open(out, tessel::File::Mode::Create) ||
            !dib.SaveRegion(&f, inset, inset, dib.Width() - 1 - inset, dib.Height() - 1 - inset,
                            nullptr)) {
            // Leaves the loop, not the function, so that the output file is still removed below.
            state.SkipWithError("cannot write");
            break;
        }
    }
    std::remove(out.c_str());
}
BENCHMARK(BM_WriteCoffee)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
