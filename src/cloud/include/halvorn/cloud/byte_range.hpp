// A byte range of a remote object: bytes [offset, offset + length).
#pragma once

#include <cstdint>

namespace halvorn::cloud {

struct ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

}  // namespace halvorn::cloud
