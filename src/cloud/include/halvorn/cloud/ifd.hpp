// TIFF structure: the header, image file directories (IFDs), out-of-line
// tag values and the per-level record the COG reader works from.
//
// References: TIFF Revision 6.0 (Adobe, 1992), sections 2 ("TIFF Structure"),
// 3 (strips) and 15 (tiled images); the BigTIFF extension (Aware Systems,
// 2004: magic 43, 64-bit offsets and counts, 20-byte entries whose value field
// holds up to 8 bytes inline). Both are read the same way once parsed.
//
// Everything here is pure and synchronous. The reader fetches bytes; these
// functions say which bytes to fetch and what they mean.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "halvorn/cloud/byte_range.hpp"
#include "halvorn/cloud/error.hpp"

namespace halvorn::cloud {

// Tag numbers the reader uses (TIFF 6.0 and the GeoTIFF 1.0 specification;
// 42113 is the GDAL_NODATA private tag).
namespace tiff_tag {
inline constexpr std::uint16_t kNewSubfileType = 254;
inline constexpr std::uint16_t kImageWidth = 256;
inline constexpr std::uint16_t kImageLength = 257;
inline constexpr std::uint16_t kBitsPerSample = 258;
inline constexpr std::uint16_t kCompression = 259;
inline constexpr std::uint16_t kStripOffsets = 273;
inline constexpr std::uint16_t kSamplesPerPixel = 277;
inline constexpr std::uint16_t kRowsPerStrip = 278;
inline constexpr std::uint16_t kStripByteCounts = 279;
inline constexpr std::uint16_t kPlanarConfiguration = 284;
inline constexpr std::uint16_t kPredictor = 317;
inline constexpr std::uint16_t kTileWidth = 322;
inline constexpr std::uint16_t kTileLength = 323;
inline constexpr std::uint16_t kTileOffsets = 324;
inline constexpr std::uint16_t kTileByteCounts = 325;
inline constexpr std::uint16_t kSampleFormat = 339;
inline constexpr std::uint16_t kModelPixelScale = 33550;
inline constexpr std::uint16_t kModelTiepoint = 33922;
inline constexpr std::uint16_t kModelTransformation = 34264;
inline constexpr std::uint16_t kGeoKeyDirectory = 34735;
inline constexpr std::uint16_t kGdalNodata = 42113;
}  // namespace tiff_tag

struct TiffHeader {
    std::uint64_t first_ifd_offset = 0;
    bool big_endian = false;
    bool big_tiff = false;  // magic 43

    friend bool operator==(const TiffHeader&, const TiffHeader&) = default;
};

// One directory entry (12 bytes, 20 in BigTIFF). `value_offset` is the value
// field (4 bytes, 8 in BigTIFF) read as one unsigned integer in the file's
// byte order: the offset of the values, or the values themselves when they
// fit in the field (`is_inline`).
struct IfdEntry {
    std::uint16_t tag = 0;
    std::uint16_t field_type = 0;
    std::uint64_t count = 0;
    std::uint64_t value_offset = 0;
    bool is_inline = false;
    bool big_tiff = false;  // the value field is 8 bytes wide

    friend bool operator==(const IfdEntry&, const IfdEntry&) = default;
};

// One resolution level. Absent tags take the defaults noted per field.
//
// A strip-organised image is read as tiles of the image's width and
// RowsPerStrip rows: its strips are the tiles of one column, the last one
// shorter when the height is not a multiple of RowsPerStrip (`striped`).
struct IfdInfo {
    std::vector<std::uint64_t> tile_offsets;      // 324, or 273 for strips; empty when absent
    std::vector<std::uint64_t> tile_byte_counts;  // 325, or 279 for strips; empty when absent
    std::vector<IfdEntry> entries;                // the whole directory, in file order
    std::uint32_t width = 0;                      // 256
    std::uint32_t height = 0;                     // 257
    std::uint32_t tile_width = 0;                 // 322, default `width`
    std::uint32_t tile_height = 0;                // 323, or 278 for strips; default `height`
    std::uint16_t bits_per_sample = 8;            // 258, first value
    std::uint16_t sample_format = 1;              // 339, first value
    std::uint16_t compression = 1;                // 259
    std::uint16_t samples_per_pixel = 1;          // 277
    std::uint16_t planar_configuration = 1;       // 284
    std::uint16_t predictor = 1;                  // 317
    std::uint32_t subfile_type = 0;               // 254 NewSubfileType
    bool striped = false;                         // from StripOffsets, no TileOffsets

