// Tile decoding: codecs, predictors, sample conversion, and whole tiles of
// files written by an independent TIFF writer in both byte orders.
#include <Lerc_c_api.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "halvorn/cloud/decompress.hpp"
#include "halvorn/cloud/geotiff_keys.hpp"
#include "halvorn/cloud/ifd.hpp"

namespace halvorn::cloud {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- reference encoders ----------------------------------------------------

// TIFF-variant LZW encoder after TIFF 6.0 section 13 and the usual writers:
// codes MSB first, the width grows when the next free code exceeds 2^w - 1,
// and the table is reset (Clear, at the current width) once code 4093 is
// assigned. The final code counts as adding an entry, so EOI may be wider.
Bytes lzw_encode(std::span<const std::uint8_t> in)
{
    // Bytes leave in the order they are written. Each code is appended MSB first to the bit
    // accumulator acc, whose nacc low bits are still pending.
    Bytes out;
    std::uint32_t acc = 0;
    int nacc = 0;
    int nbits = 9;
    // Appends one code at the current width. At most 7 bits are pending before a put and a code
    // has at most 12 bits, so every bit still needed stays inside acc even as older high bits
    // shift out of the 32-bit value. The cast to uint8 keeps only the byte being emitted.
    auto put = [&](unsigned code) {
        acc = (acc << nbits) | code;
        nacc += nbits;
        while (nacc >= 8) {
            out.push_back(static_cast<std::uint8_t>(acc >> (nacc - 8)));
            nacc -= 8;
        }
    };
    // Maps a string to its assigned code. The key is the prefix code shifted left 8 with the next
    // byte in the low bits. Codes stay below 4094, so a key needs at most 20 bits and each
    // (prefix, byte) pair gets its own key.
    std::unordered_map<std::uint32_t, unsigned> table;
    // Codes 0 to 255 are the single bytes and 256 and 257 are Clear and EOI, so the first string
    // entry gets 258.
    unsigned free_ent = 258;
    // Runs after every code emitted for a new entry. Example: assigning code 511 makes free_ent
    // 512, which exceeds 2^9 - 1 = 511, so codes written after that are 10 bits wide. The same
    // step happens at 1024 and 2048.
    auto added = [&] {
        ++free_ent;
        // Reaching 4094 emits Clear while nbits is still 12, before the width drops back to 9, so
        // a decoder reads the Clear at the width in force.
        if (free_ent == 4094) {
            put(256);
            table.clear();
            free_ent = 258;
            nbits = 9;
        } else if (free_ent > (1u << nbits) - 1) {
            ++nbits;
        }
    };
    // The stream opens with Clear. For empty input the whole stream is Clear then EOI, both 9 bits
    // wide.
    put(256);
    if (!in.empty()) {
        // ent holds the code of the longest prefix matched so far. It starts as the first byte,
        // whose code equals its value.
        unsigned ent = in[0];
        for (std::size_t i = 1; i < in.size(); ++i) {
            const std::uint32_t key = (ent << 8) | in[i];
            // If the prefix plus this byte is already in the table, the match just grows.
            // Otherwise the prefix's code is emitted, the extended string takes the next free
            // code, and matching restarts from the current byte.
            if (auto it = table.find(key); it != table.end()) {
                ent = it->second;
                continue;
            }
            put(ent);
            table[key] = free_ent;
            ent = in[i];
            added();
        }
        // The last match has no following byte, yet added() still runs, which can widen the EOI
        // written after it.
        put(ent);
        added();
    }
    put(257);
    // Any remaining bits are left-aligned in one final byte and padded with zero bits.
    if (nacc > 0) out.push_back(static_cast<std::uint8_t>(acc << (8 - nacc)));
    return out;
}

// MSB-first packing of codes at fixed widths, for hand-made streams.
Bytes pack_codes(std::initializer_list<std::pair<unsigned, int>> codes)
{
    Bytes out;
    std::uint64_t acc = 0;
    int n = 0;
    // Each pair is a code and its width in bits. Codes are not masked, so each code must fit in
    // its width.
    for (auto [code, width] : codes) {
        acc = (acc << width) | code;
        n += width;
        while (n >= 8) {
            out.push_back(static_cast<std::uint8_t>(acc >> (n - 8)));
            n -= 8;
        }
    }
    // As in lzw_encode, pending bits are flushed left-aligned with zero padding.
    if (n > 0) out.push_back(static_cast<std::uint8_t>(acc << (8 - n)));
    return out;
}

// A negative window_bits asks zlib for raw DEFLATE with no zlib header or Adler-32 trailer.
// BadStreamsFail uses this as one of its bad streams.
Bytes zlib_compress(std::span<const std::uint8_t> in, int window_bits = 15)
{
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case output size, so one deflate call with Z_FINISH can finish
    // the stream inside this buffer. The vector is then trimmed to total_out.
    Bytes out(deflateBound(&zs, in.size()));
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// One Zstandard frame with a content checksum, its content size stated in the
// header or not (a streaming writer may not know it).
// `window_log` 0 lets the library choose the window.
Bytes zstd_compress(std::span<const std::uint8_t> in, bool state_size = true, int window_log = 0)
{
    // Compresses at level 9 in a single ZSTD_compress2 call, into a buffer of ZSTD_compressBound
    // size. On failure it throws with the library's error name.
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 9);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, state_size ? 1 : 0);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    Bytes out(ZSTD_compressBound(in.size()));
    const std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), in.data(), in.size());
    ZSTD_freeCCtx(cctx);
    if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
    out.resize(n);
    return out;
}

