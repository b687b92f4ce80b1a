// Tile decoding: LZW (TIFF 6.0, section 13), DEFLATE through zlib (RFC 1950,
// RFC 1951), Zstandard through libzstd (RFC 8878), LERC through liblerc (Esri's
// Limited Error Raster Compression, version 2 blobs, bare or wrapped in zlib or
// Zstandard), the horizontal-differencing predictor (TIFF 6.0, section 14), the
// floating-point predictor (Adobe Photoshop TIFF Technical Note 3) and sample
// conversion.
#include "halvorn/cloud/decompress.hpp"

#include <Lerc_c_api.h>
#include <libdeflate.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvorn::cloud {
namespace {

constexpr bool kNativeBig = std::endian::native == std::endian::big;

template <class T>
T load(const std::uint8_t* p, bool big_endian) noexcept
{
    T v;
    std::memcpy(&v, p, sizeof v);
    if (big_endian != kNativeBig) v = std::byteswap(v);
    return v;
}

template <class T>
void store(std::uint8_t* p, T v, bool big_endian) noexcept
{
    if (big_endian != kNativeBig) v = std::byteswap(v);
    std::memcpy(p, &v, sizeof v);
}

std::string num(std::uint64_t v) { return std::to_string(v); }

// Upper bound on what `n` input bytes can decode to, used to cap the first
// allocation so that a huge size claimed by the file costs nothing until the
// data proves it. DEFLATE expands at most about 1032:1 (RFC 1951 length 258
// per 2-bit code); an LZW code of at least 9 bits yields at most 4096 bytes.
std::size_t initial_capacity(std::size_t expected_size, std::size_t n, std::size_t ratio) noexcept
{
    const std::size_t cap = n > (std::numeric_limits<std::size_t>::max() - 4096) / ratio
                                ? std::numeric_limits<std::size_t>::max()
                                : n * ratio + 4096;
    return std::min({expected_size, cap, max_decoded_size(expected_size)});
}

// First output buffer of a Zstandard frame that does not state its size:
// its literal and match lengths let one input byte stand for thousands of
// output bytes, so the file's expected size is trusted only this far.
constexpr std::size_t kZstdFirstRatio = 1032;

constexpr float kNanF32 = std::numeric_limits<float>::quiet_NaN();
constexpr double kNanF64 = std::numeric_limits<double>::quiet_NaN();

// Grows `out` to hold at least `need` bytes, doubling, never past `limit`.
bool grow(std::vector<std::uint8_t>& out, std::size_t need, std::size_t limit)
{
    if (need > limit) return false;
    std::size_t size = std::max<std::size_t>(out.size(), 4096);
    while (size < need) size = size > limit / 2 ? limit : size * 2;
    out.resize(std::min(std::max(size, need), limit));
    return true;
}

CloudError too_large(const char* codec, std::size_t limit, std::size_t expected_size)
{
    return CloudError::decompression(std::string(codec) + ": output exceeds " + num(limit) + " bytes for a tile of " +
                                     num(expected_size) + " bytes");
}

// libdeflate's whole-buffer inflate is two to three times faster than
// zlib's streaming one. It succeeds only for one complete zlib stream whose
// Adler-32 checks and whose output fits the tile's size, and then gives the
// same bytes zlib would; every other case (a larger or truncated stream, bad
// data) goes through zlib, whose behaviour and messages stay the rule.
std::optional<std::vector<std::uint8_t>> inflate_whole(std::span<const std::uint8_t> data, std::size_t expected_size)
{
    if (expected_size == 0) return std::nullopt;
    struct Free {
        void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
    };
    thread_local std::unique_ptr<libdeflate_decompressor, Free> decompressor(libdeflate_alloc_decompressor());
    if (!decompressor) return std::nullopt;
    std::vector<std::uint8_t> out(expected_size);
    std::size_t produced = 0;
    if (libdeflate_zlib_decompress(decompressor.get(), data.data(), data.size(), out.data(), out.size(),
                                   &produced) != LIBDEFLATE_SUCCESS)
        return std::nullopt;
    out.resize(produced);
    return out;
}

CloudResult<std::vector<std::uint8_t>> inflate_zlib(std::span<const std::uint8_t> data, std::size_t expected_size)
{
    if (auto whole = inflate_whole(data, expected_size)) return std::move(*whole);
    const std::size_t limit = max_decoded_size(expected_size);
    std::vector<std::uint8_t> out(initial_capacity(expected_size, data.size(), 1032));
    z_stream zs{};
    // inflateInit (not inflateInit2 with negative window bits) expects the
    // RFC 1950 header and checks the Adler-32 trailer.
    if (inflateInit(&zs) != Z_OK) return std::unexpected(CloudError::decompression("DEFLATE: inflateInit failed"));
    std::size_t in_pos = 0, out_pos = 0;
    int ret = Z_OK;
    for (;;) {
        if (out_pos == out.size() && !grow(out, out_pos + 1, limit)) {
            inflateEnd(&zs);
            return std::unexpected(too_large("DEFLATE", limit, expected_size));
        }
        const std::size_t in_chunk = std::min<std::size_t>(data.size() - in_pos, UINT_MAX);
        const std::size_t out_chunk = std::min<std::size_t>(out.size() - out_pos, UINT_MAX);
        zs.next_in = const_cast<Bytef*>(data.data() + in_pos);
        zs.avail_in = static_cast<uInt>(in_chunk);
        zs.next_out = out.data() + out_pos;
        zs.avail_out = static_cast<uInt>(out_chunk);
        ret = inflate(&zs, Z_NO_FLUSH);
        in_pos += in_chunk - zs.avail_in;
        const std::size_t produced = out_chunk - zs.avail_out;
        out_pos += produced;
        if (ret == Z_STREAM_END) break;
        if (ret == Z_DATA_ERROR || ret == Z_NEED_DICT || ret == Z_STREAM_ERROR) {
            inflateEnd(&zs);
            return std::unexpected(CloudError::decompression("DEFLATE: corrupt deflate stream"));
        }
        if (ret == Z_MEM_ERROR) {
            inflateEnd(&zs);
            throw std::bad_alloc();
        }
        // Input used up before the end of the stream: keep what was decoded,
        // as with an LZW stream that lacks EOI. A short tile then fails the
        // reader's sample-count check; one that lacks only the trailer is whole.
        if (in_pos == data.size() && zs.avail_out != 0) break;
        if (produced == 0 && in_chunk == 0 && zs.avail_out != 0) break;
    }
    inflateEnd(&zs);
    out.resize(out_pos);
    return out;
}

// Zstandard: one frame per tile. A frame whose header states its size and
// that fits the tile's limit is decoded into a buffer of exactly that size;
// otherwise the output grows as with DEFLATE. Bytes after the first
// frame are ignored, and input that ends inside the frame keeps what was
// decoded (the reader's sample count then rejects a short tile).
CloudResult<std::vector<std::uint8_t>> zstd_decode(std::span<const std::uint8_t> data, std::size_t expected_size)
{
    struct Free {
        void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
    };
    thread_local std::unique_ptr<ZSTD_DCtx, Free> context(ZSTD_createDCtx());
    if (!context) throw std::bad_alloc();
    ZSTD_DCtx* dctx = context.get();
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
    // The window stays at the library's default cap: writers that do not
    // pledge the tile's size (libtiff streams each tile) get the full window
    // of their level, often far larger than the tile. The decoder touches
    // only as much of it as it decodes, which the limit below bounds.
    const std::size_t limit = max_decoded_size(expected_size);

    const unsigned long long stated = ZSTD_getFrameContentSize(data.data(), data.size());
    std::size_t first = initial_capacity(expected_size, data.size(), kZstdFirstRatio);
    if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != ZSTD_CONTENTSIZE_ERROR && stated <= limit)
        first = std::max<std::size_t>(static_cast<std::size_t>(stated), 1);
    std::vector<std::uint8_t> out(first);
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    std::size_t pos = 0;
    for (;;) {
        if (pos == out.size() && !grow(out, pos + 1, limit))
            return std::unexpected(too_large("ZSTD", limit, expected_size));
        ZSTD_outBuffer sink{out.data(), out.size(), pos};
        const std::size_t ret = ZSTD_decompressStream(dctx, &sink, &in);
        pos = sink.pos;
        if (ZSTD_isError(ret))
            return std::unexpected(CloudError::decompression(std::string("ZSTD: ") + ZSTD_getErrorName(ret)));
        if (ret == 0) break;                                   // the frame is complete
        if (in.pos == in.size && sink.pos < sink.size) break;  // input used up inside the frame
    }
    out.resize(pos);
    return out;
}

