#include "halvorn/cloud/cog_reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "halvorn/cloud/decompress.hpp"
#include "halvorn/cloud/geotiff_keys.hpp"
#include "halvorn/core/parallel.hpp"

namespace halvorn::cloud {
namespace {

// A bilevel tile (a transparency mask) as one byte per pixel, 0 or 1: rows
// of ceil(width / 8) bytes, the first pixel in the most significant bit
// (TIFF 6.0, section 4, FillOrder 1).
std::vector<std::uint8_t> unpack_bits(std::span<const std::uint8_t> packed, std::size_t width)
{
    const std::size_t row_bytes = (width + 7) / 8;
    const std::size_t rows = row_bytes == 0 ? 0 : packed.size() / row_bytes;
    std::vector<std::uint8_t> out(rows * width);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < width; ++c)
            out[r * width + c] = (packed[r * row_bytes + c / 8] >> (7 - c % 8)) & 1;
    return out;
}

// The longest merged tile request.
inline constexpr std::uint64_t kMaxRequestBytes = 16u << 20;

std::string hex_bytes(std::span<const std::uint8_t> bytes)
{
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : " %02x", bytes[i]);
        out += buf;
    }
    return out;
}

}  // namespace

CogReader::CogReader(std::string url, CogReaderOptions options, HttpClient http)
    : url_(std::move(url)),
      options_(std::move(options)),
      http_(std::move(http)),
      cache_(options_.cache_capacity)
{
}