    // NewSubfileType bits (TIFF 6.0, section 8): a reduced-resolution version
    // of another image, and a transparency mask of another image.
    static constexpr std::uint32_t kReducedResolution = 1;
    static constexpr std::uint32_t kTransparencyMask = 4;

    // The rows of strip or tile row `row`: the tile height, except for the
    // last strip of a striped image, which stops at the image's last row.
    std::size_t rows_in_tile_row(std::size_t row) const noexcept;
};

// Whether a directory after the first is one of the levels: a reduced-
// resolution image that is not a mask. Masks and further pages are not.
bool is_overview_level(std::uint32_t subfile_type) noexcept;

// NewSubfileType of a directory's entries (0 when absent).
std::uint32_t subfile_type_of(bool big_endian, std::span<const IfdEntry> entries);

// The out-of-line bytes of one tag as fetched by the reader.
struct TagBytes {
    std::uint16_t tag = 0;
    std::vector<std::uint8_t> bytes;
};

struct ParsedIfd {
    std::vector<IfdEntry> entries;
    std::uint64_t next_ifd_offset = 0;
};

// Bytes per value of a TIFF field type: 3 -> 2, 4 -> 4, 5 -> 8, 6 -> 1,
// 7 -> 1, 8 -> 2, 9 -> 4, 10 -> 8, 11 -> 4, 12 -> 8, 13 -> 1, 14 -> 1, 15 -> 1,
// 16, 17, 18 -> 8 (BigTIFF's LONG8, SLONG8, IFD8); any other code counts 1.
std::size_t tiff_type_size(std::uint16_t field_type) noexcept;

// count x type size, in 64 bits, saturating at 2^64 - 1 (a BigTIFF count is
// itself 64 bits).
std::uint64_t entry_byte_length(const IfdEntry& entry) noexcept;

// The bytes of the value field as they lie in the file: 4, or 8 in BigTIFF.
std::vector<std::uint8_t> inline_value_bytes(bool big_endian, const IfdEntry& entry);

[[nodiscard]] CloudResult<TiffHeader> parse_header(std::span<const std::uint8_t> bytes);

// `bytes` starts at the directory's first byte. A classic directory is a
// 16-bit count, 12-byte entries and a 32-bit next offset; a BigTIFF one a
// 64-bit count, 20-byte entries and a 64-bit next offset.
[[nodiscard]] CloudResult<ParsedIfd> parse_ifd(bool big_endian, std::span<const std::uint8_t> bytes,
                                               bool big_tiff = false);

// Out-of-line value readers. `bytes` holds the data found at the entry's
// offset; values whose bytes lie beyond it are skipped, never read.
// u64: SHORT, LONG and LONG8, widened; other types give an empty list.
std::vector<std::uint64_t> read_offset_values_u64(bool big_endian, const IfdEntry& entry,
                                                  std::span<const std::uint8_t> bytes);
// f64: DOUBLE and FLOAT (widened); other types give an empty list.
std::vector<double> read_offset_values_f64(bool big_endian, const IfdEntry& entry,
                                           std::span<const std::uint8_t> bytes);
// The first min(count, available) bytes, cut at the first NUL, as UTF-8 with
// invalid sequences replaced by U+FFFD.
std::string read_offset_ascii(const IfdEntry& entry, std::span<const std::uint8_t> bytes);

// The values of an entry as u64, inline or from the first fetched pair of its
// tag (empty when out of line and not fetched).
std::vector<std::uint64_t> entry_values_u64(bool big_endian, const IfdEntry& entry,
                                            std::span<const TagBytes> fetched);

// Tags whose out-of-line values are fetched for every level, and for the
// GeoTIFF metadata of the first directory.
inline constexpr std::array<std::uint16_t, 14> kIfdValueTags{
    tiff_tag::kImageWidth,      tiff_tag::kImageLength,         tiff_tag::kBitsPerSample,
    tiff_tag::kCompression,     tiff_tag::kSamplesPerPixel,     tiff_tag::kPlanarConfiguration,
    tiff_tag::kTileWidth,       tiff_tag::kTileLength,          tiff_tag::kTileOffsets,
    tiff_tag::kTileByteCounts,  tiff_tag::kSampleFormat,        tiff_tag::kStripOffsets,
    tiff_tag::kRowsPerStrip,    tiff_tag::kStripByteCounts};
inline constexpr std::array<std::uint16_t, 5> kGeoTiffValueTags{
    tiff_tag::kModelPixelScale, tiff_tag::kModelTiepoint, tiff_tag::kModelTransformation,
    tiff_tag::kGeoKeyDirectory, tiff_tag::kGdalNodata};

// One out-of-line value the reader must fetch: (offset `value_offset`,
// length count x type size).
struct ValueRequest {
    std::uint16_t tag = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    friend bool operator==(const ValueRequest&, const ValueRequest&) = default;
};

// The out-of-line entries of `entries` whose tag is in `tags`, in entry order.
std::vector<ValueRequest> value_requests(std::span<const IfdEntry> entries, std::span<const std::uint16_t> tags);

// Fills a level from its directory and the fetched out-of-line values (first
// matching entry in file order). Fails when the tile size resolves to 0,
// which would otherwise divide by zero in the tile arithmetic, and for
// images of more than one sample per pixel (UnsupportedPlanarConfig): only
// single-band images are read.
[[nodiscard]] CloudResult<IfdInfo> build_ifd_info(bool big_endian, std::vector<IfdEntry> entries,
                                                  std::span<const TagBytes> fetched);

// ---- fetch strategy --------------------------------------------------------

inline constexpr std::uint64_t kIfdWindowBytes = 4096;

// Where a directory's window comes from: prefix[prefix_begin, prefix_end)
// followed by the bytes of `fetch`, when present.
struct DirectoryWindowPlan {
    std::uint64_t prefix_begin = 0;
    std::uint64_t prefix_end = 0;
    std::optional<ByteRange> fetch;