// LERC data type codes (Lerc_types.h, DataType).
template <class T>
constexpr unsigned lerc_type()
{
    // The value chosen here is passed to lerc_encode as the data type. It also appears in the
    // trace text of check_lerc_round_trip.
    if constexpr (std::is_same_v<T, std::uint8_t>) return 1;
    if constexpr (std::is_same_v<T, std::int16_t>) return 2;
    if constexpr (std::is_same_v<T, std::uint16_t>) return 3;
    if constexpr (std::is_same_v<T, std::int32_t>) return 4;
    if constexpr (std::is_same_v<T, std::uint32_t>) return 5;
    if constexpr (std::is_same_v<T, float>) return 6;
    if constexpr (std::is_same_v<T, double>) return 7;
}

// A LERC version 2 blob of one band of `cols` x `rows` values, `valid` (one
// byte per pixel, 0 invalid) empty when every pixel is valid.
template <class T>
Bytes lerc_compress(const std::vector<T>& values, int cols, int rows, double max_error, const Bytes& valid = {})
{
    // Output capacity is a guess: twice the raw size, plus the mask, plus 4096 bytes. lerc_encode
    // reports the blob's real length in written, and the vector is cut to it.
    Bytes out(values.size() * sizeof(T) * 2 + valid.size() + 4096);
    unsigned written = 0;
    // Encodes depth 1 and a single band. A mask is passed only when valid is non-empty, with one
    // entry per pixel.
    const lerc_status st = lerc_encode(values.data(), lerc_type<T>(), 1, cols, rows, 1, valid.empty() ? 0 : 1,
                                       valid.empty() ? nullptr : valid.data(), max_error, out.data(),
                                       static_cast<unsigned>(out.size()), &written);
    if (st != 0) throw std::runtime_error("lerc_encode failed: " + std::to_string(st));
    out.resize(written);
    return out;
}

// The floating-point predictor of Technical Note 3: per row, split the values
// into byte planes (most significant first), then difference the bytes.
// `values` holds `rows` x `width` values of `w` bytes in the byte order named.
Bytes fp_predict(const Bytes& values, std::size_t width, std::size_t w, bool big_endian)
{
    // Output starts zeroed and only whole rows of r = width * w bytes are written.
    Bytes out(values.size());
    const std::size_t r = width * w;
    for (std::size_t start = 0; start + r <= values.size(); start += r) {
        // Byte k of value j goes to plane k at offset k * width + j, with plane 0 the most
        // significant byte. Example: width 2, w 4, little-endian row a0 a1 a2 a3 b0 b1 b2 b3
        // becomes a3 b3 a2 b2 a1 b1 a0 b0.
        for (std::size_t j = 0; j < width; ++j)
            for (std::size_t k = 0; k < w; ++k)
                out[start + k * width + j] = values[start + j * w + (big_endian ? k : w - 1 - k)];
        // Differencing runs from the row's end back to index 1, so each byte subtracts a left
        // neighbour that is not yet changed. The first byte of each row stays as it is, and
        // subtraction wraps mod 256.
        for (std::size_t i = r - 1; i >= 1; --i) out[start + i] = static_cast<std::uint8_t>(out[start + i] - out[start + i - 1]);
    }
    return out;
}

template <class T>
Bytes to_bytes(const std::vector<T>& v, bool big_endian)
{
    // Each value is copied as its in-memory bytes. With big_endian the bytes are reversed, which
    // gives big-endian order on a little-endian host.
    Bytes out;
    for (T x : v) {
        std::uint8_t b[sizeof(T)];
        std::memcpy(b, &x, sizeof(T));
        if (big_endian) std::reverse(b, b + sizeof(T));
        out.insert(out.end(), b, b + sizeof(T));
    }
    return out;
}

// Smooth, terrain-like heights: a few superposed waves plus a ramp.
std::vector<float> terrain(std::size_t n, std::size_t width)
{
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        // i / width is the row and i % width the column. Example: i = 0 gives exactly 800, since
        // the ramp and both sine terms are 0.
        const double r = static_cast<double>(i / width), c = static_cast<double>(i % width);
        // The waves subtract at most 45, and the ramp only adds, so every value is at least 755.
        // check_lerc_round_trip relies on this.
        v[i] = static_cast<float>(800.0 + 0.8 * r + 0.3 * c + 40.0 * std::sin(r / 17.0) * std::cos(c / 23.0) +
                                  5.0 * std::sin((r + c) / 5.0));
    }
    return v;
}

// ---- decompression ---------------------------------------------------------

TEST(DecodeCompression, DispatchByCode)
{
    const Bytes data{1, 2, 3};
    // Code 1 passes the bytes through unchanged.
    const auto none = decompress_tile(data, 1, 3);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, data);
    // Codes without a decoder fail with the code and the codec's name.
    const std::vector<std::pair<std::uint16_t, std::string>> unsupported{
        {0, "unknown codec"}, {2, "CCITTRLE"},     {6, "OJPEG"},     {7, "JPEG"},
        {32773, "PACKBITS"},  {34712, "JPEG2000"}, {34925, "LZMA"},  {50001, "WEBP"},
        {50002, "JXL"},       {65535, "unknown codec"},
    };
    // Each code here fails as UnsupportedCompression, with the number and a name in the message.
    // Codes outside the known set, such as 0 and 65535, are called "unknown codec".
    for (const auto& [code, name] : unsupported) {
        SCOPED_TRACE(code);
        const auto r = decompress_tile(data, code, 3);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), CloudErrorKind::UnsupportedCompression);
        EXPECT_EQ(r.error().message(), "unsupported compression: " + std::to_string(code) + " (" + name + ")");
    }
}

