#include "bench/BenchSupport.h"

#include "app/CDib.h"
#include "platform/File.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <sys/resource.h>

namespace tessel::bench {

const ColorRaster<unsigned char>& SamplePhotograph(const char* name)
{
    static std::map<std::string, std::unique_ptr<ColorRaster<unsigned char>>> loaded;
    std::unique_ptr<ColorRaster<unsigned char>>& slot = loaded[name];
    if (!slot) {
        const std::string path = std::string(TESSEL_SAMPLES) + "/" + name;
        auto image = std::make_unique<ColorRaster<unsigned char>>();
        File file;
        CDib dib;
        bool ok = file.Open(path, File::Mode::Read);
        {
            QuietDiagnostics quiet;
            ok = ok && dib.Read(&file, nullptr) && dib.ToColorRaster(*image);
        }
        if (!ok) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            std::exit(1);
        }
        slot = std::move(image);
    }
    return *slot;
}

double PeakResidentMegabytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

OwnedIntPlane::OwnedIntPlane(int rows, int cols)
    : values(static_cast<std::size_t>(rows) * cols)
    , row_ptrs(rows)
{
    for (int r = 0; r < rows; ++r) {
        row_ptrs[r] = values.data() + static_cast<std::size_t>(r) * cols;
    }
    plane = IntPlane{rows, cols, row_ptrs.data()};
}

OwnedIntPlane::OwnedIntPlane(const Raster<unsigned char>& channel)
    : OwnedIntPlane(channel.rows, channel.cols)
{
    for (int r = 0; r < channel.rows; ++r) {
        for (int c = 0; c < channel.cols; ++c) {
            row_ptrs[r][c] = channel.Data(r, c);
        }
    }
}

}  // namespace tessel::bench
