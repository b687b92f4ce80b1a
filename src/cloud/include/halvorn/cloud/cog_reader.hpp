// Reading windows of a remote Cloud-Optimized GeoTIFF by byte ranges.
//
// Opening fetches the header once: a 64 KiB prefix, whose reply also tells the
// file's length, then the directory chain and the tag values that lie outside
// the prefix. A read maps
// a bounding box onto the tiles of one level (0 = full resolution, 1, 2, ...
// its reduced-resolution images, i.e. the overviews; transparency masks are
// applied to their levels, further pages ignored), fetches the tiles (or
// strips) it lacks in batches of coalesced range requests, decodes them,
// keeps them in an LRU cache and assembles the window as a Raster<f64>. Every
// operation blocks the calling thread while the reader's own event loop runs
// its requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvorn/cloud/auth.hpp"
#include "halvorn/cloud/cache.hpp"
#include "halvorn/cloud/error.hpp"
#include "halvorn/cloud/http.hpp"
#include "halvorn/cloud/ifd.hpp"
#include "halvorn/cloud/tile_index.hpp"
#include "halvorn/core/crs.hpp"
#include "halvorn/core/raster/grid.hpp"

namespace halvorn::cloud {

struct CogReaderOptions {
    std::chrono::milliseconds timeout{30'000};  // per HTTP request
    std::shared_ptr<const CloudAuth> auth = std::make_shared<NoAuth>();
    std::size_t fetch_batch_size = 16;  // tiles per batch: the most concurrent requests
    std::size_t cache_capacity = 256;   // decoded tiles kept between reads
    std::uint32_t max_retries = 3;
};

// The header summary of level 0.
struct CogMetadata {
    std::string url;
    std::optional<double> nodata;
    std::optional<CRS> crs;
    GeoTransform transform;
    std::size_t num_overviews = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t tile_width = 0;
    std::uint32_t tile_height = 0;
    std::uint16_t bits_per_sample = 0;
    std::uint16_t sample_format = 0;
    std::uint16_t compression = 0;
};

// Bytes of the file read first: a cloud-optimised layout keeps every
// directory and its arrays within them.
inline constexpr std::uint64_t kPrefixBytes = 65536;

class CogReader {
public:
    // Prefix, directories and tag values. Failures: those of the
    // requests, InvalidTiff for a bad header or directory (a directory chain
    // that returns to an earlier directory included), UnsupportedPlanarConfig
    // for an image of more than one band, NoIfds for an empty chain.
    [[nodiscard]] static CloudResult<CogReader> open(std::string url, CogReaderOptions options = {});

    CogMetadata metadata() const;
    std::size_t levels() const noexcept { return ifds_.size(); }
    // InvalidTiff "IFD index {} out of range (have {})" past the last level.
    [[nodiscard]] CloudResult<IfdInfo> get_ifd(std::size_t level) const;
    // The georeferencing of a level: level 0's, or for an overview its origin
    // with the pixel sizes and rotation terms scaled by the size ratios.
    GeoTransform level_transform(std::size_t level) const;

    // The pixels of `bbox` (in the file's coordinate system) at `overview`
    // (absent: 0), clipped to the level. BboxOutside when it covers no pixel.
    // Pixels of tiles the file does not hold (sparse tiles) are NaN, and so
    // are pixels the level's internal mask hides (read after the level's
    // tiles, over the same window). A tile
    // lying past the end of the file (when the prefix's reply told its length)
    // fails the read with InvalidTiff.
    [[nodiscard]] CloudResult<Raster<double>> read_bbox(const BBox& bbox, std::optional<std::size_t> overview);
    // The whole level.
    [[nodiscard]] CloudResult<Raster<double>> read_full(std::optional<std::size_t> overview);

    // Requests the reader has made so far (retries excluded),
    // for callers that want to see what a read cost.
    std::size_t requests_made() const noexcept { return *requests_; }

private:
    CogReader(std::string url, CogReaderOptions options, HttpClient http);

    [[nodiscard]] CloudResult<Raster<double>> assemble(std::size_t level, const IfdInfo& ifd,
                                                       const GeoTransform& transform, const TileWindow& window);

    std::string url_;
    CogReaderOptions options_;
    HttpClient http_;
    std::vector<IfdInfo> ifds_;
    std::vector<std::optional<IfdInfo>> masks_;  // the transparency mask of each level, if any
    bool big_endian_ = false;
    GeoTransform transform_;
    std::optional<CRS> crs_;
    std::optional<double> nodata_;
    std::optional<std::uint64_t> content_length_;  // from the prefix's Content-Range, when it told one
    TileCache cache_;
    std::shared_ptr<std::size_t> requests_ = std::make_shared<std::size_t>(0);
};

}  // namespace halvorn::cloud