TEST(DecodeDeflate, RoundTripsZlibStreams)
{
    const auto heights = terrain(64 * 64, 64);
    const Bytes raw = to_bytes(heights, false);
    const Bytes z = zlib_compress(raw);
    // Codes 8 and 32946 both accept the same zlib stream.
    for (std::uint16_t code : {8, 32946}) {
        // An expected size too small or zero only sizes the first buffer.
        for (std::size_t expected : {raw.size(), raw.size() / 3, std::size_t{0}}) {
            SCOPED_TRACE(std::to_string(code) + "/" + std::to_string(expected));
            // The output must equal raw in full even when expected is a third of it or zero, so
            // the decoder grows its buffer past the expected size.
            const auto r = decompress_tile(z, code, expected);
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(*r, raw);
        }
    }
    // Trailing bytes after the stream's end are ignored.
    Bytes padded = z;
    padded.insert(padded.end(), {0, 0, 0});
    EXPECT_EQ(decompress_tile(padded, 8, raw.size()).value(), raw);
}

TEST(DecodeDeflate, BadStreamsFail)
{
    const Bytes raw(5000, 42);
    Bytes bad_adler = zlib_compress(raw);
    // The Adler-32 checksum is the stream's last four bytes, so flipping a bit of the last byte
    // leaves the compressed data intact but fails the check.
    bad_adler.back() ^= 1;
    Bytes bad_header = zlib_compress(raw);
    bad_header[1] ^= 1;  // FCHECK no longer makes CMF/FLG a multiple of 31
    const std::vector<std::pair<std::string, Bytes>> cases{
        {"raw deflate, no zlib header", zlib_compress(raw, -15)},
        {"Adler-32 mismatch", bad_adler},
        {"header check", bad_header},
        {"garbage", Bytes{0xFF, 0xFF, 0xFF, 0xFF}},
    };
    // Every kind of damage here maps to one fixed Decompression message.
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        const auto r = decompress_tile(data, 8, raw.size());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), CloudErrorKind::Decompression);
        EXPECT_EQ(r.error().message(), "decompression failed: DEFLATE: corrupt deflate stream");
    }
}

TEST(DecodeDeflate, TruncatedStreamYieldsWhatItDecoded)
{
    // The fixed seed 7 gives the same stream on every run. Byte values below 16 keep the data
    // compressible without being trivial.
    std::mt19937 rng(7);
    Bytes raw(20000);
    for (auto& b : raw) b = static_cast<std::uint8_t>(rng() % 16);
    const Bytes z = zlib_compress(raw);
    // Without the Adler-32 trailer the data is whole; cut deeper it is a prefix.
    for (std::size_t cut : {std::size_t{4}, z.size() / 2}) {
        SCOPED_TRACE(cut);
        // Truncation is not an error: decompress_tile succeeds and returns the bytes it got, and
        // these must match the start of raw.
        const auto r = decompress_tile(std::span(z).first(z.size() - cut), 8, raw.size());
        ASSERT_TRUE(r.has_value());
        ASSERT_LE(r->size(), raw.size());
        EXPECT_TRUE(std::equal(r->begin(), r->end(), raw.begin()));
        if (cut == 4) {
            EXPECT_EQ(r->size(), raw.size());
        } else {
            EXPECT_LT(r->size(), raw.size());
        }
    }
}

TEST(DecodeBomb, OutputIsBoundedByTheExpectedSize)
{
    // 16 MiB of zeros compress to about 16 KiB (DEFLATE) and far less than
    // that with LZW, Zstandard and LERC; a tile expecting 4 KiB may not decode
    // past 8 x 4 KiB + 1 MiB. LERC states its size up front and is refused
    // before decoding, also inside a Zstandard wrapper. A Zstandard frame's
    // window may be far larger than the tile (writers that do not state the
    // size get their level's whole window): only the output counts.
    const Bytes zeros(16u << 20, 0);
    // 16 MiB of uint8 zeros as a 4096 x 4096 lossless LERC blob, so its stated size equals
    // zeros.size().
    const Bytes lerc = lerc_compress(std::vector<std::uint8_t>(zeros.size()), 4096, 4096, 0.0);
    // 1081344 is 8 x 4096 + 1048576, the bound for a tile of 4096 bytes.
    const std::string limit = "output exceeds 1081344 bytes for a tile of 4096 bytes";
    // One bomb per codec: its compression code, the compressed data, and the text that follows
    // "decompression failed: ".
    struct Case {
        std::string codec;
        std::uint16_t code;
        Bytes data;
        std::string message;
    };
    // The LZW case encodes only the first 2 MiB of zeros, which is still far past the bound. Both
    // LERC cases use code 34887 and fail under the LERC name even when a Zstandard frame wraps the
    // blob.
    const std::vector<Case> cases{
        {"DEFLATE", 8, zlib_compress(zeros), "DEFLATE: " + limit},
        {"LZW", 5, lzw_encode(std::span(zeros).first(2u << 20)), "LZW: " + limit},
        {"ZSTD", 50000, zstd_compress(zeros), "ZSTD: " + limit},
        {"ZSTD, no size", 50000, zstd_compress(zeros, false), "ZSTD: " + limit},
        {"ZSTD, 128 MiB window", 50000, zstd_compress(zeros, false, 27), "ZSTD: " + limit},
        {"LERC", 34887, lerc, "LERC: " + limit},
        {"LERC_ZSTD", 34887, zstd_compress(lerc), "LERC: " + limit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        // Every case claims a tile of only 4096 bytes.
        const auto r = decompress_tile(c.data, c.code, 4096);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "decompression failed: " + c.message);
        // The same data with an honest expected size decodes.
        if (c.code != 5) {
            EXPECT_EQ(decompress_tile(c.data, c.code, zeros.size())->size(), zeros.size());
        }
    }
}