// liblerc's status codes (Lerc_types.h, ErrCode) as they arise in decoding:
// the output is always sized from the blob's header, so a buffer too small
// means a blob shorter than its header states.
std::string lerc_status_text(lerc_status status)
{
    switch (status) {
    case 1: return "corrupt blob";
    case 2: return "wrong parameter";
    case 3: return "truncated blob";
    case 4: return "NaN in the data";
    case 5: return "values and nodata mixed within one pixel";
    default: return "status " + num(status);
    }
}

// The wrapping of a LERC tile, told from its first bytes: GDAL's LERC_DEFLATE
// and LERC_ZSTD compress the whole blob once more (the LercParameters tag says
// which, but the three starts cannot be confused: a blob begins "Lerc2 " or,
// for version 1, "CntZImage ", a Zstandard frame with its magic number, and a
// zlib stream with a CMF/FLG pair that RFC 1950 makes a multiple of 31).
enum class LercWrap { None, Deflate, Zstd };

LercWrap lerc_wrapping(std::span<const std::uint8_t> data) noexcept
{
    if (data.size() >= 4 && load<std::uint32_t>(data.data(), false) == ZSTD_MAGICNUMBER) return LercWrap::Zstd;
    if (data.size() >= 2 && (data[0] & 0x0F) == 8 && (data[0] >> 4) <= 7 && ((data[0] << 8) | data[1]) % 31 == 0)
        return LercWrap::Deflate;
    return LercWrap::None;
}

