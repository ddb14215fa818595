// Both mean-shift passes of a run on a sample photograph: option 2 on the photograph, then
// option 1 on the class colours of the first pass. Reports the time per pass and the peak
// resident memory of the process.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>

#include "app/CDib.h"
#include "cues/mcmcMeanShift.h"
#include "platform/File.h"

namespace {

constexpr int kLuvMask = 56;
constexpr unsigned kSeed = 29254088;

// The clustering writes progress marks to both streams; keep them out of the report.
class SilencedOutput {
public:
    SilencedOutput()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        m_out = dup(1);
        m_err = dup(2);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
    }
    ~SilencedOutput()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(m_out, 1);
        dup2(m_err, 2);
        close(m_out);
        close(m_err);
    }

private:
    int m_out;
    int m_err;
};

const ColorRaster<unsigned char>& Photograph()
{
    static ColorRaster<unsigned char> image;
    static bool loaded = false;
    if (!loaded) {
        tessel::File file;
        CDib dib;
        const std::string path = std::string(TESSEL_SAMPLES) + "/coffee.bmp";
        bool ok = file.Open(path, tessel::File::Mode::Read);
        {
            SilencedOutput quiet;
            ok = ok && dib.Read(&file, nullptr) && dib.ToColorRaster(image);
        }
        if (!ok) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            std::exit(1);
        }
        loaded = true;
    }
    return image;
}

// The colour planes the second pass of a run starts from.
const ColorRaster<unsigned char>& FirstPassColours()
{
    static mcmcMeanShift first;
    static bool done = false;
    if (!done) {
        CopyColorPlanes(first, Photograph());
        SilencedOutput quiet;
        first.UpdateLuv();
        first.Segment(nullptr, 0, kLuvMask, kSeed, 0, 2);
        done = true;
    }
    return first;
}

double PeakResidentMegabytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in kilobytes
}

void RunPass(benchmark::State& state, const ColorRaster<unsigned char>& input, int option)
{
    int classes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        mcmcMeanShift* pass = new mcmcMeanShift;
        CopyColorPlanes(*pass, input);
        {
            SilencedOutput quiet;
            pass->UpdateLuv();
            state.ResumeTiming();
            pass->Segment(nullptr, 0, kLuvMask, kSeed, 0, option);
            state.PauseTiming();
        }
        classes = pass->labels.rows > 0 ? pass->labels.Max() + 1 : 0;
        delete pass;
        state.ResumeTiming();
    }
    state.counters["pixels"] = input.pixel_count;
    state.counters["classes"] = classes;
    state.counters["peak_MB"] = PeakResidentMegabytes();
}

void BM_MeanShiftOption2(benchmark::State& state)
{
    RunPass(state, Photograph(), 2);
}

void BM_MeanShiftOption1AfterOption2(benchmark::State& state)
{
    RunPass(state, FirstPassColours(), 1);
}

BENCHMARK(BM_MeanShiftOption2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeanShiftOption1AfterOption2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
