// TIFF header and image file directory parsing, out-of-line value readers and
// the byte-range arithmetic of fetching them.
//
// Reference: TIFF Revision 6.0 (Adobe, 1992), section 2: an 8-byte header
// ("II" or "MM", 42, offset of the first IFD), then directories of a 16-bit
// entry count, 12-byte entries and the 32-bit offset of the next directory.
// A value that fits in 4 bytes is stored in the entry itself, left-justified:
// it occupies the first bytes of the value field as they lie in the file,
// which for a big-endian SHORT is the high half of the field read as a LONG.
#include "halvorn/cloud/ifd.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

namespace halvorn::cloud {
namespace {

template <class T>
T load(const std::uint8_t* p, bool big_endian) noexcept
{
    T v;
    std::memcpy(&v, p, sizeof v);
    if (big_endian != (std::endian::native == std::endian::big)) v = std::byteswap(v);
    return v;
}

// Decodes up to `count` values of `size` bytes from `bytes`, skipping those
// that do not fit; the reservation is bounded by what the bytes can hold, not
// by the count the file claims.
template <class Out, class Decode>
std::vector<Out> read_values(std::uint32_t count, std::size_t size, std::span<const std::uint8_t> bytes,
                             Decode decode)
{
    const std::size_t n = std::min<std::size_t>(count, bytes.size() / size);
    std::vector<Out> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(decode(bytes.data() + i * size));
    return out;
}

const TagBytes* find_fetched(std::span<const TagBytes> fetched, std::uint16_t tag) noexcept
{
    for (const auto& f : fetched)
        if (f.tag == tag) return &f;
    return nullptr;
}

const IfdEntry* find_entry(std::span<const IfdEntry> entries, std::uint16_t tag) noexcept
{
    for (const auto& e : entries)
        if (e.tag == tag) return &e;
    return nullptr;
}

}  // namespace

std::size_t tiff_type_size(std::uint16_t field_type) noexcept
{
    switch (field_type) {
    case 3: return 2;   // SHORT
    case 4: return 4;   // LONG
    case 5: return 8;   // RATIONAL
    case 6: return 1;   // SBYTE
    case 7: return 1;   // UNDEFINED
    case 8: return 2;   // SSHORT
    case 9: return 4;   // SLONG
    case 10: return 8;  // SRATIONAL
    case 11: return 4;  // FLOAT
    case 12: return 8;  // DOUBLE
    case 13: return 1;
    case 14: return 1;
    case 15: return 1;
    case 16: return 8;  // LONG8
    default: return 1;  // BYTE, ASCII and unknown codes
    }
}

std::uint64_t entry_byte_length(const IfdEntry& entry) noexcept
{
    return static_cast<std::uint64_t>(entry.count) * tiff_type_size(entry.field_type);
}

std::array<std::uint8_t, 4> inline_value_bytes(bool big_endian, const IfdEntry& entry) noexcept
{
    const std::uint32_t v = entry.value_offset;
    if (big_endian)
        return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

CloudResult<TiffHeader> parse_header(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < 8) return std::unexpected(CloudError::invalid_tiff("header too short"));
    if (bytes[0] != bytes[1] || (bytes[0] != 'I' && bytes[0] != 'M'))
        return std::unexpected(CloudError::invalid_tiff("invalid byte order marker"));
    const bool big_endian = bytes[0] == 'M';
    const auto magic = load<std::uint16_t>(bytes.data() + 2, big_endian);
    if (magic != 42) return std::unexpected(CloudError::invalid_tiff("expected magic 42, got " + std::to_string(magic)));
    return TiffHeader{load<std::uint32_t>(bytes.data() + 4, big_endian), big_endian};
}

CloudResult<ParsedIfd> parse_ifd(bool big_endian, std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < 2) return std::unexpected(CloudError::invalid_tiff("IFD too short"));
    const std::size_t n = load<std::uint16_t>(bytes.data(), big_endian);
    const std::size_t needed = n * 12 + 6;
    if (bytes.size() < needed)
        return std::unexpected(CloudError::invalid_tiff("IFD needs " + std::to_string(needed) + " bytes but only " +
                                                        std::to_string(bytes.size()) + " available"));
    ParsedIfd out;
    out.entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* p = bytes.data() + 2 + 12 * i;
        IfdEntry e;
        e.tag = load<std::uint16_t>(p, big_endian);
        e.field_type = load<std::uint16_t>(p + 2, big_endian);
        e.count = load<std::uint32_t>(p + 4, big_endian);
        e.value_offset = load<std::uint32_t>(p + 8, big_endian);
        e.is_inline = entry_byte_length(e) <= 4;
        out.entries.push_back(e);
    }
    out.next_ifd_offset = load<std::uint32_t>(bytes.data() + 2 + 12 * n, big_endian);
    return out;
}