// LERC: the blob's own header gives the data type and the dimensions, which
// are checked against the tile's limit before anything is allocated. Pixels
// the blob marks invalid (GDAL encodes float NaN that way) come back as NaN in
// floating-point data and 0 in integer data. The values come out with the
// bytes the writer handed to the encoder: libtiff hands over samples in the
// file's byte order, so they are read like any other codec's samples.
CloudResult<std::vector<std::uint8_t>> lerc_decode_tile(std::span<const std::uint8_t> data, std::size_t expected_size)
{
    std::vector<std::uint8_t> unwrapped;
    std::span<const std::uint8_t> blob = data;
    if (const LercWrap wrap = lerc_wrapping(data); wrap != LercWrap::None) {
        auto inner = wrap == LercWrap::Zstd ? zstd_decode(data, expected_size) : inflate_zlib(data, expected_size);
        // The wrapper's own error names it ("DEFLATE: ...", "ZSTD: ...").
        if (!inner) return std::unexpected(std::move(inner.error()));
        unwrapped = std::move(*inner);
        blob = unwrapped;
    }
    const auto failed = [](const std::string& what) {
        return std::unexpected(CloudError::decompression("LERC: " + what));
    };
    if (blob.size() > UINT_MAX) return failed("blob of " + num(blob.size()) + " bytes is too large");
    const auto blob_size = static_cast<unsigned>(blob.size());

    // InfoArrOrder: version, data type, depth, columns, rows, bands, valid
    // pixels, blob size, masks, ...
    std::array<unsigned, 11> info{};
    std::array<double, 3> range{};
    if (const lerc_status st = lerc_getBlobInfo(blob.data(), blob_size, info.data(), range.data(),
                                                static_cast<int>(info.size()), static_cast<int>(range.size())))
        return failed(lerc_status_text(st));
    constexpr std::array<std::size_t, 8> kTypeSize{1, 1, 2, 2, 4, 4, 4, 8};
    const unsigned type = info[1];
    if (type >= kTypeSize.size()) return failed("unknown data type " + num(type));
    const std::size_t depth = info[2], cols = info[3], rows = info[4], bands = info[5], masks = info[8];
    const std::size_t limit = max_decoded_size(expected_size);
    std::size_t pixels = 0, values = 0, bytes = 0;
    if (__builtin_mul_overflow(cols, rows, &pixels) || __builtin_mul_overflow(pixels, depth, &values) ||
        __builtin_mul_overflow(values, bands, &values) || __builtin_mul_overflow(values, kTypeSize[type], &bytes) ||
        bytes > limit)
        return std::unexpected(too_large("LERC", limit, expected_size));
    if (masks != 0 && masks != 1 && masks != bands)
        return failed("mask count " + num(masks) + " for " + num(bands) + " bands");

    std::vector<std::uint8_t> out(bytes);
    std::vector<std::uint8_t> valid(masks * pixels);
    if (const lerc_status st =
            lerc_decode(blob.data(), blob_size, static_cast<int>(masks), masks ? valid.data() : nullptr,
                        static_cast<int>(depth), static_cast<int>(cols), static_cast<int>(rows),
                        static_cast<int>(bands), type, out.data()))
        return failed(lerc_status_text(st));
    // What an invalid value reads as: NaN for float and double, 0 otherwise.
    const std::size_t size = kTypeSize[type];
    std::array<std::uint8_t, 8> fill{};
    if (type == 6) std::memcpy(fill.data(), &kNanF32, sizeof kNanF32);
    if (type == 7) std::memcpy(fill.data(), &kNanF64, sizeof kNanF64);
    for (std::size_t b = 0; b < bands && masks != 0; ++b) {
        const std::uint8_t* mask = valid.data() + (masks == 1 ? 0 : b) * pixels;
        std::uint8_t* band = out.data() + b * pixels * depth * size;
        for (std::size_t p = 0; p < pixels; ++p)
            if (!mask[p])
                for (std::size_t d = 0; d < depth; ++d) std::memcpy(band + (p * depth + d) * size, fill.data(), size);
    }
    return out;
}

}  // namespace

