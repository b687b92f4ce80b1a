// CloudError: the failures of remote raster access (HTTP, TIFF parsing, tile
// decoding, the COG reader, STAC). Every variant is paired with its display
// text in one table (error.cpp); the text is what a Python caller reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "halvorn/core/error.hpp"
#include "halvorn/core/kinded_error.hpp"

namespace halvorn::cloud {

enum class CloudErrorKind {
    Http,                     // transport failures after retries, body reads, client construction
    RangeNotSupported,        // a range request answered without a partial response
    InvalidTiff,              // header and directory parsing, overview index checks
    UnsupportedCompression,   // a tile codec the reader does not have
    UnsupportedSampleType,    // a sample width / format the reader cannot convert
    UnsupportedPlanarConfig,  // images of more than one band, interleaved by pixel or by plane
    Auth,                     // request signing
    Network,                  // unexpected HTTP statuses, STAC failures, runtime creation
    TileOutOfRange,           // part of the vocabulary; not raised by the reader
    NoIfds,                   // a TIFF whose directory chain is empty
    BboxOutside,              // a window that covers no pixel
    Decompression,            // codec failures and tile size mismatches
    Core,                     // an error of the raster core
};

// Display template of each variant.
std::string_view error_template(CloudErrorKind kind) noexcept;

class CloudError : public KindedError<CloudErrorKind> {
public:
    static CloudError http(std::string_view what);
    static CloudError range_not_supported(std::string_view url);
    static CloudError invalid_tiff(std::string_view what);
    static CloudError unsupported_compression(std::uint16_t code);
    static CloudError unsupported_sample_type(std::uint16_t bits_per_sample, std::uint16_t sample_format);
    static CloudError unsupported_planar_config(std::uint16_t samples_per_pixel, std::uint16_t config);
    static CloudError auth(std::string_view what);
    static CloudError network(std::string_view what);
    static CloudError tile_out_of_range(std::size_t index, std::size_t max);
    static CloudError no_ifds();
    static CloudError bbox_outside();
    static CloudError decompression(std::string_view what);
    static CloudError core(const Error& cause);

    friend bool operator==(const CloudError&, const CloudError&) = default;

private:
    using KindedError::KindedError;
};

template <class T>
using CloudResult = std::expected<T, CloudError>;

}  // namespace halvorn::cloud
