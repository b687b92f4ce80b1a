// Coordinate reference system attached to a raster.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace halvorn {

// An EPSG code plus two free-text fields. No operation of the library reads
// the texts; they travel with the record so that a reader which knows a WKT
// or a human-readable name can keep it.
struct CRS {
    std::optional<std::uint32_t> epsg;
    std::optional<std::string> name;
    std::optional<std::string> wkt;

    friend bool operator==(const CRS&, const CRS&) = default;
};

}  // namespace halvorn