TEST(DecodeZstd, RoundTripsFrames)
{
    const Bytes raw = to_bytes(terrain(64 * 64, 64), false);
    for (bool stated : {true, false}) {
        // Frames are built both with and without the content size in the header.
        const Bytes z = zstd_compress(raw, stated);
        // An expected size too small or zero only sizes the first buffer.
        for (std::size_t expected : {raw.size(), raw.size() / 3, std::size_t{0}}) {
            SCOPED_TRACE(std::to_string(stated) + "/" + std::to_string(expected));
            const auto r = decompress_tile(z, 50000, expected);
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(*r, raw);
        }
        // Bytes after the frame are ignored; a frame cut short gives a prefix.
        Bytes padded = z;
        padded.insert(padded.end(), {0, 0, 0});
        EXPECT_EQ(decompress_tile(padded, 50000, raw.size()).value(), raw);
        // Half the frame still decodes successfully, giving a strict prefix of raw.
        const auto cut = decompress_tile(std::span(z).first(z.size() / 2), 50000, raw.size());
        ASSERT_TRUE(cut.has_value());
        EXPECT_LT(cut->size(), raw.size());
        EXPECT_TRUE(std::equal(cut->begin(), cut->end(), raw.begin()));
    }
}

// A Zstandard frame header with its reserved bit set.
const Bytes kReservedBitFrame{0x28, 0xB5, 0x2F, 0xFD, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

TEST(DecodeZstd, BadFramesFail)
{
    const Bytes raw = to_bytes(terrain(4096, 64), false);
    Bytes flipped = zstd_compress(raw);
    flipped.back() ^= 0xFF;  // in the checksum
    // The library's own text follows the prefix; a stream that is no frame
    // at all has a known one.
    const std::vector<std::pair<Bytes, std::string>> cases{
        {zlib_compress(raw), "ZSTD: Unknown frame descriptor"},
        {kReservedBitFrame, "ZSTD: "},
        {flipped, "ZSTD: Restored data doesn't match checksum"},
    };
    for (const auto& [data, text] : cases) {
        SCOPED_TRACE(text + " " + std::to_string(data.size()));
        const auto r = decompress_tile(data, 50000, raw.size());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), CloudErrorKind::Decompression);
        // Only a prefix is compared, because the library's own message follows it. For the
        // reserved-bit frame only "ZSTD: " is fixed.
        EXPECT_TRUE(r.error().message().starts_with("decompression failed: " + text)) << r.error().message();
    }
}

// LERC tiles of every sample type, bare and in GDAL's two wrappings, lossless
// and with an error bound: the values come back exactly, or within the bound.
template <class T>
void check_lerc_round_trip(double max_error)
{
    // A 48 x 40 single band. terrain makes every height at least 755.
    constexpr int cols = 48, rows = 40;
    std::vector<T> values(cols * rows);
    const auto heights = terrain(values.size(), cols);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<T>(std::is_floating_point_v<T> ? heights[i] * 0.37 : std::fmod(heights[i] * 7, 250.0));
    const Bytes blob = lerc_compress(values, cols, rows, max_error);
    const std::vector<std::pair<std::string, Bytes>> wrappings{
        {"LERC", blob}, {"LERC_DEFLATE", zlib_compress(blob)}, {"LERC_ZSTD", zstd_compress(blob)}};
    for (const auto& [name, data] : wrappings) {
        SCOPED_TRACE(name + " type " + std::to_string(lerc_type<T>()) + " error " + std::to_string(max_error));
        // The one code 34887 takes the bare blob and both wrapped forms. The expected size is the
        // raw band size.
        const auto r = decompress_tile(data, 34887, values.size() * sizeof(T));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        ASSERT_EQ(r->size(), values.size() * sizeof(T));
        std::vector<T> got(values.size());
        // The decoded bytes are read back in native order as values of T.
        std::memcpy(got.data(), r->data(), r->size());
        // worst is the largest absolute difference over all values, and it must stay within the
        // bound. Lossless encoding must also match exactly.
        double worst = 0;
        for (std::size_t i = 0; i < values.size(); ++i)
            worst = std::max(worst, std::abs(static_cast<double>(got[i]) - static_cast<double>(values[i])));
        EXPECT_LE(worst, max_error);
        if (max_error == 0) {
            EXPECT_EQ(got, values);
        }
    }
}

TEST(DecodeLerc, RoundTripsEveryTypeAndWrapping)
{
    // Every sample type is checked lossless and with error bounds of 0.5 and 2.0.
    for (double max_error : {0.0, 0.5, 2.0}) {
        check_lerc_round_trip<std::uint8_t>(max_error);
        check_lerc_round_trip<std::int16_t>(max_error);
        check_lerc_round_trip<std::uint16_t>(max_error);
        check_lerc_round_trip<std::int32_t>(max_error);
        check_lerc_round_trip<std::uint32_t>(max_error);
        check_lerc_round_trip<float>(max_error);
        check_lerc_round_trip<double>(max_error);
    }
}

TEST(DecodeLerc, InvalidPixelsAreNanOrZero)
{
    constexpr int cols = 16, rows = 8;
    Bytes valid(cols * rows, 1);
    // Pixels 3, 10, 17 and every seventh one after are marked invalid (mask byte 0).
    for (std::size_t i = 3; i < valid.size(); i += 7) valid[i] = 0;
    const std::vector<float> f(cols * rows, 12.5f);
    // The float band goes through decompress_tile and then decode_samples as 32-bit, format 3
    // values.
    const auto fr = decompress_tile(lerc_compress(f, cols, rows, 0.0, valid), 34887, f.size() * 4);
    ASSERT_TRUE(fr.has_value()) << fr.error().message();
    const auto fs = decode_samples(*fr, 32, 3).value();
    const std::vector<std::int16_t> i(cols * rows, -300);
    // The int16 band is decoded as 16-bit, format 2 values.
    const auto ir = decompress_tile(lerc_compress(i, cols, rows, 0.0, valid), 34887, i.size() * 2);
    ASSERT_TRUE(ir.has_value()) << ir.error().message();
    const auto is = decode_samples(*ir, 16, 2).value();
    for (std::size_t k = 0; k < valid.size(); ++k) {
        SCOPED_TRACE(k);
        // Valid pixels keep their value. Invalid float pixels become NaN and invalid integer
        // pixels become 0.
        if (valid[k]) {
            EXPECT_EQ(fs[k], 12.5);
            EXPECT_EQ(is[k], -300.0);
        } else {
            EXPECT_TRUE(std::isnan(fs[k]));
            EXPECT_EQ(is[k], 0.0);
        }
    }
}

