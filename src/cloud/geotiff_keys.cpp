// GeoTIFF georeferencing from ModelPixelScale + ModelTiepoint or from
// ModelTransformation, the CRS from the GeoKey directory, and GDAL_NODATA.
//
// Reference: the GeoTIFF 1.0 specification, 2.6.1 (raster-to-model
// transformation), 2.5.2.2 (GTRasterTypeGeoKey: PixelIsArea or PixelIsPoint)
// and 2.4 (GeoKeyDirectoryTag: a header of four SHORTs, KeyDirectoryVersion,
// KeyRevision, MinorRevision, NumberOfKeys, then one (KeyID,
// TIFFTagLocation, Count, Value_Offset) quadruple per key).
#include "halvorn/cloud/geotiff_keys.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

namespace halvorn::cloud {
namespace {

constexpr std::uint64_t kGtModelTypeGeoKey = 1024;
constexpr std::uint64_t kGtRasterTypeGeoKey = 1025;
constexpr std::uint64_t kGeographicTypeGeoKey = 2048;
constexpr std::uint64_t kProjectedCsTypeGeoKey = 3072;
constexpr std::uint64_t kModelTypeProjected = 1;
constexpr std::uint64_t kRasterPixelIsPoint = 2;
// The GeoTIFF code of a user-defined CRS: its definition lies in further
// keys, and it has no EPSG code.
constexpr std::uint64_t kUserDefined = 32767;

const IfdEntry* find_entry(std::span<const IfdEntry> entries, std::uint16_t tag) noexcept
{
    for (const auto& e : entries)
        if (e.tag == tag) return &e;
    return nullptr;
}

std::span<const std::uint8_t> fetched_bytes(std::span<const TagBytes> fetched, std::uint16_t tag) noexcept
{
    for (const auto& f : fetched)
        if (f.tag == tag) return f.bytes;
    return {};
}

std::vector<double> tag_f64(bool big_endian, std::span<const IfdEntry> entries, std::span<const TagBytes> fetched,
                            std::uint16_t tag)
{
    const IfdEntry* e = find_entry(entries, tag);
    if (e == nullptr) return {};
    if (e->is_inline) return read_offset_values_f64(big_endian, *e, inline_value_bytes(big_endian, *e));
    return read_offset_values_f64(big_endian, *e, fetched_bytes(fetched, tag));
}

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) noexcept
{
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// The whole text must be one decimal number (an optional sign, digits, a
// fraction, an exponent) or inf / infinity / nan in any case.
std::optional<double> parse_f64(std::string_view s) noexcept
{
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    double v = 0.0;
    const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    if (res.ec != std::errc{} || res.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

bool valid_utf8(std::span<const std::uint8_t> s) noexcept
{
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t b = s[i];
        std::size_t need = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b < 0x80) need = 0;
        else if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b == 0xE0) need = 2, lo = 0xA0;
        else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) need = 2;
        else if (b == 0xED) need = 2, hi = 0x9F;
        else if (b == 0xF0) need = 3, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) need = 3;
        else if (b == 0xF4) need = 3, hi = 0x8F;
        else return false;
        if (i + need >= s.size()) return false;
        for (std::size_t j = 1; j <= need; ++j) {
            const std::uint8_t c = s[i + j];
            if (c < (j == 1 ? lo : 0x80) || c > (j == 1 ? hi : 0xBF)) return false;
        }
        i += need + 1;
    }
    return true;
}

std::optional<double> nodata_of(bool big_endian, std::span<const IfdEntry> entries, std::span<const TagBytes> fetched)
{
    const IfdEntry* e = find_entry(entries, tiff_tag::kGdalNodata);
    if (e == nullptr) return std::nullopt;
    if (!e->is_inline) return parse_f64(trim(read_offset_ascii(*e, fetched_bytes(fetched, tiff_tag::kGdalNodata))));
    const auto raw = inline_value_bytes(big_endian, *e);
    if (!valid_utf8(raw)) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    return parse_f64(trim(text));
}