CloudResult<CogReader> CogReader::open(std::string url, CogReaderOptions options)
{
    if (!options.auth) options.auth = std::make_shared<NoAuth>();
    auto requests = std::make_shared<std::size_t>(0);
    HttpClientOptions http_options;
    http_options.timeout = options.timeout;
    http_options.max_retries = options.max_retries;
    http_options.observer = [requests](const HttpEvent& e) {
        if (e.kind == HttpEvent::Kind::AttemptStarted && e.attempt == 0) ++*requests;
    };
    auto http = HttpClient::create(std::move(http_options));
    if (!http) return std::unexpected(std::move(http.error()));
    CogReader reader(std::move(url), std::move(options), std::move(*http));
    reader.requests_ = requests;
    const CloudAuth& auth = *reader.options_.auth;
    const HttpClient& client = reader.http_;
    const std::string& u = reader.url_;

    // The prefix is the first request, with no HEAD before it: the 206's
    // Content-Range tells the file's length, and against an object store's
    // tens of milliseconds per request a HEAD is a third of a small read. A
    // file shorter than the prefix comes back whole.
    auto first_reply = client.fetch_range_reply(u, 0, kPrefixBytes, auth);
    if (!first_reply) return std::unexpected(std::move(first_reply.error()));
    std::optional<std::uint64_t> length = first_reply->object_length;
    if (length == 0u) length.reset();  // a length no 206 can have: taken as unknown
    reader.content_length_ = length;
    Bytes prefix = std::move(first_reply->body);

    auto header = parse_header(prefix);
    if (!header) return std::unexpected(std::move(header.error()));
    const bool be = header->big_endian;
    reader.big_endian_ = be;
    HeldBytes held;
    held.add(0, std::move(prefix));

    // Each directory costs at most two rounds: its window when the held runs
    // do not hold the whole directory, then one concurrent batch with its
    // out-of-line values that they lack and the next directory's window. A
    // plain GeoTIFF whose overview (and mask) directories GDAL appended
    // behind the pixel data, close together with their arrays, so costs one
    // window for all of them rather than a request per directory and array.
    IfdChainGuard guard;
    std::vector<IfdEntry> first_entries;
    std::vector<TagBytes> first_values;
    std::vector<IfdInfo> masks;
    for (std::uint64_t offset = header->first_ifd_offset; offset != 0;) {
        if (auto seen = guard.visit(offset); !seen) return std::unexpected(std::move(seen.error()));
        if (!held.holds_directory(offset, be, header->big_tiff)) {
            auto plan = held.plan_window(offset, length);
            if (!plan) return std::unexpected(std::move(plan.error()));
            if (plan->fetch) {
                auto more = client.fetch_range(u, plan->fetch->offset, plan->fetch->length, auth);
                if (!more) return std::unexpected(std::move(more.error()));
                held.add(plan->fetch->offset, std::move(*more));
            }
        }
        auto parsed = parse_ifd(be, held.from(offset, kIfdWindowBytes), header->big_tiff);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        const bool first = reader.ifds_.empty();
        // Levels are the first image and its reduced-resolution versions.
        // Transparency masks (GDAL's internal masks) are kept aside for the
        // levels they belong to; further pages are passed over.
        const std::uint32_t subfile_type = subfile_type_of(be, parsed->entries);
        const bool level = first || is_overview_level(subfile_type);
        const bool mask = !first && (subfile_type & IfdInfo::kTransparencyMask) != 0;
        std::vector<ValueRequest> wanted;
        if (level || mask) wanted = value_requests(parsed->entries, kIfdValueTags);
        if (first) {
            const auto geo = value_requests(parsed->entries, kGeoTiffValueTags);
            wanted.insert(wanted.end(), geo.begin(), geo.end());
        }
        std::vector<ByteRange> fetches;
        for (const ValueRequest& req : wanted)
            if (auto r = held.missing_value(req.offset, req.length, length)) fetches.push_back(*r);
        const std::uint64_t next_offset = parsed->next_ifd_offset;
        if (next_offset != 0 && !held.holds_directory(next_offset, be, header->big_tiff)) {
            // A next offset beyond the end fails when the chain reaches it.
            if (auto next = held.plan_window(next_offset, length); next && next->fetch) fetches.push_back(*next->fetch);
        }
        if (!fetches.empty()) {
            auto got = client.fetch_ranges(u, fetches, auth);
            if (!got) return std::unexpected(std::move(got.error()));
            for (std::size_t i = 0; i < fetches.size(); ++i) held.add(fetches[i].offset, std::move((*got)[i]));
        }
        if (level || mask) {
            std::vector<TagBytes> values;
            for (const ValueRequest& req : wanted) {
                const auto bytes = held.from(req.offset, req.length);
                values.push_back({req.tag, Bytes(bytes.begin(), bytes.end())});
            }
            if (first) first_entries = parsed->entries;
            auto info = build_ifd_info(be, std::move(parsed->entries), values);
            if (!info) return std::unexpected(std::move(info.error()));
            (level ? reader.ifds_ : masks).push_back(std::move(*info));
            if (first) first_values = std::move(values);
        }
        offset = next_offset;
    }
    if (reader.ifds_.empty()) return std::unexpected(CloudError::no_ifds());
    // A mask belongs to the level of its size (GDAL writes one per level, the
    // full-resolution one with NewSubfileType 4, the others with 5). Only a
    // bilevel mask tiled like its level is used.
    reader.masks_.resize(reader.ifds_.size());
    for (std::size_t l = 0; l < reader.ifds_.size(); ++l) {
        const IfdInfo& lv = reader.ifds_[l];
        for (const IfdInfo& m : masks)
            if (m.width == lv.width && m.height == lv.height && m.bits_per_sample == 1 &&
                m.tile_width == lv.tile_width && m.tile_height == lv.tile_height && !reader.masks_[l])
                reader.masks_[l] = m;
    }

    const GeoTiffMeta meta = extract_geotiff_meta(be, first_entries, first_values);
    reader.transform_ = meta.transform;
    reader.crs_ = meta.crs;
    reader.nodata_ = meta.nodata;
    return reader;
}

CogMetadata CogReader::metadata() const
{
    const IfdInfo& base = ifds_.front();
    CogMetadata m;
    m.url = url_;
    m.nodata = nodata_;
    m.crs = crs_;
    m.transform = transform_;
    m.num_overviews = ifds_.size() - 1;
    m.width = base.width;
    m.height = base.height;
    m.tile_width = base.tile_width;
    m.tile_height = base.tile_height;
    m.bits_per_sample = base.bits_per_sample;
    m.sample_format = base.sample_format;
    m.compression = base.compression;
    return m;
}

CloudResult<IfdInfo> CogReader::get_ifd(std::size_t level) const
{
    if (level >= ifds_.size())
        return std::unexpected(CloudError::invalid_tiff("IFD index " + std::to_string(level) + " out of range (have " +
                                                        std::to_string(ifds_.size()) + ")"));
    return ifds_[level];
}

