#pragma once

#include "cues/EdgeLinker.h"
#include "numeric/ColorRaster.h"
#include "platform/TextSink.h"

#include <cstdint>
#include <vector>

namespace tessel::bench {

/// A photograph of samples/ (e.g. "coffee.bmp"), read once and kept; exits when it cannot be
/// read, since no benchmark means anything without it.
const ColorRaster<unsigned char>& SamplePhotograph(const char* name);

/// Peak resident memory of the process so far, in megabytes.
double PeakResidentMegabytes();

/// Drops the diagnostic texts while it lives: the clustering writes progress marks that
/// would drown the report.
class QuietDiagnostics {
public:
    QuietDiagnostics() = default;
    QuietDiagnostics(const QuietDiagnostics&) = delete;
    QuietDiagnostics& operator=(const QuietDiagnostics&) = delete;

private:
    DiscardingTextSink m_sink;
    ScopedTextSink m_guard{&m_sink};
};

/// A caller-owned plane as the document builds them for the edge linker.
struct OwnedIntPlane {
    OwnedIntPlane(int rows, int cols);
    /// A copy of one colour channel.
    explicit OwnedIntPlane(const Raster<unsigned char>& channel);

    std::vector<std::int32_t> values;
    std::vector<std::int32_t*> row_ptrs;
    IntPlane plane;
};

}  // namespace tessel::bench
