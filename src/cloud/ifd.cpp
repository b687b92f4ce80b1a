// TIFF header and image file directory parsing, out-of-line value readers and
// the byte-range arithmetic of fetching them.
//
// Reference: TIFF Revision 6.0 (Adobe, 1992), section 2: an 8-byte header
// ("II" or "MM", 42, offset of the first IFD), then directories of a 16-bit
// entry count, 12-byte entries and the 32-bit offset of the next directory.
// A value that fits in 4 bytes is stored in the entry itself, left-justified:
// it occupies the first bytes of the value field as they lie in the file,
// which for a big-endian SHORT is the high half of the field read as a LONG.
// BigTIFF (Aware Systems, 2004) widens all of it: a 16-byte header ("II" or
// "MM", 43, offset size 8, 0, the 64-bit first offset), 64-bit entry counts,
// 20-byte entries with 64-bit counts and 8-byte value fields, 64-bit next
// offsets. Every count read from the file is bounded the same way in both:
// by the bytes that are there, never by the number the file claims.
#include "halvorn/cloud/ifd.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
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
std::vector<Out> read_values(std::uint64_t count, std::size_t size, std::span<const std::uint8_t> bytes,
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
    case 17: return 8;  // SLONG8 (BigTIFF)
    case 18: return 8;  // IFD8 (BigTIFF)
    default: return 1;  // BYTE, ASCII and unknown codes
    }
}

std::uint64_t entry_byte_length(const IfdEntry& entry) noexcept
{
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(entry.count, tiff_type_size(entry.field_type), &bytes))
        return std::numeric_limits<std::uint64_t>::max();
    return bytes;
}

std::vector<std::uint8_t> inline_value_bytes(bool big_endian, const IfdEntry& entry)
{
    const int width = entry.big_tiff ? 8 : 4;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width));
    for (int i = 0; i < width; ++i) {
        const int shift = big_endian ? 8 * (width - 1 - i) : 8 * i;
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(entry.value_offset >> shift);
    }
    return out;
}

CloudResult<TiffHeader> parse_header(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < 8) return std::unexpected(CloudError::invalid_tiff("header too short"));
    if (bytes[0] != bytes[1] || (bytes[0] != 'I' && bytes[0] != 'M'))
        return std::unexpected(CloudError::invalid_tiff("invalid byte order marker"));
    const bool big_endian = bytes[0] == 'M';
    const auto magic = load<std::uint16_t>(bytes.data() + 2, big_endian);
    if (magic == 43) {
        if (bytes.size() < 16) return std::unexpected(CloudError::invalid_tiff("BigTIFF header too short"));
        const auto offset_size = load<std::uint16_t>(bytes.data() + 4, big_endian);
        if (offset_size != 8 || load<std::uint16_t>(bytes.data() + 6, big_endian) != 0)
            return std::unexpected(
                CloudError::invalid_tiff("BigTIFF offset size must be 8, got " + std::to_string(offset_size)));
        return TiffHeader{load<std::uint64_t>(bytes.data() + 8, big_endian), big_endian, true};
    }
    if (magic != 42)
        return std::unexpected(CloudError::invalid_tiff("expected magic 42 or 43, got " + std::to_string(magic)));
    return TiffHeader{load<std::uint32_t>(bytes.data() + 4, big_endian), big_endian, false};
}

