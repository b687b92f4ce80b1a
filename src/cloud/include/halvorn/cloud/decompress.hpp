// Tile decoding: decompression, undoing the TIFF predictors and converting
// samples to f64.
//
// References: TIFF Revision 6.0, sections 13 (LZW, Compression 5) and 14
// (Predictor 2, horizontal differencing); Adobe Photoshop TIFF Technical Note 3
// (Predictor 3, the floating-point predictor); RFC 1950 and RFC 1951 (the zlib
// streams of Compression 8 and 32946); RFC 8878 (the Zstandard frames of
// Compression 50000); Esri's LERC version 2 blobs (Compression 34887), bare or
// wrapped in a zlib stream or a Zstandard frame as GDAL's LERC_DEFLATE and
// LERC_ZSTD write them.
//
// Byte order: samples are stored in the file's byte order. Every step takes
// `big_endian` so that a big-endian file decodes to the same values as its
// little-endian twin; after the predictor step the buffer still holds samples
// in the file's byte order, which `decode_samples` then reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "halvorn/cloud/error.hpp"

namespace halvorn::cloud {

// True when HALVORN_COG_DEBUG is set (to anything, the empty string
// included). Read anew on every call so that a process can switch it.
bool cog_debug() noexcept;

// (bits + 7) div 8; 15-bit samples count 2 bytes.
constexpr std::size_t bytes_per_sample(std::uint16_t bits_per_sample) noexcept
{
    return (static_cast<std::size_t>(bits_per_sample) + 7) / 8;
}

// The most a tile may decompress to before it is treated as a decompression
// bomb: 8 x `expected_size` plus 1 MiB of slack.
std::size_t max_decoded_size(std::size_t expected_size) noexcept;

// The usual name of a TIFF compression code ("JPEG" for 7, "ZSTD" for 50000),
// "unknown codec" for a code no writer is known to use.
std::string_view compression_name(std::uint16_t compression) noexcept;

// Decompresses one tile by TIFF compression code: 1 none, 5 LZW, 8 and 32946
// zlib-wrapped DEFLATE, 34887 LERC (bare, or wrapped in zlib or Zstandard),
// 50000 Zstandard; any other code is UnsupportedCompression, whose text names
// the codec. `expected_size` sizes the output and bounds it at
// `max_decoded_size`; a shorter decoded length is not checked here. LERC
// values come out in the byte order the writer encoded them in, which for
// libtiff is the file's.
[[nodiscard]] CloudResult<std::vector<std::uint8_t>> decompress_tile(std::span<const std::uint8_t> data,
                                                                     std::uint16_t compression,
                                                                     std::size_t expected_size);

// The TIFF variant of LZW (codes most significant bit first, Clear 256,
// EOI 257, the code width growing one code early). A stream that ends without
// EOI yields what it decoded.
[[nodiscard]] CloudResult<std::vector<std::uint8_t>> lzw_decode(std::span<const std::uint8_t> data,
                                                                std::size_t expected_size);

// Predictor 2, in place. Rows are `tile_width` x `bytes_per_sample` bytes (the
// last may be shorter); 2- and 4-byte samples are words in the file's byte
// order, any other width is differenced byte by byte at that stride.
void undo_horizontal_differencing(std::span<std::uint8_t> buffer, std::size_t tile_width,
                                  std::size_t bytes_per_sample, bool big_endian = false);

// Predictor 3, in place, complete rows only. The byte planes are most
// significant first whatever the file's byte order; the restored values are
// written back in the file's byte order.
void undo_floating_point_predictor_multi(std::span<std::uint8_t> buffer, std::size_t tile_width,
                                         std::size_t bytes_per_sample, std::size_t samples_per_pixel,
                                         bool big_endian = false);

// Dispatches on the level's Predictor tag (1 none, 2, 3; anything else leaves
// the data as it is). With `report` and the debug switch on, prints the
// predictor's diagnostic line to standard error; the reader sets `report` for
// the first tile of a read call only.
void undo_predictor(std::span<std::uint8_t> buffer, std::uint16_t predictor, std::size_t tile_width,
                    std::size_t bytes_per_sample, bool big_endian, bool report);

// Converts decoded samples to f64 by BitsPerSample and SampleFormat (1 unsigned,
// 2 signed, 3 IEEE float): 8 u/i, 15 packed unsigned, 16 u/i, 32 u/i/f, 64 f.
[[nodiscard]] CloudResult<std::vector<double>> decode_samples(std::span<const std::uint8_t> bytes,
                                                              std::uint16_t bits_per_sample,
                                                              std::uint16_t sample_format, bool big_endian = false);

}  // namespace halvorn::cloud
