#pragma once

#include "partition/mcmcLayerRegion.h"
#include "platform/File.h"
#include "tests/support/ScratchFolder.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tessel::test {

/// The bytes the layer's Write puts in a file, written into `folder` and read back: two
/// partitions compare record for record through them.
inline std::vector<std::uint8_t> LayerFileImage(const mcmcLayerRegion& p,
                                                const ScratchFolder& folder)
{
    const std::string path = folder.Path("layer.bin");
    {
        File file;
        EXPECT_TRUE(file.Open(path, File::Mode::Create));
        EXPECT_TRUE(p.Write(file));
    }
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(ReadWholeFile(path, bytes));
    return bytes;
}

}  // namespace tessel::test