std::string_view compression_name(std::uint16_t compression) noexcept
{
    // The names GDAL's COMPRESS creation option and libtiff give these codes.
    static constexpr std::pair<std::uint16_t, std::string_view> kNames[] = {
        {1, "NONE"},          {2, "CCITTRLE"},     {3, "CCITTFAX3"},   {4, "CCITTFAX4"},  {5, "LZW"},
        {6, "OJPEG"},         {7, "JPEG"},         {8, "DEFLATE"},     {32771, "CCITTRLEW"},
        {32773, "PACKBITS"},  {32809, "THUNDERSCAN"}, {32908, "PIXARFILM"}, {32909, "PIXARLOG"},
        {32946, "DEFLATE"},   {34661, "JBIG"},     {34676, "SGILOG"},  {34677, "SGILOG24"},
        {34712, "JPEG2000"},  {34887, "LERC"},     {34925, "LZMA"},    {50000, "ZSTD"},
        {50001, "WEBP"},      {50002, "JXL"},
    };
    for (const auto& [code, name] : kNames)
        if (code == compression) return name;
    return "unknown codec";
}

bool cog_debug() noexcept { return std::getenv("HALVORN_COG_DEBUG") != nullptr; }

std::size_t max_decoded_size(std::size_t expected_size) noexcept
{
    constexpr std::size_t kFactor = 8;
    constexpr std::size_t kSlack = std::size_t{1} << 20;
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    if (expected_size > (kMax - kSlack) / kFactor) return kMax;
    return expected_size * kFactor + kSlack;
}