// The SHORT-valued keys the reader uses; 0 ("undefined") and absent are
// alike. Keys stored in another tag (TIFFTagLocation not 0) carry an offset
// into that tag, not a code, and are passed over.
struct GeoKeys {
    std::uint64_t model_type = 0;
    std::uint64_t raster_type = 0;
    std::uint64_t geographic = 0;
    std::uint64_t projected = 0;
};

GeoKeys geo_keys_of(bool big_endian, std::span<const IfdEntry> entries, std::span<const TagBytes> fetched)
{
    GeoKeys out;
    const IfdEntry* e = find_entry(entries, tiff_tag::kGeoKeyDirectory);
    if (e == nullptr) return out;
    const auto keys = entry_values_u64(big_endian, *e, fetched);
    if (keys.size() < 4) return out;
    // The declared key count is bounded by the quadruples actually present.
    const std::size_t n = std::min<std::size_t>(keys[3], keys.size() / 4 - 1);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t id = keys[4 + 4 * k];
        const std::uint64_t location = keys[5 + 4 * k];
        const std::uint64_t value = keys[7 + 4 * k];
        if (location != 0) continue;
        std::uint64_t* slot = id == kGtModelTypeGeoKey       ? &out.model_type
                              : id == kGtRasterTypeGeoKey    ? &out.raster_type
                              : id == kGeographicTypeGeoKey  ? &out.geographic
                              : id == kProjectedCsTypeGeoKey ? &out.projected
                                                             : nullptr;
        if (slot != nullptr && *slot == 0) *slot = value;
    }
    return out;
}

// A projected CRS names its geographic base in GeographicTypeGeoKey too, so
// that key names the CRS only when there is no projection: the projected key
// decides whenever it is set, and a model declared projected without it is a
// user-defined projection on that datum. A user-defined code has no EPSG
// code at all.
std::optional<CRS> crs_of(const GeoKeys& keys)
{
    std::uint64_t code = keys.projected;
    if (code == 0 && keys.model_type != kModelTypeProjected) code = keys.geographic;
    if (code == 0 || code == kUserDefined) return std::nullopt;
    return CRS{static_cast<std::uint32_t>(code), std::nullopt, std::nullopt};
}

}  // namespace

GeoTiffMeta extract_geotiff_meta(bool big_endian, std::span<const IfdEntry> entries, std::span<const TagBytes> fetched)
{
    GeoTiffMeta meta;
    const GeoKeys keys = geo_keys_of(big_endian, entries, fetched);
    const auto scale = tag_f64(big_endian, entries, fetched, tiff_tag::kModelPixelScale);
    const auto tie = tag_f64(big_endian, entries, fetched, tiff_tag::kModelTiepoint);
    bool georeferenced = true;
    if (scale.size() >= 2 && tie.size() >= 6) {
        // Only the first tiepoint (I, J, K, X, Y, Z) counts: raster (I, J)
        // sits at model (X, Y), and rows run south.
        const double sx = scale[0], sy = scale[1];
        meta.transform = GeoTransform{tie[3] - tie[0] * sx, tie[4] + tie[1] * sy, sx, -sy, 0.0, 0.0};
    } else if (const auto m = tag_f64(big_endian, entries, fetched, tiff_tag::kModelTransformation); m.size() >= 16) {
        // Row-major 4 x 4: x = m0 col + m1 row + m3, y = m4 col + m5 row + m7.
        meta.transform = GeoTransform{m[3], m[7], m[0], m[5], m[1], m[4]};
    } else {
        georeferenced = false;
    }
    if (georeferenced && keys.raster_type == kRasterPixelIsPoint) {
        // PixelIsPoint ties raster (0, 0) to the centre of the first pixel;
        // the transform maps pixel corners, so its origin moves back half a
        // pixel along both grid axes. GDAL reads such files the same way.
        GeoTransform& t = meta.transform;
        t.origin_x -= 0.5 * (t.pixel_width + t.row_rotation);
        t.origin_y -= 0.5 * (t.col_rotation + t.pixel_height);
    }
    meta.crs = crs_of(keys);
    meta.nodata = nodata_of(big_endian, entries, fetched);
    return meta;
}

}  // namespace halvorn::cloud
