// Georeferencing of a GeoTIFF: the affine transform, the EPSG code and the
// GDAL nodata value of the first directory.
//
// References: the GeoTIFF 1.0 specification (Ritter and Ruth, 1995), sections
// 2.6 (ModelPixelScale, ModelTiepoint, ModelTransformation) and 2.4 (the
// GeoKey directory); GDAL_NODATA (tag 42113) is GDAL's ASCII nodata tag.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "halvorn/cloud/ifd.hpp"
#include "halvorn/core/crs.hpp"
#include "halvorn/core/raster/grid.hpp"

namespace halvorn::cloud {

struct GeoTiffMeta {
    GeoTransform transform;
    std::optional<CRS> crs;  // carries only `epsg`
    std::optional<double> nodata;
};

// `entries` are the first directory's; `fetched` holds the out-of-line values
// of its GeoTIFF tags as (tag, bytes) pairs. Missing or short data never
// fails: the transform falls back to (0, 0, 1, -1, 0, 0), the CRS and the
// nodata value to none.
GeoTiffMeta extract_geotiff_meta(bool big_endian, std::span<const IfdEntry> entries,
                                 std::span<const TagBytes> fetched);

}  // namespace halvorn::cloud