CloudResult<std::vector<std::uint8_t>> lzw_decode(std::span<const std::uint8_t> data, std::size_t expected_size)
{
    constexpr unsigned kClear = 256, kEoi = 257, kFirstFree = 258, kTableSize = 4096;
    // Copies run in 8-byte words and may write up to 7 bytes past a string;
    // the buffer keeps that much slack beyond the decoded length.
    constexpr std::size_t kSlack = 8;
    const std::size_t limit = max_decoded_size(expected_size);

    // Flat string table without per-code storage: every string of the table
    // already lies in the output (a code's string is the previous code's
    // string plus the first byte that follows it), so an entry is the offset
    // and length of its first occurrence and decoding a code is one forward
    // copy from earlier output.
    std::array<std::size_t, kTableSize> offset;
    std::array<std::uint16_t, kTableSize> length;

    std::vector<std::uint8_t> out(initial_capacity(expected_size, data.size(), 4096) + kSlack);
    std::size_t pos = 0;
    auto room = [&](std::size_t len) {
        if (pos + len + kSlack <= out.size()) return true;
        if (pos + len > limit) return false;
        grow(out, pos + len + kSlack, limit + kSlack);
        return true;
    };

    std::uint64_t acc = 0;  // pending bits, most significant first
    unsigned nbits = 0;
    std::size_t ip = 0;
    unsigned width = 9;
    unsigned next = kFirstFree;
    int prev = -1;
    std::size_t prev_pos = 0, prev_len = 0;

    for (;;) {
        if (nbits < width) {
            while (nbits <= 56 && ip < data.size()) {
                acc |= static_cast<std::uint64_t>(data[ip++]) << (56 - nbits);
                nbits += 8;
            }
            if (nbits < width) break;  // the data ends without EOI: keep what was decoded
        }
        const unsigned code = static_cast<unsigned>(acc >> (64 - width));
        acc <<= width;
        nbits -= width;

        if (code == kClear) {
            width = 9;
            next = kFirstFree;
            prev = -1;
            continue;
        }
        if (code == kEoi) break;
        std::size_t len;
        if (code < 256) {
            len = 1;
            if (!room(1)) return std::unexpected(too_large("LZW", limit, expected_size));
            out[pos] = static_cast<std::uint8_t>(code);
        } else if (prev < 0) {
            // The first code after Clear (or of the stream) must be a literal.
            return std::unexpected(CloudError::decompression("LZW: invalid code " + num(code) + " after a clear code"));
        } else if (code < next) {
            len = length[code];
            if (!room(len)) return std::unexpected(too_large("LZW", limit, expected_size));
            // The source ends at or before `pos`; word copies that read past
            // its end only touch bytes this copy overwrites later or slack.
            const std::uint8_t* src = out.data() + offset[code];
            std::uint8_t* dst = out.data() + pos;
            for (std::size_t i = 0; i < len; i += 8) {
                std::uint64_t w;
                std::memcpy(&w, src + i, 8);
                std::memcpy(dst + i, &w, 8);
            }
        } else if (code == next && next < kTableSize) {
            // The code being defined right now (the KwKwK case): the
            // previous string plus its own first byte.
            len = prev_len + 1;
            if (!room(len)) return std::unexpected(too_large("LZW", limit, expected_size));
            std::uint8_t* base = out.data();
            std::memmove(base + pos, base + prev_pos, prev_len);
            base[pos + prev_len] = base[prev_pos];
        } else {
            return std::unexpected(
                CloudError::decompression("LZW: invalid code " + num(code) + " (next free code " + num(next) + ")"));
        }
        if (prev >= 0 && next < kTableSize) {
            offset[next] = prev_pos;
            length[next] = static_cast<std::uint16_t>(prev_len + 1);
            ++next;
            // TIFF writers widen the code one entry early: the decoder, one
            // entry behind the encoder, switches when `next` reaches 2^w - 1.
            if (next >= (1u << width) - 1 && width < 12) ++width;
        }
        prev = static_cast<int>(code);
        prev_pos = pos;
        prev_len = len;
        pos += len;
    }
    out.resize(pos);
    return out;
}

CloudResult<std::vector<std::uint8_t>> decompress_tile(std::span<const std::uint8_t> data, std::uint16_t compression,
                                                       std::size_t expected_size)
{
    switch (compression) {
    case 1: return std::vector<std::uint8_t>(data.begin(), data.end());
    case 5: return lzw_decode(data, expected_size);
    case 8:
    case 32946: return inflate_zlib(data, expected_size);
    case 34887: return lerc_decode_tile(data, expected_size);
    case 50000: return zstd_decode(data, expected_size);
    default: return std::unexpected(CloudError::unsupported_compression(compression));
    }
}

namespace {

// Running sum of the w-byte words of one row (a row shorter than two words
// is left alone).
template <class Word>
void undo_word_differences(std::uint8_t* row, std::size_t n, bool big_endian)
{
    constexpr std::size_t w = sizeof(Word);
    if (n < 2 * w) return;
    Word acc = load<Word>(row, big_endian);
    for (std::size_t i = w; i + w <= n; i += w) {
        acc = static_cast<Word>(acc + load<Word>(row + i, big_endian));
        store(row + i, acc, big_endian);
    }
}

}  // namespace