TEST(DecodeLerc, BrokenBlobsFail)
{
    std::vector<float> varied(32 * 32);
    for (std::size_t k = 0; k < varied.size(); ++k) varied[k] = static_cast<float>(k % 97) * 0.1f;
    // A lossless blob of 32 x 32 floats, used to build the broken cases.
    const Bytes blob = lerc_compress(varied, 32, 32, 0.0);
    // The wrapper's failure is named by the wrapper.
    const std::vector<std::pair<Bytes, std::string>> cases{
        {Bytes(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(blob.size() / 2)), "LERC: truncated blob"},
        {Bytes{'L', 'e', 'r', 'c', '2', ' ', 0xFF, 0xFF}, "LERC: corrupt blob"},
        {Bytes(100, 0xAB), "LERC: corrupt blob"},
        {zlib_compress(Bytes(500, 7)), "LERC: corrupt blob"},
        {Bytes{0x78, 0x9C, 0xFF, 0xFF, 0xFF}, "DEFLATE: corrupt deflate stream"},
        {kReservedBitFrame, "ZSTD: "},
    };
    for (const auto& [data, text] : cases) {
        SCOPED_TRACE(text + " " + std::to_string(data.size()));
        // Half a blob is reported as truncated, and unrecognised contents as corrupt. Data that
        // starts like a zlib or Zstandard stream is unwrapped first. A zlib stream that inflates
        // to non-LERC bytes fails as LERC; one that cannot be inflated fails as DEFLATE.
        const auto r = decompress_tile(data, 34887, varied.size() * 4);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), CloudErrorKind::Decompression);
        EXPECT_TRUE(r.error().message().starts_with("decompression failed: " + text)) << r.error().message();
    }
}

TEST(DecodeLzw, RoundTripsAgainstTheReferenceEncoder)
{
    // The fixed seed 11 makes the random case repeatable.
    std::mt19937 rng(11);
    Bytes random(300000);
    for (auto& b : random) b = static_cast<std::uint8_t>(rng());
    Bytes runs(100000);
    // Runs of 700 equal bytes, cycling through 0, 1 and 2.
    for (std::size_t i = 0; i < runs.size(); ++i) runs[i] = static_cast<std::uint8_t>((i / 700) % 3);
    const auto heights = to_bytes(terrain(256 * 256, 256), false);
    const std::vector<std::pair<std::string, Bytes>> cases{
        {"empty", {}},
        {"one byte", {9}},
        {"KwKwK", Bytes(1000, 'a')},                  // every new code is used at once
        {"text", Bytes{'T', 'O', 'B', 'E', 'O', 'R', 'N', 'O', 'T', 'T', 'O', 'B', 'E', 'O', 'R', 'T', 'O', 'B',
                       'E', 'O', 'R', 'N', 'O', 'T'}},
        {"random", random},  // many table resets at every width
        {"runs", runs},
        {"terrain", heights},
    };
    // Each case is encoded by lzw_encode and decoded at code 5 with its exact size. The empty case
    // checks a stream that holds only Clear and EOI.
    for (const auto& [name, raw] : cases) {
        SCOPED_TRACE(name);
        const Bytes enc = lzw_encode(raw);
        const auto r = decompress_tile(enc, 5, raw.size());
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(*r, raw);
    }
}

TEST(DecodeLzw, CodeWidthChangesOneCodeEarly)
{
    // 253 distinct pairs fill the table up to code 510; the decoder must read
    // the next code with 10 bits. A decoder that widens at 512 reads garbage.
    Bytes raw;
    // 251 is prime and 7 shares no factor with it, so the first 251 bytes are all different. Each
    // adjacent pair is therefore new and adds a table entry.
    for (unsigned i = 0; i < 600; ++i) raw.push_back(static_cast<std::uint8_t>((i * 7) % 251));
    const Bytes enc = lzw_encode(raw);
    // lzw_decode is called directly, with the exact size.
    EXPECT_EQ(lzw_decode(enc, raw.size()).value(), raw);
}

TEST(DecodeLzw, MalformedStreams)
{
    // Clear, 'A' (no entry yet), then 300 while the next free code is 258.
    const auto invalid = lzw_decode(pack_codes({{256, 9}, {65, 9}, {300, 9}, {257, 9}}), 16);
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().kind(), CloudErrorKind::Decompression);
    EXPECT_EQ(invalid.error().message(), "decompression failed: LZW: invalid code 300 (next free code 258)");

    // Right after Clear there is no previous string to extend, so even the next free code 258
    // cannot be built and is rejected.
    const auto after_clear = lzw_decode(pack_codes({{256, 9}, {258, 9}}), 16);
    ASSERT_FALSE(after_clear.has_value());
    EXPECT_EQ(after_clear.error().message(), "decompression failed: LZW: invalid code 258 after a clear code");

    // No EOI: what was decoded is returned (the sample count check of the
    // reader catches a tile that is short).
    const auto no_eoi = lzw_decode(pack_codes({{256, 9}, {65, 9}, {66, 9}, {258, 9}}), 16);
    ASSERT_TRUE(no_eoi.has_value());
    EXPECT_EQ(*no_eoi, (Bytes{'A', 'B', 'A', 'B'}));

    // Data after EOI is ignored; a stream without a leading Clear decodes.
    EXPECT_EQ(lzw_decode(pack_codes({{67, 9}, {257, 9}, {68, 9}}), 4).value(), Bytes{'C'});
    // Empty input decodes to an empty result, not an error.
    EXPECT_TRUE(lzw_decode({}, 4).value().empty());
}

