// libFuzzer target for the .seg reader: any byte string, read as a file, must either be refused
// or give a label map of the size its header declares, within the reader's bounds.
#include "partition/mcmcLayerRegion.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

volatile long g_sink = 0;

std::string ScratchPath()
{
    return std::string("/tmp/tessel_seg_fuzz_") + std::to_string(::getpid()) + ".seg";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string path = ScratchPath();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) {
            return 0;
        }
    }
    Matrix<int> labels;
    std::string name;
    if (!ReadSeg(path, labels, name)) {
        return 0;
    }
    if (labels.rows < 1 || labels.cols < 1 || labels.rows > kMaxSegSide ||
        labels.cols > kMaxSegSide ||
        static_cast<long long>(labels.rows) * labels.cols > kMaxSegPixels ||
        name.size() > kMaxSegImageName) {
        std::abort();
    }
    // Touch every cell.
    long sum = 0;
    for (int r = 0; r < labels.rows; ++r) {
        for (int c = 0; c < labels.cols; ++c) {
            if (labels.Data(r, c) < 0) {
                std::abort();
            }
            sum += labels.Data(r, c);
        }
    }
    g_sink = sum;  // keeps the loop from being optimised away
    return 0;
}
