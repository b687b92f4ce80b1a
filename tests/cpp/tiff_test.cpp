// TIFF structure: header, directories, value readers, the level record, the
// GeoTIFF georeferencing and the range arithmetic of fetching directories.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "halvorn/cloud/geotiff_keys.hpp"
#include "halvorn/cloud/ifd.hpp"

namespace halvorn::cloud {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds numbers in either byte order.
struct Order {
    // Picks which end of each number goes first: the most significant byte when true (an "MM"
    // file), the least significant otherwise.
    bool big_endian;
    // Appends the low `size` bytes of v, choosing each byte by shifting from the top when
    // big-endian and from the bottom otherwise. For v = 0x0102 and size 2 the bytes are 01 02
    // big-endian and 02 01 little-endian. Bits above `size` bytes are dropped.
    void put(Bytes& b, std::uint64_t v, int size) const
    {
        for (int i = 0; i < size; ++i) {
            const int shift = big_endian ? 8 * (size - 1 - i) : 8 * i;
            b.push_back(static_cast<std::uint8_t>(v >> shift));
        }
    }
    // Each value becomes a 2-byte SHORT, so shorts({8, 8, 8}) gives the 6 data bytes of a count-3
    // SHORT field.
    Bytes shorts(std::initializer_list<std::uint64_t> vs) const
    {
        Bytes b;
        for (auto v : vs) put(b, v, 2);
        return b;
    }
    // 4-byte LONG values. They are also used to carry FLOAT bit patterns in the float-reader test.
    Bytes longs(std::initializer_list<std::uint64_t> vs) const
    {
        Bytes b;
        for (auto v : vs) put(b, v, 4);
        return b;
    }
    // DOUBLE values written through their IEEE bit pattern, so the byte order applies to the whole
    // 8-byte word.
    Bytes doubles(std::initializer_list<double> vs) const
    {
        Bytes b;
        for (auto v : vs) put(b, std::bit_cast<std::uint64_t>(v), 8);
        return b;
    }
};

// ASCII field data including its terminating NUL. Its size is the count the field needs: "-9999"
// gives 6 bytes.
Bytes ascii(std::string_view s)
{
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// One directory entry to write. `count` is the declared value count and is not derived from
// data.size(), so a test can declare more values than it supplies.
struct Field {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    Bytes data;  // in file byte order; inline when 4 bytes or fewer
};

// A one-directory TIFF: header, the directory right after it (offset 8, or
// 16 in BigTIFF), then the out-of-line values in field order.
Bytes write_tiff(bool big_endian, const std::vector<Field>& fields, std::uint64_t next_ifd = 0, bool big_tiff = false)
{
    // Layout sizes differ between classic TIFF and BigTIFF. Offsets and value fields take 4 or 8
    // bytes, the entry count takes 2 or 8 bytes, and one entry takes 12 or 20 bytes.
    const Order o{big_endian};
    const int word = big_tiff ? 8 : 4;  // offsets and value fields
    const int count = big_tiff ? 8 : 2;
    const int entry = big_tiff ? 20 : 12;
    // The byte-order marker is the same letter twice.
    Bytes b{static_cast<std::uint8_t>(big_endian ? 'M' : 'I'), static_cast<std::uint8_t>(big_endian ? 'M' : 'I')};
    // Magic 42 for classic TIFF, 43 for BigTIFF, written in the chosen byte order.
    o.put(b, big_tiff ? 43 : 42, 2);
    // BigTIFF adds the offset byte size (8) and a reserved zero before its 8-byte first-directory
    // offset.
    if (big_tiff) {
        o.put(b, 8, 2);
        o.put(b, 0, 2);
    }
    const std::uint64_t dir_at = big_tiff ? 16 : 8;
    o.put(b, dir_at, word);
    // Out-of-line values start right after the directory and its next-offset word. For three
    // classic fields that is 8 + 2 + 3 * 12 + 4 = 50, the offset the first directory test expects.
    std::uint64_t data_at = dir_at + count + entry * fields.size() + word;
    Bytes tail;
    // The entry count is written at the count width, 2 or 8 bytes.
    o.put(b, fields.size(), count);
    for (const auto& f : fields) {
        o.put(b, f.tag, 2);
        o.put(b, f.type, 2);
        // The value count is written one word wide in both formats.
        o.put(b, f.count, word);
        // Data that fits the value field is stored in it, zero-padded at the end. Because the data
        // is already in file order, the padding always lands after the value.
        if (f.data.size() <= static_cast<std::size_t>(word)) {
            Bytes v = f.data;
            v.resize(static_cast<std::size_t>(word), 0);
            b.insert(b.end(), v.begin(), v.end());
        } else {
            // Otherwise the field holds the offset this data will have in the tail; tail offsets
            // are assigned in field order.
            o.put(b, data_at + tail.size(), word);
            tail.insert(tail.end(), f.data.begin(), f.data.end());
        }
    }
    // The next-directory offset comes next, then the tail, so the offsets computed above point at
    // the right bytes.
    o.put(b, next_ifd, word);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// What the reader does with a whole file in its prefix: parse, fetch the
// out-of-line values of `tags`, return them as (tag, bytes) pairs.
std::vector<TagBytes> fetch_values(const Bytes& file, std::span<const IfdEntry> entries,
                                   std::span<const std::uint16_t> tags)
{
    std::vector<TagBytes> out;
    // value_requests yields the out-of-line entries whose tag is in `tags`. Each plan is made with
    // the file size as both the prefix and the content length, treating the whole file as already
    // held.
    for (const auto& r : value_requests(entries, tags)) {
        const auto plan = plan_value_fetch(file.size(), r.offset, r.length, file.size());
        // The end is clamped to the file and the start to the end. A value pointing past the file
        // therefore yields an empty byte run rather than an iterator outside the vector.
        const auto end = std::min<std::uint64_t>(plan.range.offset + plan.range.length, file.size());
        const auto begin = std::min<std::uint64_t>(plan.range.offset, end);
        out.push_back({r.tag, Bytes(file.begin() + begin, file.begin() + end)});
    }
    return out;
}

// The three results derived from a file's first directory.
struct Opened {
    TiffHeader header;
    IfdInfo info;
    GeoTiffMeta meta;
};

// Runs the reading path in order: header, first directory at the header's offset, fetch of the
// level's and the GeoTIFF out-of-line values, then the level record and the georeferencing. A
// failed step throws with its message, so the test stops showing that text.
Opened open_bytes(const Bytes& file)
{
    const auto header = parse_header(file);
    if (!header) throw std::runtime_error(header.error().message());
    const auto ifd = parse_ifd(header->big_endian, std::span(file).subspan(header->first_ifd_offset), header->big_tiff);
    if (!ifd) throw std::runtime_error(ifd.error().message());
    // The two tag sets are fetched separately, and each list is passed only to the builder that
    // reads it.
    const auto values = fetch_values(file, ifd->entries, kIfdValueTags);
    const auto geo_values = fetch_values(file, ifd->entries, kGeoTiffValueTags);
    auto info = build_ifd_info(header->big_endian, ifd->entries, values);
    if (!info) throw std::runtime_error(info.error().message());
    auto meta = extract_geotiff_meta(header->big_endian, ifd->entries, geo_values);
    return {*header, std::move(*info), meta};
}

// Only the georeferencing of a one-directory file.
GeoTiffMeta geo_of(const Bytes& file)
{
    // Classic files only: the directory is taken at offset 8, where write_tiff places a classic
    // one.
    const bool be = parse_header(file).value().big_endian;
    const auto ifd = parse_ifd(be, std::span(file).subspan(8)).value();
    return extract_geotiff_meta(be, ifd.entries, fetch_values(file, ifd.entries, kGeoTiffValueTags));
}

// ---- header ----------------------------------------------------------------

TEST(TiffHeader, ByteOrderMagicAndLength)
{
    // Input bytes, whether parsing succeeds, the expected byte order, first offset and error text.
    // big_tiff defaults to false so classic rows can omit it.
    struct Case {
        Bytes bytes;
        bool ok;
        bool big_endian;
        std::uint64_t offset;
        std::string error;
        bool big_tiff = false;
    };
    // Read big-endian, 'MM' followed by 42, 0 is 42 * 256 = 10752, so that row reports a wrong
    // magic. In the first BigTIFF row the offset bytes 10 00 00 00 01 00 00 00, read
    // little-endian, give 0x100000010.
    const std::vector<Case> cases{
        {{'I', 'I', 42, 0, 8, 0, 0, 0}, true, false, 8, ""},
        {{'M', 'M', 0, 42, 0, 0, 0, 8}, true, true, 8, ""},
        {{'M', 'M', 0, 42, 0x01, 0x02, 0x03, 0x04}, true, true, 0x01020304, ""},
        // BigTIFF: 43, offset size 8, 0, then a 64-bit first offset.
        {{'I', 'I', 43, 0, 8, 0, 0, 0, 0x10, 0, 0, 0, 0x01, 0, 0, 0}, true, false, 0x100000010ull, "", true},
        {{'M', 'M', 0, 43, 0, 8, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0x10}, true, true, 0x200000010ull, "", true},
        {{'I', 'I', 43, 0, 4, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0}, false, false, 0,
         "invalid TIFF: BigTIFF offset size must be 8, got 4"},
        {{'I', 'I', 43, 0, 8, 0, 0, 0}, false, false, 0, "invalid TIFF: BigTIFF header too short"},
        {{'I', 'I', 44, 0, 8, 0, 0, 0}, false, false, 0, "invalid TIFF: expected magic 42 or 43, got 44"},
        {{'M', 'M', 42, 0, 0, 0, 0, 8}, false, false, 0, "invalid TIFF: expected magic 42 or 43, got 10752"},
        {{'I', 'M', 42, 0, 8, 0, 0, 0}, false, false, 0, "invalid TIFF: invalid byte order marker"},
        {{'X', 'X', 42, 0, 8, 0, 0, 0}, false, false, 0, "invalid TIFF: invalid byte order marker"},
        {{'I', 'I', 42, 0, 8, 0, 0}, false, false, 0, "invalid TIFF: header too short"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        const auto h = parse_header(c.bytes);
        ASSERT_EQ(h.has_value(), c.ok);
        if (c.ok) {
            // TiffHeader is compared as {first directory offset, big_endian, big_tiff}.
            EXPECT_EQ(*h, (TiffHeader{c.offset, c.big_endian, c.big_tiff}));
        } else {
            // A failure must be of the InvalidTiff kind and match the message exactly.
            EXPECT_EQ(h.error().kind(), CloudErrorKind::InvalidTiff);
            EXPECT_EQ(h.error().message(), c.error);
        }
    }
}

// ---- directories -----------------------------------------------------------

TEST(TiffIfd, ParsesEntriesInBothByteOrders)
{
    // The same directory is built in both byte orders, so a byte-swapping slip shows up as a
    // mismatch in one of the runs.
    for (bool be : {false, true}) {
        SCOPED_TRACE(be);
        const Order o{be};
        // Three entries: ImageWidth as one inline SHORT, BitsPerSample as three SHORTs (6 bytes,
        // out of line) and TileOffsets as one inline LONG. The next-directory offset is nonzero.
        const auto file = write_tiff(be,
                                     {{256, 3, 1, o.shorts({512})},
                                      {258, 3, 3, o.shorts({8, 8, 8})},
                                      {324, 4, 1, o.longs({0xDEADBEEF})}},
                                     1234);
        // A classic directory sits at offset 8, so parsing starts there.
        const auto ifd = parse_ifd(be, std::span(file).subspan(8));
        ASSERT_TRUE(ifd.has_value());
        ASSERT_EQ(ifd->entries.size(), 3u);
        EXPECT_EQ(ifd->next_ifd_offset, 1234u);
        EXPECT_EQ(ifd->entries[0].tag, 256);
        EXPECT_EQ(ifd->entries[0].field_type, 3);
        EXPECT_TRUE(ifd->entries[0].is_inline);
        // An inline SHORT is the first two bytes of the value field: the low
        // half of value_offset in a little-endian file, the high half in a
        // big-endian one.
        EXPECT_EQ(ifd->entries[0].value_offset, be ? 512u << 16 : 512u);
        EXPECT_FALSE(ifd->entries[1].is_inline);
        // The out-of-line BitsPerSample data is the first tail entry, at 8 + 2 + 3 * 12 + 4 = 50.
        EXPECT_EQ(ifd->entries[1].value_offset, 8u + 2 + 3 * 12 + 4);
        // An inline LONG fills the whole 4-byte value field, so value_offset equals the value in
        // either byte order.
        EXPECT_EQ(ifd->entries[2].value_offset, 0xDEADBEEFu);
    }
}

TEST(TiffIfd, BigTiffEntriesHoldEightBytesInline)
{
    for (bool be : {false, true}) {
        SCOPED_TRACE(be);
        const Order o{be};
        Bytes offset8;
        o.put(offset8, 0x123456789Aull, 8);
        // BigTIFF value fields are 8 bytes, so four SHORTs and one LONG8 fit but two LONG8 (16
        // bytes) do not. The next-directory offset is above 32 bits to show it is read in full.
        const auto file = write_tiff(be,
                                     {{256, 3, 1, o.shorts({512})},
                                      {258, 3, 4, o.shorts({8, 8, 8, 8})},  // 8 bytes: inline in BigTIFF
                                      {324, 16, 1, offset8},                // one LONG8: inline
                                      {325, 16, 2, Bytes(16, 1)},           // two: out of line
                                      {42113, 2, 6, ascii("-9999")}},
                                     0x100000000ull, true);
        const auto header = parse_header(file).value();
        ASSERT_TRUE(header.big_tiff);
        const auto ifd = parse_ifd(be, std::span(file).subspan(header.first_ifd_offset), true);
        ASSERT_TRUE(ifd.has_value());
        EXPECT_EQ(ifd->next_ifd_offset, 0x100000000ull);
        ASSERT_EQ(ifd->entries.size(), 5u);
        // In an 8-byte field, an inline big-endian SHORT lands in the top 16 of the 64 bits.
        EXPECT_EQ(ifd->entries[0].value_offset, be ? 512ull << 48 : 512ull);
        EXPECT_EQ((std::vector<bool>{ifd->entries[1].is_inline, ifd->entries[2].is_inline, ifd->entries[3].is_inline}),
                  (std::vector<bool>{true, true, false}));
        // 16 + 8 + 5 * 20 + 8 = 132 is the first tail byte, because only the two-LONG8 field is
        // out of line.
        EXPECT_EQ(ifd->entries[3].value_offset, 16u + 8 + 5 * 20 + 8);
        // With no fetched bytes, entry_values_u64 decodes inline values from the entry itself.
        EXPECT_EQ(entry_values_u64(be, ifd->entries[1], {}), (std::vector<std::uint64_t>{8, 8, 8, 8}));
        EXPECT_EQ(entry_values_u64(be, ifd->entries[2], {}), (std::vector<std::uint64_t>{0x123456789Aull}));
        // GDAL_NODATA of 6 bytes lies inline too.
        EXPECT_EQ(extract_geotiff_meta(be, ifd->entries, {}).nodata, -9999.0);
    }
    // A 64-bit entry count: the size it needs saturates instead of wrapping.
    Bytes dir(64, 0xFF);
    // Every byte is 0xFF, so the 8-byte entry count is the largest uint64. The message then
    // reports that ceiling against the 64 bytes given.
    const auto huge = parse_ifd(false, dir, true);
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().message(), "invalid TIFF: IFD needs 18446744073709551615 bytes but only 64 available");
}

TEST(TiffIfd, SizeErrors)
{
    // 400 entries need 400 * 12 + 6 = 4806 bytes; the reader's window is 4096.
    Bytes window(4096, 0);
    // The entry count is read little-endian as 0x0190 = 400.
    window[0] = 0x90;
    window[1] = 0x01;
    const auto big = parse_ifd(false, window);
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().message(), "invalid TIFF: IFD needs 4806 bytes but only 4096 available");

    // A single byte cannot hold the 2-byte entry count.
    const Bytes one{7};
    EXPECT_EQ(parse_ifd(false, one).error().message(), "invalid TIFF: IFD too short");

    // Zero entries: just the count and the next offset.
    const Bytes empty{0, 0, 1, 0, 0, 0};
    // Entry count 0, then next offset 01 00 00 00, which is 1 little-endian.
    const auto e = parse_ifd(false, empty);
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->entries.empty());
    EXPECT_EQ(e->next_ifd_offset, 1u);
}

TEST(TiffIfd, InlineWhenValuesFitFourBytes)
{
    // The inline flag depends only on type and count: the count times the type's byte size must be
    // at most 4.
    struct Case {
        std::uint16_t type;
        std::uint32_t count;
        bool is_inline;
    };
    // For the last row, 2 * 0x80000001 = 0x100000002, which cut to 32 bits is 2 and would look
    // small enough to be inline.
    const std::vector<Case> cases{
        {3, 2, true},    // SHORT x 2 = 4 bytes
        {3, 3, false},   // SHORT x 3 = 6 bytes
        {2, 4, true},    // ASCII x 4
        {2, 5, false},
        {4, 1, true},
        {12, 1, false},  // DOUBLE
        {16, 1, false},  // LONG8
        {5, 1, false},   // RATIONAL
        {19, 4, true},   // unknown types count one byte
        {17, 1, false},  // SLONG8 and IFD8: 8 bytes
        {18, 1, false},
        {0, 5, false},
        {3, 0x80000001u, false},  // count x size past 2^32 must not wrap to "inline"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " x " + std::to_string(c.count));
        // Count 1, then tag bytes 00 01, read little-endian as 256.
        Bytes dir{1, 0, 0, 1};  // one entry, tag 256
        Order{false}.put(dir, c.type, 2);
        Order{false}.put(dir, c.count, 4);
        // Eight zero bytes complete the directory: the 4-byte value field and the next-directory
        // offset.
        dir.resize(dir.size() + 8, 0);
        const auto ifd = parse_ifd(false, dir);
        ASSERT_TRUE(ifd.has_value());
        EXPECT_EQ(ifd->entries[0].is_inline, c.is_inline);
    }
}

// ---- value readers -----------------------------------------------------------

TEST(TiffValues, IntegerReadersWidenAndSkipShortData)
{
    for (bool be : {false, true}) {
        SCOPED_TRACE(be);
        const Order o{be};
        Bytes b8;
        o.put(b8, 0x0102030405060708ull, 8);
        // IfdEntry is {tag, field_type, count, value_offset, is_inline}. These readers decode
        // supplied out-of-line bytes and widen SHORT and LONG to 64 bits, so 65535 and 0xFFFFFFFF
        // stay unsigned.
        EXPECT_EQ(read_offset_values_u64(be, {324, 3, 3, 0, false}, o.shorts({1, 65535, 7})),
                  (std::vector<std::uint64_t>{1, 65535, 7}));
        EXPECT_EQ(read_offset_values_u64(be, {324, 4, 2, 0, false}, o.longs({70000, 0xFFFFFFFF})),
                  (std::vector<std::uint64_t>{70000, 0xFFFFFFFF}));
        EXPECT_EQ(read_offset_values_u64(be, {324, 16, 1, 0, false}, b8),
                  (std::vector<std::uint64_t>{0x0102030405060708ull}));
        // Three LONGs declared, seven bytes supplied: one whole value.
        auto short_data = o.longs({5, 6});
        // Dropping the last byte leaves 7. The second LONG is incomplete and is skipped, and the
        // third was never supplied.
        short_data.pop_back();
        EXPECT_EQ(read_offset_values_u64(be, {324, 4, 3, 0, false}, short_data), (std::vector<std::uint64_t>{5}));
        // Types other than SHORT, LONG, LONG8 give nothing.
        EXPECT_TRUE(read_offset_values_u64(be, {324, 12, 1, 0, false}, b8).empty());
        // Type 1 with count 8 over exactly 8 bytes still yields nothing; the type alone rules it
        // out.
        EXPECT_TRUE(read_offset_values_u64(be, {324, 1, 8, 0, false}, b8).empty());
    }
}

TEST(TiffValues, ReservationIsBoundedByTheDataNotTheCount)
{
    // A count of 4 billion over 16 bytes must neither allocate 32 GiB nor
    // read past the bytes.
    const Bytes data(16, 1);
    // A LONG8 entry claiming 0xFFFFFFFF values.
    const IfdEntry huge{324, 16, 0xFFFFFFFFu, 0, false};
    const auto v = read_offset_values_u64(false, huge, data);
    // 16 bytes hold two 8-byte values, so two are read and the capacity stays within what the data
    // can hold.
    EXPECT_EQ(v.size(), 2u);
    EXPECT_LE(v.capacity(), 2u);
    // The float reader keeps the same bound for DOUBLE.
    const auto f = read_offset_values_f64(false, {33550, 12, 0xFFFFFFFFu, 0, false}, data);
    EXPECT_EQ(f.size(), 2u);
    EXPECT_LE(f.capacity(), 2u);
}

TEST(TiffValues, FloatReaders)
{
    for (bool be : {false, true}) {
        SCOPED_TRACE(be);
        const Order o{be};
        // DOUBLE values, 1e300 included, come back exactly in both byte orders.
        EXPECT_EQ(read_offset_values_f64(be, {33550, 12, 3, 0, false}, o.doubles({10.5, -2.25, 1e300})),
                  (std::vector<double>{10.5, -2.25, 1e300}));
        // FLOAT (type 11) values are passed as 32-bit patterns in LONG-sized words and read back
        // widened to double. -0.1f is compared through its float value because it is not exactly
        // -0.1.
        const Bytes floats = o.longs({std::bit_cast<std::uint32_t>(1.5f), std::bit_cast<std::uint32_t>(-0.1f)});
        EXPECT_EQ(read_offset_values_f64(be, {33550, 11, 2, 0, false}, floats),
                  (std::vector<double>{1.5, static_cast<double>(-0.1f)}));
        // An entry of type LONG yields nothing from the float reader.
        EXPECT_TRUE(read_offset_values_f64(be, {33550, 4, 2, 0, false}, floats).empty());
    }
}

TEST(TiffValues, AsciiCutsAtNulAndReplacesInvalidUtf8)
{
    const Bytes text{'a', 'b', 0, 'c'};
    // The text stops at the first NUL even though the count allows 4 bytes.
    EXPECT_EQ(read_offset_ascii({42113, 2, 4, 0, false}, text), "ab");
    EXPECT_EQ(read_offset_ascii({42113, 2, 1, 0, false}, text), "a");      // count bounds
    EXPECT_EQ(read_offset_ascii({42113, 2, 100, 0, false}, Bytes{'x', 'y'}), "xy");  // data bounds
    // A stray continuation byte, a truncated 3-byte sequence, then valid "é".
    const Bytes bad{'a', 0x80, 'b', 0xE2, 0x82, 'c', 0xC3, 0xA9};
    // Each invalid sequence becomes one U+FFFD (bytes EF BF BD), while the valid two-byte sequence
    // passes through unchanged.
    EXPECT_EQ(read_offset_ascii({42113, 2, 8, 0, false}, bad), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xC3\xA9");
}

// ---- the level record -----------------------------------------------------

TEST(TiffIfdInfo, BigEndianInlineShortAndOutOfLineArrays)
{
    const Order o{true};
    // A big-endian file with every level tag inline except the two six-value tile arrays:
    // TileOffsets (24 bytes of LONGs) and TileByteCounts (12 bytes of SHORTs). Width is a SHORT
    // and height a LONG, so both widths are read.
    const auto file = write_tiff(true, {{256, 3, 1, o.shorts({512})},
                                        {257, 4, 1, o.longs({300})},
                                        {258, 3, 1, o.shorts({16})},
                                        {259, 3, 1, o.shorts({8})},
                                        {317, 3, 1, o.shorts({2})},
                                        {322, 3, 1, o.shorts({256})},
                                        {323, 3, 1, o.shorts({128})},
                                        {324, 4, 6, o.longs({100, 200, 300, 400, 500, 600})},
                                        {325, 3, 6, o.shorts({10, 20, 30, 40, 50, 60})},
                                        {339, 3, 1, o.shorts({2})}});
    const auto opened = open_bytes(file);
    const auto& info = opened.info;
    EXPECT_EQ(info.width, 512u);
    EXPECT_EQ(info.height, 300u);
    EXPECT_EQ(info.tile_width, 256u);
    EXPECT_EQ(info.tile_height, 128u);
    EXPECT_EQ(info.bits_per_sample, 16);
    EXPECT_EQ(info.sample_format, 2);
    EXPECT_EQ(info.compression, 8);
    EXPECT_EQ(info.predictor, 2);
    EXPECT_EQ(info.tile_offsets, (std::vector<std::uint64_t>{100, 200, 300, 400, 500, 600}));
    EXPECT_EQ(info.tile_byte_counts, (std::vector<std::uint64_t>{10, 20, 30, 40, 50, 60}));
    // The record keeps every parsed entry, not only the tags it interprets.
    EXPECT_EQ(info.entries.size(), 10u);
}

TEST(TiffIfdInfo, DefaultsForAbsentTags)
{
    for (bool be : {false, true}) {
        SCOPED_TRACE(be);
        const Order o{be};
        // A strip-organised file: no tile tags, no BitsPerSample, no SampleFormat.
        const auto file = write_tiff(be, {{256, 4, 1, o.longs({70})}, {257, 3, 1, o.shorts({50})}});
        // Only ImageWidth and ImageLength are present.
        const auto info = open_bytes(file).info;
        // With no tile or strip tags, one tile covers the whole 70 x 50 image.
        EXPECT_EQ(info.tile_width, 70u);
        EXPECT_EQ(info.tile_height, 50u);
        EXPECT_EQ(info.bits_per_sample, 8);
        EXPECT_EQ(info.sample_format, 1);
        EXPECT_EQ(info.compression, 1);
        EXPECT_EQ(info.samples_per_pixel, 1);
        EXPECT_EQ(info.planar_configuration, 1);
        EXPECT_EQ(info.predictor, 1);
        EXPECT_TRUE(info.tile_offsets.empty());
        EXPECT_TRUE(info.tile_byte_counts.empty());
    }
}

TEST(TiffIfdInfo, InlineTileArraysKeepEveryValue)
{
    const Order o{true};
    // One LONG offset, and two SHORT byte counts packed in one value field.
    const auto file =
        write_tiff(true, {{256, 3, 1, o.shorts({8})}, {257, 3, 1, o.shorts({8})}, {324, 4, 1, o.longs({4242})},
                          {325, 3, 2, o.shorts({17, 18})}});
    // Both SHORTs packed in the 4-byte value field are read, not just the first.
    const auto info = open_bytes(file).info;
    EXPECT_EQ(info.tile_offsets, (std::vector<std::uint64_t>{4242}));
    EXPECT_EQ(info.tile_byte_counts, (std::vector<std::uint64_t>{17, 18}));
}

TEST(TiffIfdInfo, FirstEntryOfATagWinsAndMissingDataFallsBack)
{
    const Order o{false};
    // Hand-built entries with no file behind them; for these inline little-endian SHORTs,
    // value_offset holds the value itself.
    const std::vector<IfdEntry> entries{
        {256, 3, 1, 640, true}, {256, 3, 1, 999, true},  // duplicate: the first counts
        {257, 3, 1, 480, true},
        {258, 3, 3, 5000, false},  // out of line, never fetched: default 8
    };
    // With nothing fetched, the out-of-line BitsPerSample has no bytes and falls back to its
    // default.
    const auto info = build_ifd_info(false, entries, {});
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->width, 640u);
    EXPECT_EQ(info->bits_per_sample, 8);
    // Once its bytes are supplied under its tag, the first of the three values is used.
    const std::vector<TagBytes> fetched{{258, o.shorts({32, 32, 32})}};
    EXPECT_EQ(build_ifd_info(false, entries, fetched)->bits_per_sample, 32);
}

TEST(TiffIfdInfo, ZeroTileSizeIsRejected)
{
    const Order o{false};
    struct Case {
        std::vector<Field> fields;
        std::string error;
    };
    const std::vector<Case> cases{
        {{{256, 3, 1, o.shorts({64})}, {257, 3, 1, o.shorts({64})}, {322, 3, 1, o.shorts({0})},
          {323, 3, 1, o.shorts({16})}},
         "invalid TIFF: tile width and length must be > 0 (got 0 x 16)"},
        {{{256, 3, 1, o.shorts({64})}, {257, 3, 1, o.shorts({64})}, {322, 3, 1, o.shorts({16})},
          {323, 4, 1, o.longs({0})}},
         "invalid TIFF: tile width and length must be > 0 (got 16 x 0)"},
        // No ImageWidth and no tile tags: the default tile size is 0 too.
        {{{257, 3, 1, o.shorts({64})}}, "invalid TIFF: tile width and length must be > 0 (got 0 x 64)"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto file = write_tiff(false, cases[i].fields);
        const auto ifd = parse_ifd(false, std::span(file).subspan(8));
        ASSERT_TRUE(ifd.has_value());
        // The record is built without fetched values, which is enough because every field here is
        // inline.
        const auto info = build_ifd_info(false, ifd->entries, {});
        ASSERT_FALSE(info.has_value());
        EXPECT_EQ(info.error().kind(), CloudErrorKind::InvalidTiff);
        EXPECT_EQ(info.error().message(), cases[i].error);
    }
}

TEST(TiffIfdInfo, StripsAreTilesOfTheImageWidth)
{
    const Order o{false};
    const Field width{256, 3, 1, o.shorts({70})};
    const Field height{257, 3, 1, o.shorts({50})};
    // StripOffsets and StripByteCounts, four LONGs each, both out of line.
    const Field offsets{273, 4, 4, o.longs({100, 200, 300, 400})};
    const Field counts{279, 4, 4, o.longs({10, 20, 30, 40})};
    struct Case {
        std::vector<Field> fields;
        std::uint32_t tile_height;
        std::vector<std::size_t> rows;  // of strips 0, 1, ...
    };
    const std::vector<Case> cases{
        // 50 rows in strips of 16: three whole strips and one of 2 rows.
        {{width, height, offsets, {278, 3, 1, o.shorts({16})}, counts}, 16, {16, 16, 16, 2, 0}},
        // No RowsPerStrip, or more rows than the image: one strip.
        {{width, height, offsets, counts}, 50, {50, 0}},
        {{width, height, offsets, {278, 4, 1, o.longs({1000})}, counts}, 50, {50, 0}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto info = open_bytes(write_tiff(false, cases[i].fields)).info;
        EXPECT_TRUE(info.striped);
        EXPECT_EQ(info.tile_width, 70u);
        EXPECT_EQ(info.tile_height, cases[i].tile_height);
        EXPECT_EQ(info.tile_offsets, (std::vector<std::uint64_t>{100, 200, 300, 400}));
        EXPECT_EQ(info.tile_byte_counts, (std::vector<std::uint64_t>{10, 20, 30, 40}));
        // rows_in_tile_row shortens the last strip to the rows left in the image and gives 0 for
        // strip rows past the end.
        for (std::size_t r = 0; r < cases[i].rows.size(); ++r) EXPECT_EQ(info.rows_in_tile_row(r), cases[i].rows[r]);
    }
    // Tile tags win over strip tags, and tiles are never shortened.
    const auto tiled = open_bytes(write_tiff(false, {width, height, offsets, counts, {322, 3, 1, o.shorts({16})},
                                                     {323, 3, 1, o.shorts({16})}, {324, 4, 1, o.longs({9})},
                                                     {325, 4, 1, o.longs({5})}}))
                           .info;
    // Tile tags take over: the offsets come from TileOffsets.
    EXPECT_FALSE(tiled.striped);
    EXPECT_EQ(tiled.tile_offsets, (std::vector<std::uint64_t>{9}));
    // Tile row 3 starts at image row 48 of 50, yet it still reports the full 16 rows.
    EXPECT_EQ(tiled.rows_in_tile_row(3), 16u);
}

TEST(TiffIfdInfo, OnlyReducedResolutionImagesThatAreNotMasksAreLevels)
{
    struct Case {
        std::uint32_t subfile_type;
        bool level;
    };
    // 1 reduced resolution, 2 page of a multi-page file, 4 transparency mask.
    const std::vector<Case> cases{{0, false}, {1, true}, {2, false}, {3, true}, {4, false}, {5, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subfile_type);
        // is_overview_level looks only at the flag value. subfile_type_of reads NewSubfileType
        // (tag 254) from the parsed entries in both byte orders.
        EXPECT_EQ(is_overview_level(c.subfile_type), c.level);
        for (bool be : {false, true}) {
            const Order o{be};
            const auto file = write_tiff(be, {{254, 4, 1, o.longs({c.subfile_type})}, {256, 3, 1, o.shorts({8})}});
            const auto ifd = parse_ifd(be, std::span(file).subspan(8)).value();
            EXPECT_EQ(subfile_type_of(be, ifd.entries), c.subfile_type);
        }
    }
    // Without tag 254 the subfile type is 0.
    EXPECT_EQ(subfile_type_of(false, std::vector<IfdEntry>{{256, 3, 1, 8, true}}), 0u);
}

TEST(TiffIfdInfo, MoreThanOneBandIsRefused)
{
    const Order o{false};
    struct Case {
        std::uint16_t samples, planar;
        bool ok;
    };
    // One sample per pixel is accepted with either planar configuration; more than one is refused
    // whatever the planar value.
    const std::vector<Case> cases{{1, 1, true}, {1, 2, true}, {3, 1, false}, {2, 2, false}, {4, 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.samples) + " / " + std::to_string(c.planar));
        const auto file = write_tiff(false, {{256, 3, 1, o.shorts({8})}, {257, 3, 1, o.shorts({8})},
                                             {277, 3, 1, o.shorts({c.samples})}, {284, 3, 1, o.shorts({c.planar})}});
        const auto ifd = parse_ifd(false, std::span(file).subspan(8)).value();
        const auto info = build_ifd_info(false, ifd.entries, {});
        ASSERT_EQ(info.has_value(), c.ok);
        if (c.ok) continue;
        EXPECT_EQ(info.error().kind(), CloudErrorKind::UnsupportedPlanarConfig);
        EXPECT_EQ(info.error().message(), "unsupported band layout: " + std::to_string(c.samples) +
                                              " bands with planar configuration " + std::to_string(c.planar) +
                                              " (only single-band files are read)");
    }
}

TEST(TiffIfdInfo, ValueRequestsListOnlyOutOfLineTagsOfTheSet)
{
    const std::vector<IfdEntry> entries{
        {256, 3, 1, 64, true},          // inline: nothing to fetch
        {305, 2, 40, 900, false},       // Software: not a tag the level needs
        {324, 4, 10, 1000, false},      // 40 bytes
        {33550, 12, 3, 2000, false},    // a GeoTIFF tag
        {325, 16, 10, 3000, false},     // 80 bytes
    };
    // Lengths are count times type size: 10 LONGs are 40 bytes and 10 LONG8 are 80. The Software
    // entry and the inline entry are left out.
    EXPECT_EQ(value_requests(entries, kIfdValueTags),
              (std::vector<ValueRequest>{{324, 1000, 40}, {325, 3000, 80}}));
    // 3 DOUBLEs make 24 bytes. The GeoTIFF set includes 33550 but none of the level's tile tags.
    EXPECT_EQ(value_requests(entries, kGeoTiffValueTags), (std::vector<ValueRequest>{{33550, 2000, 24}}));
}

// ---- GeoTIFF georeferencing ---------------------------------------------------

TEST(TiffGeo, TransformFromScaleTiepointOrMatrix)
{
    for (bool be : {false, true}) {
        SCOPED_TRACE(be);
        const Order o{be};
        // ModelPixelScale, ModelTiepoint and ModelTransformation fields. tie_offset ties raster
        // point (2, 3) instead of (0, 0).
        const Field scale{33550, 12, 3, o.doubles({10, 10, 0})};
        const Field tie{33922, 12, 6, o.doubles({0, 0, 0, 500000, 4100000, 0})};
        const Field tie_offset{33922, 12, 6, o.doubles({2, 3, 0, 500000, 4100000, 0})};
        // A row-major 4x4 matrix: x = 30 i + 0.5 j + 1000 and y = -0.25 i - 30 j + 2000. It
        // becomes origin (1000, 2000), steps 30 and -30, and cross terms 0.5 and -0.25.
        const Field matrix{34264, 12, 16, o.doubles({30, 0.5, 0, 1000, -0.25, -30, 0, 2000, 0, 0, 0, 0, 0, 0, 0, 1})};
        // Fifteen values, one short of a 4x4 matrix, are not used.
        const Field short_matrix{34264, 12, 15, o.doubles({30, 0.5, 0, 1000, -0.25, -30, 0, 2000, 0, 0, 0, 0, 0, 0, 0})};
        const Field base{256, 3, 1, o.shorts({8})};
        // GTRasterTypeGeoKey: 1 PixelIsArea, 2 PixelIsPoint.
        const Field area{34735, 3, 8, o.shorts({1, 1, 0, 1, 1025, 0, 1, 1})};
        const Field point{34735, 3, 8, o.shorts({1, 1, 0, 1, 1025, 0, 1, 2})};
        struct Case {
            std::vector<Field> fields;
            GeoTransform want;
        };
        // With the tiepoint at (2, 3): x = 500000 - 2 * 10 and y = 4100000 + 3 * 10, since the y
        // scale applies negated. For the matrix under PixelIsPoint, x moves back by half of 30 +
        // 0.5 = 15.25 and y by half of -0.25 - 30, giving +15.125.
        const std::vector<Case> cases{
            {{base, scale, tie}, {500000, 4100000, 10, -10, 0, 0}},
            {{base, scale, tie_offset}, {500000 - 20, 4100000 + 30, 10, -10, 0, 0}},
            // Scale and tiepoint win over a matrix.
            {{base, scale, tie, matrix}, {500000, 4100000, 10, -10, 0, 0}},
            {{base, matrix}, {1000, 2000, 30, -30, 0.5, -0.25}},
            {{base, tie, matrix}, {1000, 2000, 30, -30, 0.5, -0.25}},  // tiepoint without scale
            {{base, short_matrix}, {0, 0, 1, -1, 0, 0}},
            {{base, scale}, {0, 0, 1, -1, 0, 0}},
            // PixelIsPoint: the tiepoint is the first pixel's centre, so the
            // corner lies half a pixel back along both grid axes, rotation
            // included; PixelIsArea and no georeferencing stay as they are.
            {{base, scale, tie, point}, {500000 - 5, 4100000 + 5, 10, -10, 0, 0}},
            {{base, scale, tie_offset, point}, {500000 - 25, 4100000 + 35, 10, -10, 0, 0}},
            {{base, matrix, point}, {1000 - 15.25, 2000 + 15.125, 30, -30, 0.5, -0.25}},
            {{base, scale, tie, area}, {500000, 4100000, 10, -10, 0, 0}},
            {{base, point}, {0, 0, 1, -1, 0, 0}},
        };
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(geo_of(write_tiff(be, cases[i].fields)).transform, cases[i].want);
        }
    }
}

TEST(TiffGeo, EpsgFromTheGeoKeys)
{
    const Order o{true};
    const Field base{256, 3, 1, o.shorts({8})};
    // Builds a GeoKeyDirectory field of SHORTs whose count is the number of values: header {1, 1,
    // 0, number of keys}, then four SHORTs per key.
    auto keys = [&](std::initializer_list<std::uint64_t> v) { return Field{34735, 3, static_cast<std::uint32_t>(v.size()), o.shorts(v)}; };
    struct Case {
        const char* what;
        Field keys;
        std::optional<std::uint32_t> epsg;
    };
    // Keys used: 1024 model type (1 projected, 2 geographic), 2048 geographic code and 3072
    // projected code, where 32767 means user-defined. Reading stops at the declared key count or
    // the last whole key, whichever comes first. A key whose location names another tag gives no
    // code.
    const std::vector<Case> cases{
        {"projected", keys({1, 1, 0, 2, 1024, 0, 1, 1, 3072, 0, 1, 32633}), 32633},
        {"geographic", keys({1, 1, 0, 2, 1024, 0, 1, 2, 2048, 0, 1, 4326}), 4326},
        // Keys are stored in id order, so the geographic base comes first.
        {"projected over its base", keys({1, 1, 0, 2, 2048, 0, 1, 4326, 3072, 0, 1, 32633}), 32633},
        {"a zero value is undefined", keys({1, 1, 0, 2, 2048, 0, 1, 4269, 3072, 0, 1, 0}), 4269},
        {"user-defined projection on WGS 84",
         keys({1, 1, 0, 3, 1024, 0, 1, 1, 2048, 0, 1, 4326, 3072, 0, 1, 32767}), std::nullopt},
        {"projected model without a projected key", keys({1, 1, 0, 2, 1024, 0, 1, 1, 2048, 0, 1, 4326}),
         std::nullopt},
        {"user-defined geographic", keys({1, 1, 0, 2, 1024, 0, 1, 2, 2048, 0, 1, 32767}), std::nullopt},
        {"a key held in another tag is no code", keys({1, 1, 0, 1, 3072, 34737, 1, 4326}), std::nullopt},
        {"past the declared count", keys({1, 1, 0, 1, 1024, 0, 1, 1, 3072, 0, 1, 32633}), std::nullopt},
        {"count larger than the data", keys({1, 1, 0, 9, 3072, 0, 1, 32633}), 32633},
        {"incomplete key", keys({1, 1, 0, 1, 3072, 0, 1}), std::nullopt},
        {"no key fits", keys({1, 1, 0, 1024, 0, 1, 1}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto meta = geo_of(write_tiff(true, {base, c.keys}));
        if (c.epsg) {
            ASSERT_TRUE(meta.crs.has_value());
            EXPECT_EQ(meta.crs->epsg, c.epsg);
        } else {
            EXPECT_FALSE(meta.crs.has_value());
        }
    }
    // With no key directory at all, no CRS is reported.
    EXPECT_FALSE(geo_of(write_tiff(true, {base})).crs.has_value());
}

TEST(TiffGeo, NodataInlineAndOutOfLine)
{
    struct Case {
        Bytes text;  // the bytes of the ASCII field, NUL included when wanted
        std::optional<double> nodata;
    };
    // Texts longer than 4 bytes go out of line; shorter ones stay inline. Surrounding spaces are
    // accepted, while non-numeric text, invalid UTF-8 and an empty string give no value.
    const std::vector<Case> cases{
        {ascii(" -9999 "), -9999.0},
        {ascii("abc"), std::nullopt},
        {ascii("1e+38"), 1e38},
        {ascii("nan"), std::numeric_limits<double>::quiet_NaN()},
        {ascii("0"), 0.0},             // inline: "0" and its NUL
        {ascii("-1"), -1.0},           // inline, three bytes
        {Bytes{'1', '2', '.', '5'}, 12.5},  // inline, no NUL at all
        {Bytes{' ', '7', 0, 0}, 7.0},
        {Bytes{0xFF, '1', 0, 0}, std::nullopt},  // inline text must be UTF-8
        {ascii(""), std::nullopt},
    };
    for (bool be : {false, true}) {
        const Order o{be};
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(std::to_string(be) + "/" + std::to_string(i));
            const auto& c = cases[i];
            const auto file = write_tiff(
                be, {{256, 3, 1, o.shorts({8})}, {42113, 2, static_cast<std::uint32_t>(c.text.size()), c.text}});
            const auto nodata = geo_of(file).nodata;
            ASSERT_EQ(nodata.has_value(), c.nodata.has_value());
            if (nodata) {
                // The values are compared by bits because the NaN case would never compare equal
                // as doubles.
                EXPECT_EQ(std::bit_cast<std::uint64_t>(*nodata), std::bit_cast<std::uint64_t>(*c.nodata));
            }
        }
    }
}

// ---- fetching ----------------------------------------------------------------

TEST(TiffFetch, DirectoryWindow)
{
    using P = DirectoryWindowPlan;
    struct Case {
        std::uint64_t prefix, offset;
        std::optional<std::uint64_t> content_length;
        P want;
    };
    // Each plan is {start and end of the part already in the prefix, the range still to fetch},
    // for a 4096-byte window at the offset. 64000 + 4096 = 68096 passes the 65536-byte prefix, so
    // 2560 bytes are fetched from 65536, or 464 when the file ends at 66000. An offset outside the
    // prefix fetches the whole window, cut at the file end: 101000 - 100000 = 1000.
    const std::vector<Case> cases{
        {65536, 8, std::nullopt, {8, 4104, std::nullopt}},
        {65536, 61440, 100000, {61440, 65536, std::nullopt}},  // exactly fits
        {65536, 64000, std::nullopt, {64000, 65536, ByteRange{65536, 2560}}},
        {65536, 64000, 66000, {64000, 65536, ByteRange{65536, 464}}},
        {65536, 64000, 80000, {64000, 65536, ByteRange{65536, 2560}}},
        {65536, 64000, 65000, {64000, 65536, std::nullopt}},  // a content length inside the prefix
        {65536, 100000, std::nullopt, {0, 0, ByteRange{100000, 4096}}},
        {65536, 100000, 0, {0, 0, ByteRange{100000, 4096}}},      // zero means unknown
        {65536, 100000, 101000, {0, 0, ByteRange{100000, 1000}}},
        {65536, 100000, 200000, {0, 0, ByteRange{100000, 4096}}},
        {65536, 0xFFFFFFFFull, std::nullopt, {0, 0, ByteRange{0xFFFFFFFFull, 4096}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto plan = plan_directory_window(cases[i].prefix, cases[i].offset, cases[i].content_length);
        ASSERT_TRUE(plan.has_value());
        EXPECT_EQ(*plan, cases[i].want);
    }
    // A directory offset at or past the end of the file is an error, not a
    // fetch of a negative length.
    const auto past = plan_directory_window(65536, 100000, 90000);
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().message(), "invalid TIFF: IFD offset 100000 lies beyond the end of the file (90000 bytes)");
    // An offset equal to the file length is refused as well.
    EXPECT_FALSE(plan_directory_window(65536, 100000, 100000).has_value());
}

TEST(TiffFetch, ValueFetchOrSlice)
{
    struct Case {
        std::uint64_t prefix, offset, length;
        std::optional<std::uint64_t> content_length;
        ValueFetchPlan want;
    };
    // Each plan is {served from the prefix, range}. 100 + 900 = 1000 fits the prefix exactly; 901
    // does not and is fetched whole. Outside the prefix the length is cut at the file end (5050 -
    // 5000 = 50), or to 0 when the file ends first. The last row's end fits in 64 bits and stays
    // uncut.
    const std::vector<Case> cases{
        {1000, 100, 900, std::nullopt, {true, {100, 900}}},
        {1000, 100, 901, std::nullopt, {false, {100, 901}}},
        {1000, 5000, 100, 5050, {false, {5000, 50}}},
        {1000, 5000, 100, 0, {false, {5000, 100}}},
        {1000, 5000, 100, 9000, {false, {5000, 100}}},
        {1000, 5000, 100, 4000, {false, {5000, 0}}},  // wholly past the end: nothing to fetch
        {1000, 0xFFFFFFFFull, 8ull * 0xFFFFFFFFull, std::nullopt, {false, {0xFFFFFFFFull, 8ull * 0xFFFFFFFFull}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        EXPECT_EQ(plan_value_fetch(c.prefix, c.offset, c.length, c.content_length), c.want);
    }
}

TEST(TiffFetch, HeldBytesServeWindowsAndValues)
{
    HeldBytes held;
    Bytes prefix(1000);
    for (std::size_t i = 0; i < prefix.size(); ++i) prefix[i] = static_cast<std::uint8_t>(i);
    // Two held runs: bytes 0..999 each holding their own index, and 50000..52999 filled with 7.
    held.add(0, prefix);
    held.add(50000, Bytes(3000, 7));

    // Inside the prefix, as plan_directory_window over it.
    EXPECT_EQ(held.plan_window(10, 100000).value(), (DirectoryWindowPlan{10, 1000, ByteRange{1000, 3106}}));
    // Inside the run at 50000: the rest of its window is fetched after it.
    EXPECT_EQ(held.plan_window(52000, 100000).value(), (DirectoryWindowPlan{52000, 53000, ByteRange{53000, 3096}}));
    // Window ends: 10 + 4096 = 4106 leaves 3106 past the prefix. 52000 + 4096 = 56096 leaves 3096
    // past the run's end at 53000, or 500 when the file ends at 53500.
    EXPECT_EQ(held.plan_window(52000, 53500).value(), (DirectoryWindowPlan{52000, 53000, ByteRange{53000, 500}}));
    // Held by no run: the whole window, or the error past the end.
    EXPECT_EQ(held.plan_window(20000, 100000).value(), (DirectoryWindowPlan{0, 0, ByteRange{20000, 4096}}));
    EXPECT_EQ(held.plan_window(200000, 100000).error().message(),
              "invalid TIFF: IFD offset 200000 lies beyond the end of the file (100000 bytes)");

    // A fetch continuing a run joins it: the window is then whole.
    held.add(53000, Bytes(3096, 9));
    // The new run starts where the 50000 run ends, so the two merge into 50000..56096, which
    // covers the whole window.
    EXPECT_EQ(held.plan_window(52000, 100000).value(), (DirectoryWindowPlan{52000, 56096, std::nullopt}));
    // from reads across the merged run. Index 999 is byte 52999 (7) and index 1000 is byte 53000
    // (9).
    const auto window = held.from(52000, kIfdWindowBytes);
    ASSERT_EQ(window.size(), 4096u);
    EXPECT_EQ(window[999], 7);
    EXPECT_EQ(window[1000], 9);
    // From 990 only 10 prefix bytes remain, and prefix byte 7 holds 7. At 1000 nothing is held
    // until 50000, so that read is empty.
    EXPECT_EQ(held.from(990, 100).size(), 10u);
    EXPECT_EQ(held.from(5, 3)[2], 7);
    EXPECT_TRUE(held.from(1000, 10).empty());

    // Values: nothing to fetch when held, else the range shortened at the end.
    EXPECT_EQ(held.missing_value(100, 900, std::nullopt), std::nullopt);
    // 100 + 901 crosses the prefix end at 1000, so the whole range is requested, not only the
    // missing byte.
    EXPECT_EQ(held.missing_value(100, 901, std::nullopt), (ByteRange{100, 901}));
    EXPECT_EQ(held.missing_value(60000, 100, 60050), (ByteRange{60000, 50}));
    EXPECT_EQ(held.missing_value(60000, 100, 50000), std::nullopt);  // wholly past the end
}

TEST(TiffFetch, ChainGuardStopsALoop)
{
    // 8 -> 40 -> 8: the second visit of 8 ends the walk.
    IfdChainGuard guard;
    // The first visit of each offset is accepted and recorded.
    EXPECT_TRUE(guard.visit(8).has_value());
    EXPECT_TRUE(guard.visit(40).has_value());
    const auto again = guard.visit(8);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), CloudErrorKind::InvalidTiff);
    EXPECT_EQ(again.error().message(), "invalid TIFF: IFD chain loops back to offset 8");
}

// ---- files written by an independent TIFF writer --------------------------------

Bytes read_fixture(const std::string& name)
{
    // Fixtures are looked up in a data directory beside this source file, found through __FILE__.
    const auto path = std::filesystem::path(__FILE__).parent_path() / "data" / name;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + path.string());
    // Reads the whole file into bytes.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(TiffFixture, LittleAndBigEndianTwinsDescribeTheSameLevel)
{
    // Each stem names a little-endian and a big-endian file expected to describe the same level.
    for (const char* stem : {"f32_lzw_pred3", "u16_deflate_pred2", "i16_none"}) {
        SCOPED_TRACE(stem);
        const auto le = open_bytes(read_fixture(std::string(stem) + "_le.tif"));
        const auto be = open_bytes(read_fixture(std::string(stem) + "_be.tif"));
        EXPECT_FALSE(le.header.big_endian);
        EXPECT_TRUE(be.header.big_endian);
        for (const auto* o : {&le, &be}) {
            EXPECT_EQ(o->info.width, 48u);
            EXPECT_EQ(o->info.height, 40u);
            EXPECT_EQ(o->info.tile_width, 16u);
            EXPECT_EQ(o->info.tile_height, 16u);
            // 48 x 40 in 16 x 16 tiles is 3 across by 3 down, since 40 rows need a third, partial
            // tile row: 9 tiles.
            EXPECT_EQ(o->info.tile_offsets.size(), 9u);
            EXPECT_EQ(o->info.tile_byte_counts.size(), 9u);
            EXPECT_EQ(o->meta.transform, (GeoTransform{500000, 4100000, 10, -10, 0, 0}));
            ASSERT_TRUE(o->meta.crs.has_value());
            EXPECT_EQ(o->meta.crs->epsg, 32633u);
            EXPECT_EQ(o->meta.nodata, -9999.0);
        }
        // For the sample layout, compression and predictor fields only agreement between the twins
        // is checked, not specific values.
        EXPECT_EQ(le.info.bits_per_sample, be.info.bits_per_sample);
        EXPECT_EQ(le.info.sample_format, be.info.sample_format);
        EXPECT_EQ(le.info.compression, be.info.compression);
        EXPECT_EQ(le.info.predictor, be.info.predictor);
    }
}

}  // namespace
}  // namespace halvorn::cloud
