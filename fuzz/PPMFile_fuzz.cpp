// libFuzzer target for the PPM readers: any byte string, read as a file, must either be refused
// with the image left as it was or give a picture that writes back and reads back the same.
#include "cues/PPMFile.h"
#include "platform/File.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string ScratchPath(const char* what)
{
    return std::string("/tmp/tessel_ppm_fuzz_") + std::to_string(::getpid()) + what;
}

bool SamePlane(const Raster<unsigned char>& a, const Raster<unsigned char>& b)
{
    if (a.rows != b.rows || a.cols != b.cols) {
        return false;
    }
    for (int i = 0; i < a.rows * a.cols; ++i) {
        if (a.data[i] != b.data[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string in_path = ScratchPath(".in.ppm");
    static const std::string out_path = ScratchPath(".out.ppm");
    {
        tessel::File f;
        if (!f.Open(in_path, tessel::File::Mode::Create) || !f.Write(data, size)) {
            return 0;
        }
    }
    ColorRaster<unsigned char> image;
    image.SetSize(1, 1);
    image.R.Data(0, 0) = 17;
    if (!ReadPPM(image, in_path.c_str())) {
        // A refused file leaves the image as it was.
        if (image.rows != 1 || image.cols != 1 || image.R.Data(0, 0) != 17) {
            std::abort();
        }
        return 0;
    }
    Raster<unsigned char> grey;
    if (!ReadPPMGray(grey, in_path.c_str()) || !SamePlane(grey, image.R)) {
        std::abort();
    }
    if (WritePPM(image, out_path.c_str())) {
        ColorRaster<unsigned char> back;
        if (!ReadPPM(back, out_path.c_str()) || !SamePlane(back.R, image.R) ||
            !SamePlane(back.G, image.G) || !SamePlane(back.B, image.B)) {
            std::abort();
        }
    }
    return 0;
}
