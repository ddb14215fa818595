// Peak heap bytes per pixel of CDib::Read on 4096 x 4096 8-bit and 24-bit files, counted by
// replacing the global allocation functions of this program.
#include "app/CDib.h"
#include "platform/File.h"
#include "platform/TextSink.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Both count the bytes callers asked for, without the headers. They are constant-initialised, so
// allocations made before main are counted correctly too.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

// Every block carries its size in front, so that the unsized deletes can count it off.
constexpr std::size_t kHeader = alignof(std::max_align_t);

[[gnu::noinline]] void* Allocate(std::size_t n) noexcept
{
    // A header of the strictest fundamental alignment keeps the returned pointer aligned as
    // malloc's was. With a 16-byte header, a request for 100 bytes takes 116 and counts 100.
    void* raw = std::malloc(n + kHeader);
    if (raw == nullptr) {
        return nullptr;
    }
    *static_cast<std::size_t*>(raw) = n;
    const std::int64_t live = g_live += static_cast<std::int64_t>(n);
    std::int64_t peak = g_peak.load();
    // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
    // has recorded one at least as high.
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {}
    return static_cast<char*>(raw) + kHeader;
}

[[gnu::noinline]] void Release(void* p) noexcept
{
    if (p == nullptr) {
        return;
    }
    // Valid only for pointers from Allocate, which is why the plain, array and nothrow forms of
    // new and delete are all replaced together.
    void* raw = static_cast<char*>(p) - kHeader;
    g_live -= static_cast<std::int64_t>(*static_cast<std::size_t*>(raw));
    std::free(raw);
}

}  // namespace

void* operator new(std::size_t n)
{
    void* p = Allocate(n);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
void* operator new[](std::size_t n)
{
    return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    return Allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    return Allocate(n);
}
void operator delete(void* p) noexcept
{
    Release(p);
}
void operator delete[](void* p) noexcept
{
    Release(p);
}
// The size argument is not needed, as the header already holds it.
void operator delete(void* p, std::size_t) noexcept
{
    Release(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    Release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    Release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    Release(p);
}

namespace {

constexpr int kSide = 4096;

// Writes the low 16 bits in little-endian order, as BMP fields need: 0x1234 becomes 34 12.
void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v)
{
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v)
{
    for (int k = 0; k < 4; ++k) {
        b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
}

/// A kSide x kSide file of pseudo-random pixels: the most distinct colours, so the largest
/// colour index (about 10.6 million colours at 24 bits).
std::string WriteNoiseFile(int bits)
{
    const std::uint32_t table = bits == 8 ? 256 * 4 : 0;
    // The 14-byte file header and 40-byte info header make 54; the 8-bit palette of 256 four-byte
    // entries moves the pixels to 1078.
    const std::uint32_t offset = 54 + table;
    // BMP rows are padded to a multiple of 4 bytes; here 4096 and 12288 already are, so no padding
    // is added.
    const std::uint32_t stride = (kSide * bits / 8 + 3) & ~3u;
    std::vector<std::uint8_t> b(offset + static_cast<std::size_t>(stride) * kSide, 0);
    b[0] = 'B';
    b[1] = 'M';
    Put32(b, 2, static_cast<std::uint32_t>(b.size()));
    Put32(b, 10, offset);
    Put32(b, 14, 40);
    Put32(b, 18, kSide);
    Put32(b, 22, kSide);
    Put16(b, 26, 1);
    Put16(b, 28, static_cast<std::uint32_t>(bits));
    // A grey ramp: entry i has blue, green and red equal to i, and its fourth byte stays 0.
    for (std::uint32_t i = 0; i < table / 4; ++i) {
        b[54 + 4 * i] = b[55 + 4 * i] = b[56 + 4 * i] = static_cast<std::uint8_t>(i);
    }
    // The state must not start at zero, since xorshift would then yield only zeros. A fixed start
    // gives the same pixels on every run.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::size_t k = offset; k < b.size(); ++k) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        b[k] = static_cast<std::uint8_t>(state >> 24);
    }
    const std::string path = "/tmp/tessel_dib_memory_" + std::to_string(::getpid()) + "_" +
                             std::to_string(bits) + ".bmp";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(b.data(), 1, b.size(), f) != b.size()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    std::fclose(f);
    return path;
}

void BM_ReadPeakBytesPerPixel(benchmark::State& state)
{
    const int bits = static_cast<int>(state.range(0));
    const std::string path = WriteNoiseFile(bits);
    tessel::DiscardingTextSink quiet;
    tessel::ScopedTextSink guard(&quiet);
    double worst = 0.0;
    for (auto _ : state) {
        const std::int64_t base = g_live.load();
        // The peak never falls by itself, so it is reset to the live count; otherwise the buffer
        // used to write the file would still show in it.
        g_peak = base;
        {
            CDib dib;
            tessel::File f;
            if (!f.Open(path, tessel::File::Mode::Read) || !dib.Read(&f, nullptr)) {
                state.SkipWithError("cannot read the file");
                break;
            }
            benchmark::DoNotOptimize(dib.Pixels());
        }
        const double pixels = static_cast<double>(kSide) * kSide;
        // Only growth above the base counts: a rise of 33554432 bytes over 16777216 pixels gives
        // 2.0. The highest of the passes is reported.
        worst = std::max(worst, static_cast<double>(g_peak.load() - base) / pixels);
    }
    std::remove(path.c_str());
    state.counters["peak_bytes_per_pixel"] = worst;
}
// A fixed iteration count spares the library's trial runs, each of which would write the large
// file again.
BENCHMARK(BM_ReadPeakBytesPerPixel)
    ->ArgName("bits")
    ->Arg(8)
    ->Arg(24)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
