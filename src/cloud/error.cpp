/*
 * Turns each cloud error kind into a message template and builds CloudError values through named
 * factories. Each factory pairs a kind with the arguments that fill the {} placeholders of that
 * kind's template. error_template finds a template by looking the kind up in one fixed table.
 */
#include "halvorn/cloud/error.hpp"

#include <array>

#include "halvorn/cloud/decompress.hpp"

namespace halvorn::cloud {
namespace {

// The declared size of 13 matches the 13 entries, so adding a kind means raising it, or the build
// fails on too many initializers. Each template's {} count must match the number of arguments its
// factory passes.
constexpr std::array<ErrorText<CloudErrorKind>, 13> kCloudTexts{{
    {CloudErrorKind::Http, "HTTP error: {}"},
    {CloudErrorKind::RangeNotSupported, "server does not support Range requests for {}"},
    {CloudErrorKind::InvalidTiff, "invalid TIFF: {}"},
    {CloudErrorKind::UnsupportedCompression, "unsupported compression: {} ({})"},
    {CloudErrorKind::UnsupportedSampleType, "unsupported data type: bits_per_sample={}, sample_format={}"},
    {CloudErrorKind::UnsupportedPlanarConfig,
     "unsupported band layout: {} bands with planar configuration {} (only single-band files are read)"},
    {CloudErrorKind::Auth, "authentication error: {}"},
    {CloudErrorKind::Network, "network error: {}"},
    {CloudErrorKind::TileOutOfRange, "tile {} out of range (max {})"},
    {CloudErrorKind::NoIfds, "no IFD entries found in TIFF"},
    {CloudErrorKind::BboxOutside, "bbox does not intersect raster extent"},
    {CloudErrorKind::Decompression, "decompression failed: {}"},
    {CloudErrorKind::Core, "core error: {}"},
}};

}  // namespace

// Lookup is delegated to find_template over the table above.
std::string_view error_template(CloudErrorKind kind) noexcept { return find_template(kCloudTexts, kind); }

CloudError CloudError::http(std::string_view what) { return {CloudErrorKind::Http, what}; }

CloudError CloudError::range_not_supported(std::string_view url) { return {CloudErrorKind::RangeNotSupported, url}; }

CloudError CloudError::invalid_tiff(std::string_view what) { return {CloudErrorKind::InvalidTiff, what}; }

CloudError CloudError::unsupported_compression(std::uint16_t code)
{
    // The numeric code fills the first {} and compression_name(code) the second, giving
    // "unsupported compression: <code> (<name>)".
    return {CloudErrorKind::UnsupportedCompression, code, compression_name(code)};
}

CloudError CloudError::unsupported_sample_type(std::uint16_t bits_per_sample, std::uint16_t sample_format)
{
    return {CloudErrorKind::UnsupportedSampleType, bits_per_sample, sample_format};
}

CloudError CloudError::unsupported_planar_config(std::uint16_t samples_per_pixel, std::uint16_t config)
{
    return {CloudErrorKind::UnsupportedPlanarConfig, samples_per_pixel, config};
}

CloudError CloudError::auth(std::string_view what) { return {CloudErrorKind::Auth, what}; }

CloudError CloudError::network(std::string_view what) { return {CloudErrorKind::Network, what}; }

CloudError CloudError::tile_out_of_range(std::size_t index, std::size_t max)
{
    return {CloudErrorKind::TileOutOfRange, index, max};
}

// No arguments are passed because this kind's template, like BboxOutside's, has no placeholder.
CloudError CloudError::no_ifds() { return {CloudErrorKind::NoIfds}; }

CloudError CloudError::bbox_outside() { return {CloudErrorKind::BboxOutside}; }

CloudError CloudError::decompression(std::string_view what) { return {CloudErrorKind::Decompression, what}; }

// Only the cause's message text is kept, so the returned error holds no reference to the original
// Error.
CloudError CloudError::core(const Error& cause) { return {CloudErrorKind::Core, cause.message()}; }

}  // namespace halvorn::cloud