void undo_horizontal_differencing(std::span<std::uint8_t> buffer, std::size_t tile_width, std::size_t bytes_per_sample,
                                  bool big_endian)
{
    if (tile_width == 0 || bytes_per_sample == 0) return;
    const std::size_t row_bytes = tile_width * bytes_per_sample;
    for (std::size_t start = 0; start < buffer.size(); start += row_bytes) {
        std::uint8_t* row = buffer.data() + start;
        const std::size_t n = std::min(row_bytes, buffer.size() - start);
        switch (bytes_per_sample) {
        case 1: {
            std::uint8_t acc = row[0];
            for (std::size_t i = 1; i < n; ++i) row[i] = acc = static_cast<std::uint8_t>(acc + row[i]);
            break;
        }
        // Whole words in the file's byte order, added modulo 2^(8 w): the
        // writer differenced each sample as one integer, so byte-wise sums
        // would lose the carries between its bytes.
        case 2:
            undo_word_differences<std::uint16_t>(row, n, big_endian);
            break;
        case 4:
            undo_word_differences<std::uint32_t>(row, n, big_endian);
            break;
        case 8:
            undo_word_differences<std::uint64_t>(row, n, big_endian);
            break;
        default:
            for (std::size_t i = bytes_per_sample; i < n; ++i)
                row[i] = static_cast<std::uint8_t>(row[i] + row[i - bytes_per_sample]);
        }
    }
}

void undo_floating_point_predictor_multi(std::span<std::uint8_t> buffer, std::size_t tile_width,
                                         std::size_t bytes_per_sample, std::size_t samples_per_pixel,
                                         bool big_endian)
{
    const std::size_t w = bytes_per_sample, s = samples_per_pixel;
    if (tile_width == 0 || s == 0 || w <= 1) return;
    const std::size_t n = tile_width * s;
    const std::size_t r = n * w;
    std::vector<std::uint8_t> scratch(r);
    for (std::size_t start = 0; start + r <= buffer.size(); start += r) {
        std::uint8_t* row = buffer.data() + start;
        // Undo the byte-wise differencing of the whole row (stride: one
        // pixel) into the scratch row; one sample per pixel keeps the running
        // sum in a register.
        if (s == 1) {
            std::uint8_t sum = 0;
            for (std::size_t i = 0; i < r; ++i) scratch[i] = sum = static_cast<std::uint8_t>(sum + row[i]);
        } else {
            for (std::size_t i = s; i < r; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - s]);
            std::memcpy(scratch.data(), row, r);
        }
        // Plane k holds byte k (most significant first) of every value.
        if (w == 4 && !big_endian) {
            const std::uint8_t* p0 = scratch.data();
            const std::uint8_t* p1 = p0 + n;
            const std::uint8_t* p2 = p1 + n;
            const std::uint8_t* p3 = p2 + n;
            for (std::size_t j = 0; j < n; ++j) {
                row[4 * j] = p3[j];
                row[4 * j + 1] = p2[j];
                row[4 * j + 2] = p1[j];
                row[4 * j + 3] = p0[j];
            }
        } else {
            for (std::size_t k = 0; k < w; ++k) {
                const std::uint8_t* plane = scratch.data() + k * n;
                const std::size_t at = big_endian ? k : w - 1 - k;
                for (std::size_t j = 0; j < n; ++j) row[j * w + at] = plane[j];
            }
        }
    }
}

