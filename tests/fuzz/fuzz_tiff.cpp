// Fuzz target: header, directory chain, value readers, the level record and
// the GeoTIFF georeferencing over arbitrary bytes, the whole input standing
// for the reader's prefix.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "halvorn/cloud/geotiff_keys.hpp"
#include "halvorn/cloud/ifd.hpp"

using namespace halvorn::cloud;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The input serves both as the prefix the reader holds and as the whole file, so every offset
    // is measured against size.
    const std::span<const std::uint8_t> file(data, size);
    const auto header = parse_header(file);
    if (!header) return 0;
    const bool be = header->big_endian;

    // Fetches each requested tag value from the input, cutting its range down to the input's end,
    // so offsets past the end give short or empty byte vectors rather than reads outside data.
    auto fetch = [&](std::span<const IfdEntry> entries, std::span<const std::uint16_t> tags) {
        std::vector<TagBytes> out;
        for (const auto& r : value_requests(entries, tags)) {
            const auto plan = plan_value_fetch(size, r.offset, r.length, size);
            // Clamped twice: with size 100, offset 90 and length 50, begin is 90 and end is 100,
            // so 10 bytes are copied.
            const std::uint64_t begin = std::min<std::uint64_t>(plan.range.offset, size);
            const std::uint64_t end = std::min<std::uint64_t>(begin + std::min<std::uint64_t>(plan.range.length, size), size);
            out.push_back({r.tag, std::vector<std::uint8_t>(data + begin, data + end)});
        }
        return out;
    };

    HeldBytes held;
    // The held bytes start at offset 0 and cover the whole input, so every window is planned
    // against the fuzz data alone.
    held.add(0, std::vector<std::uint8_t>(data, data + size));
    IfdChainGuard guard;
    std::uint64_t offset = header->first_ifd_offset;
    bool first = true;
    while (offset != 0) {
        // The walk ends at the first offset the guard refuses, so the loop cannot run forever on a
        // chain that links back to an earlier directory.
        if (!guard.visit(offset)) break;
        const auto plan = held.plan_window(offset, size);
        if (!plan) break;
        const auto ifd = parse_ifd(be, held.from(offset, kIfdWindowBytes), header->big_tiff);
        if (!ifd) break;
        (void)subfile_type_of(be, ifd->entries);
        const auto values = fetch(ifd->entries, kIfdValueTags);
        for (const auto& e : ifd->entries) {
            for (const auto& v : values) {
                if (v.tag != e.tag) continue;
                (void)read_offset_values_u64(be, e, v.bytes);
                (void)read_offset_values_f64(be, e, v.bytes);
                (void)read_offset_ascii(e, v.bytes);
            }
        }
        if (const auto info = build_ifd_info(be, ifd->entries, values))
            for (std::size_t row = 0; row < 4; ++row) (void)info->rows_in_tile_row(row);
        // GeoTIFF keys are read from the first directory only, with their own tag values fetched
        // separately.
        if (first) (void)extract_geotiff_meta(be, ifd->entries, fetch(ifd->entries, kGeoTiffValueTags));
        first = false;
        offset = ifd->next_ifd_offset;
    }
    return 0;
}