GeoTransform CogReader::level_transform(std::size_t level) const
{
    if (level == 0 || level >= ifds_.size()) return transform_;
    const IfdInfo& base = ifds_.front();
    const IfdInfo& ifd = ifds_[level];
    return cloud::level_transform(transform_, base.width, base.height, ifd.width, ifd.height);
}

CloudResult<Raster<double>> CogReader::read_bbox(const BBox& bbox, std::optional<std::size_t> overview)
{
    const std::size_t level = overview.value_or(0);
    auto ifd = get_ifd(level);
    if (!ifd) return std::unexpected(std::move(ifd.error()));
    const GeoTransform transform = level_transform(level);
    auto window = tiles_for_bbox(bbox, transform, ifd->width, ifd->height, ifd->tile_width, ifd->tile_height);
    if (!window) return std::unexpected(CloudError::bbox_outside());
    auto out = assemble(level, *ifd, transform, *window);
    if (!out || !masks_[level]) return out;
    // The level's mask over the same window (it has the level's size and
    // tiling), cached under keys past the levels'. A masked pixel reads as
    // NaN, and so does one under a mask tile absent from the file, which
    // GDAL reads as 0.
    auto hidden = assemble(ifds_.size() + level, *masks_[level], transform, *window);
    if (!hidden) return std::unexpected(std::move(hidden.error()));
    const auto bits = hidden->data();
    Buffer<double> cells = std::move(*out).release_data();
    for (std::size_t i = 0; i < cells.size(); ++i)
        if (!(bits[i] != 0.0)) cells[i] = std::numeric_limits<double>::quiet_NaN();
    if (auto set = out->set_data(std::move(cells)); !set) return std::unexpected(CloudError::core(set.error()));
    return out;
}

CloudResult<Raster<double>> CogReader::read_full(std::optional<std::size_t> overview)
{
    const std::size_t level = overview.value_or(0);
    auto ifd = get_ifd(level);
    if (!ifd) return std::unexpected(std::move(ifd.error()));
    return read_bbox(full_extent(level_transform(level), ifd->width, ifd->height), overview);
}