    friend bool operator==(const DirectoryWindowPlan&, const DirectoryWindowPlan&) = default;
};

// The 4096-byte window at `ifd_offset`, given the length of the prefix
// already held and the content length when the HEAD probe told it. Fails
// when the offset lies at or beyond the known end of the file.
[[nodiscard]] CloudResult<DirectoryWindowPlan> plan_directory_window(std::uint64_t prefix_length,
                                                                     std::uint64_t ifd_offset,
                                                                     std::optional<std::uint64_t> content_length);

// `fetch_or_slice`'s arithmetic: either prefix[offset, offset + length) or a
// fetch of `range`. A fetch whose offset is at or past the known end of the
// file has length 0: nothing is requested and the value reads as empty.
struct ValueFetchPlan {
    bool from_prefix = false;
    ByteRange range;

    friend bool operator==(const ValueFetchPlan&, const ValueFetchPlan&) = default;
};

ValueFetchPlan plan_value_fetch(std::uint64_t prefix_length, std::uint64_t offset, std::uint64_t length,
                                std::optional<std::uint64_t> content_length) noexcept;

// The runs of the file held while opening: the prefix and every range
// fetched since. A directory's out-of-line arrays usually lie right beside
// it, so the window read for the directory already holds them; a run that
// continues another where it ends is joined to it, so a window completed by
// a fetch is found whole.
class HeldBytes {
public:
    void add(std::uint64_t offset, std::vector<std::uint8_t> bytes);
    // The held bytes from `offset` on, at most `length` of them, from the run
    // holding `offset` (empty when none does).
    std::span<const std::uint8_t> from(std::uint64_t offset, std::uint64_t length) const noexcept;
    // Whether the held bytes at `offset` hold a whole directory (its count,
    // entries and next offset), so that no window needs fetching for it.
    bool holds_directory(std::uint64_t offset, bool big_endian, bool big_tiff) const;
    // The directory window at `offset` (plan_directory_window over the run
    // holding `offset`, in file offsets): the held part and the range still
    // to fetch.
    [[nodiscard]] CloudResult<DirectoryWindowPlan> plan_window(std::uint64_t offset,
                                                               std::optional<std::uint64_t> content_length) const;
    // The range to fetch for an out-of-line value (plan_value_fetch's
    // shortening at the known end of the file), or none when it is held or
    // empty.
    std::optional<ByteRange> missing_value(std::uint64_t offset, std::uint64_t length,
                                           std::optional<std::uint64_t> content_length) const noexcept;

private:
    struct Run {
        std::uint64_t offset = 0;
        std::vector<std::uint8_t> bytes;
    };
    const Run* run_holding(std::uint64_t offset) const noexcept;
    std::vector<Run> runs_;
};

// Guards the walk along the directory chain: a next-directory offset seen
// before fails instead of looping for ever.
class IfdChainGuard {
public:
    [[nodiscard]] CloudResult<void> visit(std::uint64_t offset);

private:
    std::unordered_set<std::uint64_t> seen_;
};

}  // namespace halvorn::cloud