namespace {

std::string display_f32(float v)
{
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

void debug_line(const std::string& line) { std::fprintf(stderr, "    %s\n", line.c_str()); }

}  // namespace

void undo_predictor(std::span<std::uint8_t> buffer, std::uint16_t predictor, std::size_t tile_width,
                    std::size_t bytes_per_sample, bool big_endian, bool report)
{
    const bool print = report && cog_debug();
    switch (predictor) {
    case 1: return;
    case 2:
        if (print)
            debug_line("[pred] undo horiz-diff: bps=" + num(bytes_per_sample) + " tw=" + num(tile_width) +
                       " len=" + num(buffer.size()));
        undo_horizontal_differencing(buffer, tile_width, bytes_per_sample, big_endian);
        return;
    case 3: {
        undo_floating_point_predictor_multi(buffer, tile_width, bytes_per_sample, 1, big_endian);
        if (print) {
            const float first =
                buffer.size() >= 4 ? std::bit_cast<float>(load<std::uint32_t>(buffer.data(), big_endian)) : 0.0f;
            debug_line("[pred] undo fp-predictor: bps=" + num(bytes_per_sample) + " tw=" + num(tile_width) +
                       " sample[0]=" + display_f32(first));
        }
        return;
    }
    default:
        if (print) debug_line("[pred] UNSUPPORTED: predictor=" + num(predictor));
        return;
    }
}

namespace {

template <class T>
std::vector<double> convert(std::span<const std::uint8_t> bytes, bool big_endian)
{
    const std::size_t n = bytes.size() / sizeof(T);
    std::vector<double> out(n);
    const std::uint8_t* p = bytes.data();
    if constexpr (sizeof(T) == 1) {
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(static_cast<T>(p[i]));
    } else {
        using U = std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                     std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<double>(std::bit_cast<T>(load<U>(p + i * sizeof(T), big_endian)));
    }
    return out;
}

CloudError misaligned(std::size_t len, std::size_t size)
{
    return CloudError::decompression("raw data length " + num(len) + " not aligned to element size " + num(size));
}

}  // namespace

CloudResult<std::vector<double>> decode_samples(std::span<const std::uint8_t> bytes, std::uint16_t bits_per_sample,
                                                std::uint16_t sample_format, bool big_endian)
{
    if (bytes.empty()) return std::vector<double>{};
    const auto unsupported = [&] {
        return std::unexpected(CloudError::unsupported_sample_type(bits_per_sample, sample_format));
    };
    switch (bits_per_sample) {
    case 8:
        if (sample_format == 1) return convert<std::uint8_t>(bytes, big_endian);
        if (sample_format == 2) return convert<std::int8_t>(bytes, big_endian);
        return unsupported();
    case 15: {
        if (sample_format != 1) return unsupported();
        const std::uint64_t bits = std::uint64_t{8} * bytes.size();
        if (bits % 15 != 0)
            return std::unexpected(CloudError::decompression(
                "raw data of " + num(bytes.size()) + " bytes (" + num(bits) +
                " bits) is not a clean multiple of 15 bits per sample; tile is likely truncated or the encoder "
                "padded samples in an unsupported way"));
        // One continuous bit stream, most significant bit first, no padding
        // at row ends.
        const std::size_t n = bits / 15;
        std::vector<double> out(n);
        const std::size_t len = bytes.size();
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t bit = 15 * k;
            const std::size_t b = bit / 8;
            const std::uint32_t v = (std::uint32_t{bytes[b]} << 16) | (b + 1 < len ? std::uint32_t{bytes[b + 1]} << 8 : 0u) |
                                    (b + 2 < len ? std::uint32_t{bytes[b + 2]} : 0u);
            out[k] = static_cast<double>((v >> (9 - bit % 8)) & 0x7FFFu);
        }
        return out;
    }
    case 16:
        if (sample_format != 1 && sample_format != 2) return unsupported();
        if (bytes.size() % 2 != 0) return std::unexpected(misaligned(bytes.size(), 2));
        return sample_format == 1 ? convert<std::uint16_t>(bytes, big_endian) : convert<std::int16_t>(bytes, big_endian);
    case 32:
        if (sample_format < 1 || sample_format > 3) return unsupported();
        if (bytes.size() % 4 != 0) return std::unexpected(misaligned(bytes.size(), 4));
        if (sample_format == 1) return convert<std::uint32_t>(bytes, big_endian);
        if (sample_format == 2) return convert<std::int32_t>(bytes, big_endian);
        return convert<float>(bytes, big_endian);
    case 64:
        if (sample_format != 3) return unsupported();
        if (bytes.size() % 8 != 0) return std::unexpected(misaligned(bytes.size(), 8));
        return convert<double>(bytes, big_endian);
    default: return unsupported();
    }
}

}  // namespace halvorn::cloud