CloudResult<Raster<double>> CogReader::assemble(std::size_t level, const IfdInfo& ifd, const GeoTransform& transform,
                                                const TileWindow& window)
{
    const std::size_t tw = ifd.tile_width;
    const std::size_t th = ifd.tile_height;
    const std::size_t bps = bytes_per_sample(ifd.bits_per_sample);
    // Tile sizes come from the file: a product that does not fit is a broken
    // file, not a size to allocate.
    std::size_t tile_cells = 0;
    std::size_t expected_bytes = 0;
    if (__builtin_mul_overflow(tw, th, &tile_cells) || __builtin_mul_overflow(tile_cells, bps, &expected_bytes))
        return std::unexpected(CloudError::invalid_tiff("tile of " + std::to_string(tw) + " x " + std::to_string(th) +
                                                        " samples is too large"));
    const bool debug = cog_debug();

    // Every tile of the window is held here for the whole read, whether it
    // came from the cache or from this read's requests: a window of more
    // tiles than the cache holds must not lose the early ones to eviction
    // before they are placed.
    std::vector<TileBytes> held(window.tiles.size());
    std::vector<std::size_t> planned;  // positions in the window of the tiles to fetch
    std::vector<ByteRange> ranges;     // and their bytes in the file
    for (std::size_t i = 0; i < window.tiles.size(); ++i) {
        const std::size_t index = window.tiles[i].index;
        if ((held[i] = cache_.get({level, index}))) continue;
        const std::uint64_t count = index < ifd.tile_byte_counts.size() ? ifd.tile_byte_counts[index] : 0;
        if (index >= ifd.tile_offsets.size() || count == 0) continue;  // sparse: never fetched
        // A tile past the end of a file whose length is known would only
        // come back as a refused range or a short body.
        const std::uint64_t at = ifd.tile_offsets[index];
        if (content_length_ && (at > *content_length_ || count > *content_length_ - at))
            return std::unexpected(CloudError::invalid_tiff(
                "the file is shorter than its header says: tile " + std::to_string(index) + " of level " +
                std::to_string(level) + " lies at bytes " + std::to_string(at) + "-" +
                std::to_string(at + (count - 1)) + ", the file has " + std::to_string(*content_length_) + " bytes"));
        planned.push_back(i);
        ranges.push_back({ifd.tile_offsets[index], count});
    }

    // A cloud-optimised file stores a level's tiles back to back, so a whole
    // window merges into a handful of requests; the cap on their length keeps
    // several in flight. They are fetched in waves of at most
    // fetch_batch_size concurrent requests, and a wave's tiles are decoded on
    // the worker pool.
    const std::vector<CoalescedRange> merged = coalesce_ranges(ranges, kCoalesceGap, kMaxRequestBytes);
    const std::size_t wave = std::max<std::size_t>(options_.fetch_batch_size, 1);
    bool first_wave = true;
    for (std::size_t m0 = 0; m0 < merged.size(); m0 += wave) {
        const auto batch = std::span(merged).subspan(m0, std::min(wave, merged.size() - m0));
        auto replies = http_.fetch_merged(url_, batch, ranges.size(), *options_.auth);
        if (!replies) return std::unexpected(std::move(replies.error()));
        std::vector<std::size_t> tiles;  // indices into `planned`, in plan order
        for (const CoalescedRange& m : batch)
            for (const CoalescedPart& part : m.parts) tiles.push_back(part.index);
        std::sort(tiles.begin(), tiles.end());
        std::vector<std::optional<CloudError>> failed(tiles.size());
        std::vector<TileBytes> decoded(tiles.size());
        parallel_rows(tiles.size(), tile_cells, [&](std::size_t first, std::size_t last) {
            for (std::size_t j = first; j < last; ++j) {
                auto tile = decompress_tile(replies->parts[tiles[j]], ifd.compression, expected_bytes);
                if (!tile) {
                    failed[j] = std::move(tile.error());
                    continue;
                }
                if (ifd.bits_per_sample == 1) *tile = unpack_bits(*tile, tw);
                // The predictor's diagnostic line is for the first tile of the read.
                undo_predictor(*tile, ifd.predictor, tw, bps, big_endian_, first_wave && j == 0);
                decoded[j] = std::make_shared<const std::vector<std::uint8_t>>(std::move(*tile));
            }
        });
        for (std::size_t j = 0; j < tiles.size(); ++j) {
            if (failed[j]) return std::unexpected(std::move(*failed[j]));
            const std::size_t i = planned[tiles[j]];
            held[i] = std::move(decoded[j]);
            cache_.insert({level, window.tiles[i].index}, held[i]);
        }
        first_wave = false;
    }

    // Placement, tiles in parallel: each writes its own part of the window.
    Buffer<double> out(window.width * window.height, std::numeric_limits<double>::quiet_NaN());
    std::size_t placed = 0;
    for (const TileBytes& t : held) placed += t != nullptr;
    if (debug) {
        const auto first = std::find_if(held.begin(), held.end(), [](const TileBytes& t) { return t != nullptr; });
        if (first != held.end() && (*first)->size() > 9) {
            const TileRef& t = window.tiles[static_cast<std::size_t>(first - held.begin())];
            const std::vector<std::uint8_t>& raw = **first;
            const auto u16 = [&](std::size_t at) { return static_cast<unsigned>(raw[at] | raw[at + 1] << 8); };
            std::fprintf(stderr, "    [cog] tile(%zu,%zu) idx=%zu raw[0..10]: %s \u2192 u16 LE: [%u, %u, ...]\n", t.col,
                         t.row, t.index, hex_bytes(std::span(raw).first(10)).c_str(), u16(0), u16(2));
            std::fprintf(stderr, "    [cog] pred=%u comp=%u bps=%u sf=%u raw_len=%zu expected=%zu\n",
                         unsigned{ifd.predictor}, unsigned{ifd.compression}, unsigned{ifd.bits_per_sample},
                         unsigned{ifd.sample_format}, raw.size(), expected_bytes);
        }
    }
    // Per tile: no failure, a sample error, or the sample count it produced
    // when that was not tw × th. The last strip of a striped image may also
    // hold only the rows left (writers store it unpadded).
    std::vector<std::optional<CloudError>> sample_error(window.tiles.size());
    std::vector<std::size_t> sample_count(window.tiles.size(), tile_cells);
    const auto whole = [&](const TileRef& t, std::size_t n) {
        return n == tile_cells || n == tw * ifd.rows_in_tile_row(t.row);
    };
    parallel_rows(window.tiles.size(), tile_cells, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            if (!held[i]) continue;
            const TileRef& t = window.tiles[i];
            // Bilevel tiles were unpacked to a byte per pixel.
            const std::uint16_t bits = ifd.bits_per_sample == 1 ? 8 : ifd.bits_per_sample;
            auto samples = decode_samples(*held[i], bits, ifd.sample_format, big_endian_);
            if (!samples) {
                sample_error[i] = std::move(samples.error());
                continue;
            }
            if (!whole(t, samples->size())) {
                sample_count[i] = samples->size();
                continue;
            }
            // Only the part of the tile inside the window is copied.
            const std::size_t row0 = std::max(t.row * th, window.row_start);
            const std::size_t row1 = std::min(t.row * th + th, window.row_end);
            const std::size_t col0 = std::max(t.col * tw, window.col_start);
            const std::size_t col1 = std::min(t.col * tw + tw, window.col_end);
            for (std::size_t R = row0; R < row1; ++R) {
                const double* src = samples->data() + (R - t.row * th) * tw + (col0 - t.col * tw);
                double* dst = out.data() + (R - window.row_start) * window.width + (col0 - window.col_start);
                std::copy(src, src + (col1 - col0), dst);
            }
        }
    });
    // Failures are reported for the first tile in window order, whatever
    // order the workers met them in.
    for (std::size_t i = 0; i < window.tiles.size(); ++i) {
        if (sample_error[i]) return std::unexpected(std::move(*sample_error[i]));
        const TileRef& t = window.tiles[i];
        if (whole(t, sample_count[i])) continue;
        const std::size_t raw_len = held[i]->size();
        std::fprintf(stderr,
                     "    [cog] FATAL tile(%zu,%zu) idx=%zu decoded %zu px, expected %zu (raw=%zu bytes, bps=%u "
                     "sf=%u tw=%zu th=%zu).\n          Aborting to prevent silent striping; see "
                     "BUG_TILE_DECODE_BPS15_STRIPING.md.\n",
                     t.col, t.row, t.index, sample_count[i], tile_cells, raw_len, unsigned{ifd.bits_per_sample},
                     unsigned{ifd.sample_format}, tw, th);
        return std::unexpected(CloudError::decompression(
            "tile decode produced " + std::to_string(sample_count[i]) + " samples, expected " +
            std::to_string(tile_cells) + " (bps=" + std::to_string(ifd.bits_per_sample) +
            " sf=" + std::to_string(ifd.sample_format) + " tw=" + std::to_string(tw) + " th=" + std::to_string(th) +
            " raw_len=" + std::to_string(raw_len) + ")"));
    }
    if (debug) {
        std::size_t valid = 0;
        for (double v : out) valid += !std::isnan(v);
        const std::size_t total = window.width * window.height;
        const double pct = total == 0 ? 0.0 : 100.0 * static_cast<double>(valid) / static_cast<double>(total);
        std::fprintf(stderr,
                     "    [cog] assembled: %zu tiles (%zu+%zu skip), output=%zux%zu, tw=%zu th=%zu, valid=%zu/%zu "
                     "(%.0f%%)\n",
                     window.tiles.size(), placed, window.tiles.size() - placed, window.width, window.height, tw, th,
                     valid, total, pct);
    }

    auto raster = Raster<double>::from_vec(std::move(out), window.height, window.width);
    if (!raster) return std::unexpected(CloudError::core(raster.error()));
    GeoTransform moved = transform;
    moved.origin_x = transform.origin_x + static_cast<double>(window.col_start) * transform.pixel_width +
                     static_cast<double>(window.row_start) * transform.row_rotation;
    moved.origin_y = transform.origin_y + static_cast<double>(window.col_start) * transform.col_rotation +
                     static_cast<double>(window.row_start) * transform.pixel_height;
    raster->set_transform(moved);
    raster->set_crs(crs_);
    raster->set_nodata(nodata_);
    return std::move(*raster);
}

}  // namespace halvorn::cloud
