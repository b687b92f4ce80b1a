// Fuzz target: the library-backed tile codecs through decompress_tile
// (DEFLATE, Zstandard, LERC bare or wrapped). The first byte chooses the
// codec, the next two the expected tile size, so the output bound and LERC's
// size check are exercised at many sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "halvorn/cloud/decompress.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3) return 0;
    static constexpr std::uint16_t kCodes[] = {8, 50000, 34887};
    const std::uint16_t code = kCodes[data[0] % 3];
    const std::size_t expected = (std::size_t{data[1]} << 8 | data[2]) * 16;
    const auto out = halvorn::cloud::decompress_tile(std::span(data + 3, size - 3), code, expected);
    if (out && out->size() > halvorn::cloud::max_decoded_size(expected)) std::abort();
    return 0;
}