// ---- predictors --------------------------------------------------------------

TEST(DecodePredictor, HorizontalDifferencing)
{
    // width counts samples per row and bps bytes per sample, so a row is width * bps bytes. A
    // shorter tail is left alone.
    struct Case {
        std::string name;
        Bytes in;
        std::size_t width, bps;
        bool big_endian;
        Bytes want;
    };
    // Example: the 16-bit little-endian row 1000, 5, 5 sums to 1000, 1005, 1010, which is 0x03E8,
    // 0x03ED, 0x03F2. The 16-bit wrap is 0xFFFF + 2 = 1 mod 65536.
    const std::vector<Case> cases{
        {"8-bit running sum", {10, 1, 1, 1}, 4, 1, false, {10, 11, 12, 13}},
        {"8-bit wraps", {255, 1}, 2, 1, false, {255, 0}},
        {"rows restart", {10, 1, 20, 2, 30}, 2, 1, false, {10, 11, 20, 22, 30}},
        {"16-bit LE: 1000, 5, 5", {0xE8, 0x03, 5, 0, 5, 0}, 3, 2, false, {0xE8, 0x03, 0xED, 0x03, 0xF2, 0x03}},
        {"16-bit BE: 1000, 5, 5", {0x03, 0xE8, 0, 5, 0, 5}, 3, 2, true, {0x03, 0xE8, 0x03, 0xED, 0x03, 0xF2}},
        {"16-bit wraps", {0xFF, 0xFF, 2, 0}, 2, 2, false, {0xFF, 0xFF, 1, 0}},
        {"16-bit short row untouched", {1, 0, 1}, 4, 2, false, {1, 0, 1}},
        {"32-bit LE", {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0}, 3, 4, false,
         {1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}},
        {"32-bit BE", {0, 1, 0, 0, 0, 0, 0, 0x10}, 2, 4, true, {0, 1, 0, 0, 0, 1, 0, 0x10}},
        {"32-bit short row untouched", {1, 2, 3, 4, 5, 6, 7}, 2, 4, false, {1, 2, 3, 4, 5, 6, 7}},
        // 64-bit words carry between their bytes: 0x00000000000000FF + 1.
        {"64-bit LE carries", {0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, 2, 8, false,
         {0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
        {"64-bit BE carries", {0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1}, 2, 8, true,
         {0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 1, 0}},
        {"3-byte stride", {1, 2, 3, 1, 1, 1}, 2, 3, false, {1, 2, 3, 2, 3, 4}},
        {"zero width", {1, 2}, 0, 1, false, {1, 2}},
    };
    // Each case is copied because undo_horizontal_differencing rewrites its bytes in place.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        undo_horizontal_differencing(c.in, c.width, c.bps, c.big_endian);
        EXPECT_EQ(c.in, c.want);
    }
}

TEST(DecodePredictor, FloatingPointRestoresBothByteOrders)
{
    const std::size_t width = 5, rows = 3;
    const auto f32 = terrain(width * rows, width);
    std::vector<double> f64(f32.begin(), f32.end());
    // A tiny negative value puts the sign bit and a small exponent into the most significant
    // plane.
    f64[3] = -1e-300;
    for (bool be : {false, true}) {
        SCOPED_TRACE(be);
        const Bytes v32 = to_bytes(f32, be);
        // fp_predict followed by the undo must give back the original bytes exactly, in both byte
        // orders.
        Bytes p32 = fp_predict(v32, width, 4, be);
        undo_floating_point_predictor_multi(p32, width, 4, 1, be);
        EXPECT_EQ(p32, v32);

        const Bytes v64 = to_bytes(f64, be);
        Bytes p64 = fp_predict(v64, width, 8, be);
        undo_floating_point_predictor_multi(p64, width, 8, 1, be);
        EXPECT_EQ(p64, v64);
    }
    // Two float32 values, then one byte that is not a whole row.
    const Bytes two = to_bytes(std::vector<float>{1.5f, -2.25f}, false);
    // Two floats of 4 bytes make one whole row of 8 bytes.
    Bytes p = fp_predict(two, 2, 4, false);
    p.push_back(0xAB);
    // The trailing 0xAB is not a whole row and must come out untouched.
    undo_floating_point_predictor_multi(p, 2, 4, 1);
    EXPECT_EQ(Bytes(p.begin(), p.end() - 1), two);
    EXPECT_EQ(p.back(), 0xAB);
    // Degenerate parameters leave the data alone.
    Bytes same{1, 2, 3, 4};
    // Zero width, one byte per value, and 0 as the fourth argument each leave the buffer
    // unchanged.
    undo_floating_point_predictor_multi(same, 0, 4, 1);
    undo_floating_point_predictor_multi(same, 1, 1, 1);
    undo_floating_point_predictor_multi(same, 1, 4, 0);
    EXPECT_EQ(same, (Bytes{1, 2, 3, 4}));
}

TEST(DecodePredictor, DebugLinesOnlyForTheReportedTileWithTheSwitchOn)
{
    const Bytes v = to_bytes(std::vector<float>{1.5f, 2.0f}, false);
    // Captures stderr around one undo_predictor call. For predictor 3 the input is first encoded
    // with fp_predict, so the undo restores 1.5 as sample 0.
    auto run = [&](std::uint16_t predictor, bool report) {
        Bytes b = predictor == 3 ? fp_predict(v, 2, 4, false) : v;
        ::testing::internal::CaptureStderr();
        undo_predictor(b, predictor, 2, 4, false, report);
        return ::testing::internal::GetCapturedStderr();
    };
    // With the variable unset, nothing is printed even for the reported tile.
    unsetenv("HALVORN_COG_DEBUG");
    EXPECT_EQ(run(3, true), "");
    setenv("HALVORN_COG_DEBUG", "", 1);  // set, even empty, turns it on
    EXPECT_EQ(run(3, true), "    [pred] undo fp-predictor: bps=4 tw=2 sample[0]=1.5\n");
    // For predictor 2 the line reports len=8, the buffer's byte count.
    EXPECT_EQ(run(2, true), "    [pred] undo horiz-diff: bps=4 tw=2 len=8\n");
    EXPECT_EQ(run(9, true), "    [pred] UNSUPPORTED: predictor=9\n");
    // Predictor 1 prints nothing, and report set to false silences every line.
    EXPECT_EQ(run(1, true), "");
    EXPECT_EQ(run(3, false), "");
    // The variable is removed again so later tests run without debug output.
    unsetenv("HALVORN_COG_DEBUG");
}

// ---- samples -------------------------------------------------------------------

TEST(DecodeSamples, ConversionsByWidthAndFormat)
{
    struct Case {
        std::string name;
        Bytes bytes;
        std::uint16_t bits, format;
        bool big_endian;
        std::vector<double> want;
    };
    // Examples: i8 200 is 200 - 256 = -56, and BE i16 0xFFFE is -2. For the 15-bit case, 15 bytes
    // hold 120 bits, exactly eight samples; 0xFF 0xFE gives a first sample of fifteen 1 bits,
    // 32767.
    const std::vector<Case> cases{
        {"u8", {0, 200, 255}, 8, 1, false, {0, 200, 255}},
        {"i8", {0, 200, 127}, 8, 2, false, {0, -56, 127}},
        {"u16", {0xFF, 0xFF, 0x34, 0x12}, 16, 1, false, {65535, 0x1234}},
        {"i16", {0xFF, 0xFF, 0x00, 0x80}, 16, 2, false, {-1, -32768}},
        {"i16 BE", {0xFF, 0xFE, 0x80, 0x00}, 16, 2, true, {-2, -32768}},
        {"u32", {0xFF, 0xFF, 0xFF, 0xFF}, 32, 1, false, {4294967295.0}},
        {"i32 BE", {0xFF, 0xFF, 0xFF, 0xFE}, 32, 2, true, {-2}},
        {"f32", to_bytes(std::vector<float>{0.1f, -3.5f}, false), 32, 3, false,
         {static_cast<double>(0.1f), -3.5}},
        {"f32 BE", to_bytes(std::vector<float>{0.1f, -3.5f}, true), 32, 3, true,
         {static_cast<double>(0.1f), -3.5}},
        {"f64 BE", to_bytes(std::vector<double>{1e-300, 2.5}, true), 64, 3, true, {1e-300, 2.5}},
        {"15-bit", Bytes{0xFF, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 15, 1, false,
         {32767, 0, 0, 0, 0, 0, 0, 0}},
        {"empty", {}, 16, 1, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = decode_samples(c.bytes, c.bits, c.format, c.big_endian);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(*r, c.want);
    }
}

TEST(DecodeSamples, PackedFifteenBitStream)
{
    // Eight samples 0x4001, 0x2002, ... packed MSB first without padding.
    std::vector<unsigned> values{0x4001, 0x2002, 0x1004, 0x0808, 0x0410, 0x0220, 0x0140, 0x7FFF};
    // 8 samples x 15 bits = 120 bits = 15 bytes, with no padding.
    Bytes packed(15, 0);
    for (std::size_t k = 0; k < values.size(); ++k)
        for (int bit = 0; bit < 15; ++bit)
            if (values[k] & (1u << (14 - bit))) {
                // Bit `bit` of sample k, counted from its most significant bit, lands at stream
                // bit 15k + bit. Example: k = 1, bit 0 is stream bit 15, the lowest bit of byte 1
                // (mask 0x01).
                const std::size_t at = 15 * k + static_cast<std::size_t>(bit);
                packed[at / 8] |= static_cast<std::uint8_t>(0x80 >> (at % 8));
            }
    EXPECT_EQ(decode_samples(packed, 15, 1).value(), std::vector<double>(values.begin(), values.end()));
}

TEST(DecodeSamples, Failures)
{
    struct Case {
        std::string name;
        std::size_t length;
        std::uint16_t bits, format;
        CloudErrorKind kind;
        std::string message;
    };
    // 16 bytes hold 128 bits, and 128 = 8 x 15 + 8 leaves 8 bits over.
    const std::string fifteen =
        "decompression failed: raw data of 16 bytes (128 bits) is not a clean multiple of 15 bits per sample; tile is "
        "likely truncated or the encoder padded samples in an unsupported way";
    // Lengths that do not fit the sample size fail as Decompression. Width and format pairs with
    // no conversion fail as UnsupportedSampleType.
    const std::vector<Case> cases{
        {"u16 odd", 7, 16, 1, CloudErrorKind::Decompression,
         "decompression failed: raw data length 7 not aligned to element size 2"},
        {"f32 misaligned", 6, 32, 3, CloudErrorKind::Decompression,
         "decompression failed: raw data length 6 not aligned to element size 4"},
        {"f64 misaligned", 12, 64, 3, CloudErrorKind::Decompression,
         "decompression failed: raw data length 12 not aligned to element size 8"},
        {"15-bit padded", 16, 15, 1, CloudErrorKind::Decompression, fifteen},
        {"u64", 8, 64, 1, CloudErrorKind::UnsupportedSampleType,
         "unsupported data type: bits_per_sample=64, sample_format=1"},
        {"i64", 8, 64, 2, CloudErrorKind::UnsupportedSampleType,
         "unsupported data type: bits_per_sample=64, sample_format=2"},
        {"f16", 8, 16, 3, CloudErrorKind::UnsupportedSampleType,
         "unsupported data type: bits_per_sample=16, sample_format=3"},
        {"f8", 8, 8, 3, CloudErrorKind::UnsupportedSampleType,
         "unsupported data type: bits_per_sample=8, sample_format=3"},
        {"15-bit signed", 15, 15, 2, CloudErrorKind::UnsupportedSampleType,
         "unsupported data type: bits_per_sample=15, sample_format=2"},
        {"void format", 8, 32, 4, CloudErrorKind::UnsupportedSampleType,
         "unsupported data type: bits_per_sample=32, sample_format=4"},
        {"24-bit", 6, 24, 1, CloudErrorKind::UnsupportedSampleType,
         "unsupported data type: bits_per_sample=24, sample_format=1"},
        {"1-bit", 6, 1, 1, CloudErrorKind::UnsupportedSampleType,
         "unsupported data type: bits_per_sample=1, sample_format=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case decodes a buffer of zero bytes of the given length.
        const auto r = decode_samples(Bytes(c.length, 0), c.bits, c.format);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

// ---- whole tiles of files from an independent writer ----------------------------

Bytes read_fixture(const std::string& name)
{
    // Fixtures are looked up in a data directory beside this source file, located through
    // __FILE__.
    const auto path = std::filesystem::path(__FILE__).parent_path() / "data" / name;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + path.string());
    // The whole file is read as bytes.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Decodes every tile of the first level the way the reader does and returns
// the image as f64, row-major.
std::vector<double> decode_image(const Bytes& file)
{
    // The header gives the byte order and the offset of the first IFD, which is parsed from that
    // point on.
    const auto header = parse_header(file).value();
    const bool be = header.big_endian;
    const auto ifd = parse_ifd(be, std::span(file).subspan(header.first_ifd_offset)).value();
    std::vector<TagBytes> fetched;
    // For each tag in kIfdValueTags, the value stored elsewhere in the file is requested by offset
    // and length and cut from the file bytes. build_ifd_info then combines these values with the
    // entries.
    for (const auto& r : value_requests(ifd.entries, kIfdValueTags))
        fetched.push_back({r.tag, Bytes(file.begin() + r.offset, file.begin() + r.offset + r.length)});
    const auto info = build_ifd_info(be, ifd.entries, fetched).value();
    const std::size_t tw = info.tile_width, th = info.tile_height;
    // Tiles per row, rounded up. Example: a width of 48 with 32-pixel tiles gives 2.
    const std::size_t across = (info.width + tw - 1) / tw;
    // Pixels start as NaN, so any pixel no tile covers compares unequal later.
    std::vector<double> image(std::size_t{info.width} * info.height, std::nan(""));
    for (std::size_t t = 0; t < info.tile_offsets.size(); ++t) {
        const auto data = std::span(file).subspan(info.tile_offsets[t], info.tile_byte_counts[t]);
        // The expected size is always a full tile, even for edge tiles that extend past the image.
        const std::size_t expected = tw * th * bytes_per_sample(info.bits_per_sample);
        auto tile = decompress_tile(data, info.compression, expected);
        if (!tile) throw std::runtime_error(tile.error().message());
        // report is true only for tile 0, so debug output appears at most once per image.
        undo_predictor(*tile, info.predictor, tw, bytes_per_sample(info.bits_per_sample), be, t == 0);
        const auto samples = decode_samples(*tile, info.bits_per_sample, info.sample_format, be);
        // Each tile must hold exactly tw * th samples.
        if (!samples || samples->size() != tw * th) throw std::runtime_error("tile " + std::to_string(t));
        // Tile t sits at row t / across and column t % across of the tile grid. Example: with
        // across 2, tile 3 starts at pixel row th and column tw.
        const std::size_t r0 = t / across * th, c0 = t % across * tw;
        // Rows and columns that fall past the image edge are dropped.
        for (std::size_t r = 0; r < th && r0 + r < info.height; ++r)
            for (std::size_t c = 0; c < tw && c0 + c < info.width; ++c)
                image[(r0 + r) * info.width + c0 + c] = (*samples)[r * tw + c];
    }
    return image;
}

TEST(DecodeFixture, BigEndianTwinsGiveTheSamePixels)
{
    const std::size_t h = 40, w = 48;
    // Expected values come from the row and column. The f32 value passes through float so it
    // equals the stored float32 exactly.
    auto f32 = [](double r, double c) {
        return static_cast<double>(static_cast<float>(std::fmod(r * 37 + c * 11, 1000.0) * 0.25 - 100));
    };
    // The u16 value wraps at 65536, and the i16 value can be negative.
    auto u16 = [](double r, double c) { return std::fmod(r * 257 + c * 31, 65536.0); };
    auto i16 = [](double r, double c) { return (r * 7 - c * 13) * 3; };
    struct Case {
        std::string stem;
        double (*value)(double, double);
    };
    // Each stem names a pair of files, stem_le.tif and stem_be.tif, which must decode to the same
    // pixels.
    const std::vector<Case> cases{
        {"f32_lzw_pred3", f32}, {"f32_deflate_pred3", f32}, {"u16_lzw_pred2", u16},
        {"u16_deflate_pred2", u16}, {"i16_none", i16},
    };
    for (const auto& c : cases) {
        for (const char* order : {"le", "be"}) {
            SCOPED_TRACE(c.stem + "_" + order);
            const auto image = decode_image(read_fixture(c.stem + "_" + order + ".tif"));
            ASSERT_EQ(image.size(), h * w);
            std::size_t wrong = 0;
            for (std::size_t r = 0; r < h; ++r)
                for (std::size_t col = 0; col < w; ++col)
                    if (image[r * w + col] != c.value(static_cast<double>(r), static_cast<double>(col))) ++wrong;
            EXPECT_EQ(wrong, 0u);
        }
    }
}

}  // namespace
}  // namespace halvorn::cloud
