// Fuzz target: sample conversion and the predictors, with the parameters
// taken from the first bytes of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "halvorn/cloud/decompress.hpp"

using namespace halvorn::cloud;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Five header bytes set the parameters and everything after them is the tile, so a five-byte
    // input still runs every stage on an empty tile.
    if (size < 5) return 0;
    // Masking with 7 gives indexes 0 to 7, one for each of the eight widths.
    static constexpr std::uint16_t kBits[] = {1, 8, 15, 16, 24, 32, 64, 12};
    const std::uint16_t bits = kBits[data[0] & 7];
    // Bits 3 to 5 of the first byte give a format code from 0 to 7, so unknown codes reach
    // decode_samples as well.
    const std::uint16_t format = static_cast<std::uint16_t>((data[0] >> 3) & 7);
    const std::uint16_t predictor = static_cast<std::uint16_t>(data[1] & 3);
    const bool big_endian = (data[1] & 4) != 0;
    const std::size_t tile_width = data[2];
    const std::size_t bps = data[3] & 15;
    // A mutable copy, because each predictor undoes its differencing in place and the later stages
    // read what the earlier ones left.
    std::vector<std::uint8_t> tile(data + 5, data + size);
    undo_predictor(tile, predictor, tile_width, bps, big_endian, false);
    undo_floating_point_predictor_multi(tile, tile_width, bps, data[4] & 3, big_endian);
    undo_horizontal_differencing(tile, tile_width, bps, big_endian);
    const auto samples = decode_samples(tile, bits, format, big_endian);
    // Each sample must use whole bytes: at 24 bits (24+7)/8 gives 3 bytes each, so 100 samples
    // must come from exactly 300 bytes; 15-bit results are left out of this check.
    if (samples && bits != 15 && samples->size() * ((bits + 7) / 8) != tile.size()) std::abort();
    return 0;
}
