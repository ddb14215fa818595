#pragma once

#include <cstdint>

/// Inclusive pixel box, columns first: a region's bounding box, a polygon's box and a model's
/// batch window all use this order.
struct IntBox {
    std::int32_t col0 = 0;
    std::int32_t col1 = 0;
    std::int32_t row0 = 0;
    std::int32_t row1 = 0;
    bool operator==(const IntBox&) const = default;
};
