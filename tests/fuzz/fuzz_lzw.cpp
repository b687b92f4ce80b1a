// Fuzz target: the TIFF-variant LZW decoder. The first two bytes choose the
// expected tile size, so the output bound is exercised at many sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "halvorn/cloud/decompress.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    const std::size_t expected = (std::size_t{data[0]} << 8 | data[1]) * 16;
    const auto out = halvorn::cloud::lzw_decode(std::span(data + 2, size - 2), expected);
    if (out && out->size() > halvorn::cloud::max_decoded_size(expected)) std::abort();
    return 0;
}
