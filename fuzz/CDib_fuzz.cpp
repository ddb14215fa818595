// libFuzzer target for the BMP reader: any byte string, read as a file, must either be refused
// with a message or give an image whose every pixel, L*u*v* value and saved form can be had.
#include "app/CDib.h"
#include "platform/File.h"
#include "platform/MessageBox.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

volatile unsigned long g_sink = 0;

class SilentMessageBox : public tessel::MessageBoxService {
public:
    tessel::MsgAnswer Show(const std::string&, const std::string&, tessel::MsgButtons,
                           tessel::MsgIcon) override
    {
        return tessel::MsgAnswer::Ok;
    }
};

std::string ScratchPath(const char* what)
{
    return std::string("/tmp/tessel_cdib_fuzz_") + std::to_string(::getpid()) + what;
}

/// Removes the run's scratch files however the run ends, so none is left behind.
class RemoveWhenDone {
public:
    explicit RemoveWhenDone(const std::string& path)
        : m_path(path)
    {}
    ~RemoveWhenDone() { std::remove(m_path.c_str()); }
    RemoveWhenDone(const RemoveWhenDone&) = delete;
    RemoveWhenDone& operator=(const RemoveWhenDone&) = delete;

private:
    const std::string& m_path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static SilentMessageBox silent;
    tessel::SetMessageBoxService(&silent);
    static const std::string in_path = ScratchPath(".in.bmp");
    static const std::string out_path = ScratchPath(".out.bmp");
    const RemoveWhenDone remove_in(in_path);
    const RemoveWhenDone remove_out(out_path);
    {
        tessel::File f;
        if (!f.Open(in_path, tessel::File::Mode::Create) || !f.Write(data, size)) {
            return 0;
        }
    }
    CDib dib;
    tessel::File in;
    if (!in.Open(in_path, tessel::File::Mode::Read) || !dib.Read(&in, nullptr)) {
        return 0;
    }
    // Touch every pixel and the corners of the saved forms.
    const int w = dib.Width();
    const int h = dib.Height();
    unsigned long sum = 0;
    for (int i = 0; i < h; ++i) {
        for (int j = 0; j < w; ++j) {
            unsigned char r = 0, g = 0, b = 0;
            int L = 0, u = 0, v = 0;
            dib.GetPixel(i, j, r, g, b);
            dib.GetLuv(i, j, L, u, v);
            sum += r + g + b + static_cast<unsigned>(L);
        }
    }
    dib.IsColor();
    tessel::File out;
    if (out.Open(out_path, tessel::File::Mode::Create)) {
        dib.SaveRegion(&out, 0, 0, w - 1, h - 1, nullptr);
        dib.SaveRegion(&out, w / 2, h / 2, w - 1, h - 1, nullptr);
    }
    g_sink = sum;  // keeps the loop from being optimised away
    return 0;
}