CloudResult<ParsedIfd> parse_ifd(bool big_endian, std::span<const std::uint8_t> bytes, bool big_tiff)
{
    // Field widths of the two layouts: entry count, entry, value field, next offset.
    const std::size_t count_bytes = big_tiff ? 8 : 2;
    const std::size_t entry_bytes = big_tiff ? 20 : 12;
    const std::size_t offset_bytes = big_tiff ? 8 : 4;
    if (bytes.size() < count_bytes) return std::unexpected(CloudError::invalid_tiff("IFD too short"));
    const std::uint64_t n = big_tiff ? load<std::uint64_t>(bytes.data(), big_endian)
                                     : load<std::uint16_t>(bytes.data(), big_endian);
    // A 64-bit count can exceed any size; the needed length saturates.
    std::uint64_t needed = 0;
    if (__builtin_mul_overflow(n, entry_bytes, &needed) ||
        __builtin_add_overflow(needed, count_bytes + offset_bytes, &needed))
        needed = std::numeric_limits<std::uint64_t>::max();
    if (bytes.size() < needed)
        return std::unexpected(CloudError::invalid_tiff("IFD needs " + std::to_string(needed) + " bytes but only " +
                                                        std::to_string(bytes.size()) + " available"));
    ParsedIfd out;
    out.entries.reserve(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* p = bytes.data() + count_bytes + entry_bytes * i;
        IfdEntry e;
        e.tag = load<std::uint16_t>(p, big_endian);
        e.field_type = load<std::uint16_t>(p + 2, big_endian);
        e.count = big_tiff ? load<std::uint64_t>(p + 4, big_endian) : load<std::uint32_t>(p + 4, big_endian);
        e.value_offset = big_tiff ? load<std::uint64_t>(p + 12, big_endian) : load<std::uint32_t>(p + 8, big_endian);
        e.is_inline = entry_byte_length(e) <= offset_bytes;
        e.big_tiff = big_tiff;
        out.entries.push_back(e);
    }
    const std::uint8_t* next = bytes.data() + count_bytes + entry_bytes * n;
    out.next_ifd_offset = big_tiff ? load<std::uint64_t>(next, big_endian) : load<std::uint32_t>(next, big_endian);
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

    info.width = static_cast<std::uint32_t>(scalar(tiff_tag::kImageWidth, 0));
    info.height = static_cast<std::uint32_t>(scalar(tiff_tag::kImageLength, 0));
    if (auto v = values(tiff_tag::kTileOffsets)) {
        info.tile_offsets = std::move(*v);
        if (auto c = values(tiff_tag::kTileByteCounts)) info.tile_byte_counts = std::move(*c);
        info.tile_width = static_cast<std::uint32_t>(scalar(tiff_tag::kTileWidth, info.width));
        info.tile_height = static_cast<std::uint32_t>(scalar(tiff_tag::kTileLength, info.height));
    } else if (auto s = values(tiff_tag::kStripOffsets)) {
        // Strips are tiles of the full width. RowsPerStrip defaults to 2^32 - 1
        // (one strip) and may exceed the height; the tile is the image then.
        info.striped = true;
        info.tile_offsets = std::move(*s);
        if (auto c = values(tiff_tag::kStripByteCounts)) info.tile_byte_counts = std::move(*c);
        info.tile_width = info.width;
        info.tile_height = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(scalar(tiff_tag::kRowsPerStrip, 0xFFFFFFFFu), info.height));
    } else {
        info.tile_width = static_cast<std::uint32_t>(scalar(tiff_tag::kTileWidth, info.width));
        info.tile_height = static_cast<std::uint32_t>(scalar(tiff_tag::kTileLength, info.height));
    }
    info.bits_per_sample = static_cast<std::uint16_t>(scalar(tiff_tag::kBitsPerSample, 8));
    info.sample_format = static_cast<std::uint16_t>(scalar(tiff_tag::kSampleFormat, 1));
    info.compression = static_cast<std::uint16_t>(scalar(tiff_tag::kCompression, 1));
    info.samples_per_pixel = static_cast<std::uint16_t>(scalar(tiff_tag::kSamplesPerPixel, 1));
    info.planar_configuration = static_cast<std::uint16_t>(scalar(tiff_tag::kPlanarConfiguration, 1));
    info.predictor = static_cast<std::uint16_t>(scalar(tiff_tag::kPredictor, 1));
    info.subfile_type = static_cast<std::uint32_t>(scalar(tiff_tag::kNewSubfileType, 0));
    info.entries = std::move(entries);

    // Samples are decoded one per pixel: several bands, interleaved by pixel
    // or stored as separate planes, would be read as one band's garbage or as
    // band 1 alone.
    if (info.samples_per_pixel != 1)
        return std::unexpected(CloudError::unsupported_planar_config(info.samples_per_pixel,
                                                                     info.planar_configuration));

    // Every tile index and pixel position is computed by dividing by the tile
    // size; a zero (a TileWidth of 0, or no tile tags and no ImageWidth) is
    // rejected here rather than trapping there.
    if (info.tile_width == 0 || info.tile_height == 0)
        return std::unexpected(CloudError::invalid_tiff("tile width and length must be > 0 (got " +
                                                        std::to_string(info.tile_width) + " x " +
                                                        std::to_string(info.tile_height) + ")"));
    return info;
}

