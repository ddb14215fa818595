#pragma once

#include "numeric/zelt_Raster.h"
#include "partition/IntBox.h"

namespace tessel {

/// The pieces of a two-sided map: `pieces` := `sides` (image-sized, 0 outside the region, whose
/// pixels lie inside `box` with a margin of zeros where the box does not meet the image edge)
/// relabelled as Raster<int>::RelabelRegions (false) does on the whole map, every value naming
/// one 4-connected piece. Returns the largest label afterwards (kRelabelOverflow when the
/// relabelling ran out of its tables).
///
/// When the zeros around the region are one piece and keep 0 within the box, they keep it in the
/// image too (where they only grow), and every other piece lies inside the box, so relabelling
/// the box alone gives the same labels: only the box is then computed and written (`pieces` is
/// 0 elsewhere); otherwise the whole map is relabelled. `scratch` keeps the box
/// and `written` the part of `pieces` the last call wrote, so a call clears only that.
int RelabelClusterPieces(const Matrix<int>& sides, const IntBox& box, Raster<int>& pieces,
                         Raster<int>& scratch, IntBox& written);

}  // namespace tessel