std::vector<std::uint64_t> read_offset_values_u64(bool big_endian, const IfdEntry& entry,
                                                  std::span<const std::uint8_t> bytes)
{
    switch (entry.field_type) {
    case 3:
        return read_values<std::uint64_t>(entry.count, 2, bytes,
                                          [&](const std::uint8_t* p) { return load<std::uint16_t>(p, big_endian); });
    case 4:
        return read_values<std::uint64_t>(entry.count, 4, bytes,
                                          [&](const std::uint8_t* p) { return load<std::uint32_t>(p, big_endian); });
    case 16:
        return read_values<std::uint64_t>(entry.count, 8, bytes,
                                          [&](const std::uint8_t* p) { return load<std::uint64_t>(p, big_endian); });
    default: return {};
    }
}

std::vector<double> read_offset_values_f64(bool big_endian, const IfdEntry& entry, std::span<const std::uint8_t> bytes)
{
    switch (entry.field_type) {
    case 12:
        return read_values<double>(entry.count, 8, bytes, [&](const std::uint8_t* p) {
            return std::bit_cast<double>(load<std::uint64_t>(p, big_endian));
        });
    case 11:
        return read_values<double>(entry.count, 4, bytes, [&](const std::uint8_t* p) {
            return static_cast<double>(std::bit_cast<float>(load<std::uint32_t>(p, big_endian)));
        });
    default: return {};
    }
}

namespace {

// Lossy UTF-8 decoding: each maximal ill-formed subpart becomes one U+FFFD
// (the Unicode Standard's recommended substitution, chapter 3.9).
std::string utf8_lossy(std::span<const std::uint8_t> s)
{
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t b = s[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t need = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b == 0xE0) need = 2, lo = 0xA0;
        else if (b >= 0xE1 && b <= 0xEC) need = 2;
        else if (b == 0xED) need = 2, hi = 0x9F;
        else if (b >= 0xEE && b <= 0xEF) need = 2;
        else if (b == 0xF0) need = 3, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) need = 3;
        else if (b == 0xF4) need = 3, hi = 0x8F;
        if (need == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t j = 1;
        for (; j <= need && i + j < s.size(); ++j) {
            const std::uint8_t c = s[i + j];
            if (c < (j == 1 ? lo : 0x80) || c > (j == 1 ? hi : 0xBF)) break;
        }
        if (j == need + 1) {
            out.append(reinterpret_cast<const char*>(s.data() + i), need + 1);
        } else {
            out += kReplacement;
        }
        i += j;
    }
    return out;
}

}  // namespace

std::string read_offset_ascii(const IfdEntry& entry, std::span<const std::uint8_t> bytes)
{
    auto text = bytes.first(std::min<std::size_t>(entry.count, bytes.size()));
    const auto nul = std::find(text.begin(), text.end(), std::uint8_t{0});
    return utf8_lossy(text.first(static_cast<std::size_t>(nul - text.begin())));
}

std::vector<std::uint64_t> entry_values_u64(bool big_endian, const IfdEntry& entry, std::span<const TagBytes> fetched)
{
    if (entry.is_inline) {
        // Inline values are the value field's bytes as they lie in the file,
        // so the out-of-line reader decodes them in the file's byte order.
        const auto raw = inline_value_bytes(big_endian, entry);
        return read_offset_values_u64(big_endian, entry, raw);
    }
    const TagBytes* f = find_fetched(fetched, entry.tag);
    if (f == nullptr) return {};
    return read_offset_values_u64(big_endian, entry, f->bytes);
}

std::vector<ValueRequest> value_requests(std::span<const IfdEntry> entries, std::span<const std::uint16_t> tags)
{
    std::vector<ValueRequest> out;
    for (const auto& e : entries) {
        if (e.is_inline || std::find(tags.begin(), tags.end(), e.tag) == tags.end()) continue;
        out.push_back({e.tag, e.value_offset, entry_byte_length(e)});
    }
    return out;
}