std::size_t IfdInfo::rows_in_tile_row(std::size_t row) const noexcept
{
    if (!striped) return tile_height;
    const std::size_t first = row * tile_height;
    return first >= height ? 0 : std::min<std::size_t>(tile_height, height - first);
}

bool is_overview_level(std::uint32_t subfile_type) noexcept
{
    return (subfile_type & IfdInfo::kReducedResolution) != 0 && (subfile_type & IfdInfo::kTransparencyMask) == 0;
}

std::uint32_t subfile_type_of(bool big_endian, std::span<const IfdEntry> entries)
{
    const IfdEntry* e = find_entry(entries, tiff_tag::kNewSubfileType);
    if (e == nullptr) return 0;
    // A LONG with one value: always inline, so nothing needs fetching.
    const auto v = entry_values_u64(big_endian, *e, {});
    return v.empty() ? 0 : static_cast<std::uint32_t>(v.front());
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

void HeldBytes::add(std::uint64_t offset, std::vector<std::uint8_t> bytes)
{
    if (bytes.empty()) return;
    for (Run& r : runs_) {
        if (r.offset + r.bytes.size() == offset) {
            r.bytes.insert(r.bytes.end(), bytes.begin(), bytes.end());
            return;
        }
    }
    runs_.push_back({offset, std::move(bytes)});
}

const HeldBytes::Run* HeldBytes::run_holding(std::uint64_t offset) const noexcept
{
    // The longest held stretch from `offset` wins where runs overlap.
    const Run* best = nullptr;
    for (const Run& r : runs_)
        if (offset >= r.offset && offset - r.offset < r.bytes.size() &&
            (best == nullptr || r.offset + r.bytes.size() > best->offset + best->bytes.size()))
            best = &r;
    return best;
}

std::span<const std::uint8_t> HeldBytes::from(std::uint64_t offset, std::uint64_t length) const noexcept
{
    const Run* r = run_holding(offset);
    if (r == nullptr) return {};
    const std::uint64_t at = offset - r->offset;
    return std::span(r->bytes).subspan(at, std::min<std::uint64_t>(length, r->bytes.size() - at));
}

bool HeldBytes::holds_directory(std::uint64_t offset, bool big_endian, bool big_tiff) const
{
    return parse_ifd(big_endian, from(offset, kIfdWindowBytes), big_tiff).has_value();
}

CloudResult<DirectoryWindowPlan> HeldBytes::plan_window(std::uint64_t offset,
                                                        std::optional<std::uint64_t> content_length) const
{
    const Run* r = run_holding(offset);
    if (r == nullptr) return plan_directory_window(0, offset, content_length);
    std::optional<std::uint64_t> rest;
    if (content_length && *content_length >= r->offset) rest = *content_length - r->offset;
    auto plan = plan_directory_window(r->bytes.size(), offset - r->offset, rest);
    if (!plan) return plan;
    plan->prefix_begin += r->offset;
    plan->prefix_end += r->offset;
    if (plan->fetch) plan->fetch->offset += r->offset;
    return plan;
}

std::optional<ByteRange> HeldBytes::missing_value(std::uint64_t offset, std::uint64_t length,
                                                  std::optional<std::uint64_t> content_length) const noexcept
{
    const ByteRange range = plan_value_fetch(0, offset, length, content_length).range;
    if (range.length == 0 || from(range.offset, range.length).size() == range.length) return std::nullopt;
    return range;
}

CloudResult<void> IfdChainGuard::visit(std::uint64_t offset)
{
    if (!seen_.insert(offset).second)
        return std::unexpected(CloudError::invalid_tiff("IFD chain loops back to offset " + std::to_string(offset)));
    return {};
}

}  // namespace halvorn::cloud