CloudResult<IfdInfo> build_ifd_info(bool big_endian, std::vector<IfdEntry> entries, std::span<const TagBytes> fetched)
{
    IfdInfo info;
    auto values = [&](std::uint16_t tag) -> std::optional<std::vector<std::uint64_t>> {
        const IfdEntry* e = find_entry(entries, tag);
        if (e == nullptr) return std::nullopt;
        return entry_values_u64(big_endian, *e, fetched);
    };
    // A present tag whose data is short or empty falls back to the default,
    // exactly as an absent one does.
    auto scalar = [&](std::uint16_t tag, std::uint64_t fallback) -> std::uint64_t {
        const auto v = values(tag);
        return v && !v->empty() ? v->front() : fallback;
    };

    if (auto v = values(tiff_tag::kTileOffsets)) info.tile_offsets = std::move(*v);
    if (auto v = values(tiff_tag::kTileByteCounts)) info.tile_byte_counts = std::move(*v);
    info.width = static_cast<std::uint32_t>(scalar(tiff_tag::kImageWidth, 0));
    info.height = static_cast<std::uint32_t>(scalar(tiff_tag::kImageLength, 0));
    info.tile_width = static_cast<std::uint32_t>(scalar(tiff_tag::kTileWidth, info.width));
    info.tile_height = static_cast<std::uint32_t>(scalar(tiff_tag::kTileLength, info.height));
    info.bits_per_sample = static_cast<std::uint16_t>(scalar(tiff_tag::kBitsPerSample, 8));
    info.sample_format = static_cast<std::uint16_t>(scalar(tiff_tag::kSampleFormat, 1));
    info.compression = static_cast<std::uint16_t>(scalar(tiff_tag::kCompression, 1));
    info.samples_per_pixel = static_cast<std::uint16_t>(scalar(tiff_tag::kSamplesPerPixel, 1));
    info.planar_configuration = static_cast<std::uint16_t>(scalar(tiff_tag::kPlanarConfiguration, 1));
    info.predictor = static_cast<std::uint16_t>(scalar(tiff_tag::kPredictor, 1));
    info.entries = std::move(entries);

    // Every tile index and pixel position is computed by dividing by the tile
    // size; a zero (a TileWidth of 0, or no tile tags and no ImageWidth) is
    // rejected here rather than trapping there.
    if (info.tile_width == 0 || info.tile_height == 0)
        return std::unexpected(CloudError::invalid_tiff("tile width and length must be > 0 (got " +
                                                        std::to_string(info.tile_width) + " x " +
                                                        std::to_string(info.tile_height) + ")"));
    return info;
}

CloudResult<DirectoryWindowPlan> plan_directory_window(std::uint64_t prefix_length, std::uint64_t ifd_offset,
                                                       std::optional<std::uint64_t> content_length)
{
    const std::uint64_t o = ifd_offset;
    const std::uint64_t window_end = o + kIfdWindowBytes;
    if (window_end <= prefix_length) return DirectoryWindowPlan{o, window_end, std::nullopt};
    if (o < prefix_length) {
        std::uint64_t end = window_end;
        if (content_length && *content_length < window_end) end = *content_length;
        // A content length inside the prefix (a server that misreports it)
        // leaves nothing to fetch rather than a negative range.
        if (end <= prefix_length) return DirectoryWindowPlan{o, prefix_length, std::nullopt};
        return DirectoryWindowPlan{o, prefix_length, ByteRange{prefix_length, end - prefix_length}};
    }
    if (content_length && *content_length != 0) {
        if (*content_length <= o)
            return std::unexpected(CloudError::invalid_tiff("IFD offset " + std::to_string(o) +
                                                            " lies beyond the end of the file (" +
                                                            std::to_string(*content_length) + " bytes)"));
        return DirectoryWindowPlan{0, 0, ByteRange{o, std::min(*content_length - o, kIfdWindowBytes)}};
    }
    return DirectoryWindowPlan{0, 0, ByteRange{o, kIfdWindowBytes}};
}

ValueFetchPlan plan_value_fetch(std::uint64_t prefix_length, std::uint64_t offset, std::uint64_t length,
                                std::optional<std::uint64_t> content_length) noexcept
{
    if (offset + length <= prefix_length) return {true, {offset, length}};
    if (content_length && *content_length != 0 && *content_length < offset + length)
        length = *content_length > offset ? *content_length - offset : 0;
    return {false, {offset, length}};
}

CloudResult<void> IfdChainGuard::visit(std::uint32_t offset)
{
    if (!seen_.insert(offset).second)
        return std::unexpected(CloudError::invalid_tiff("IFD chain loops back to offset " + std::to_string(offset)));
    return {};
}

}  // namespace halvorn::cloud
