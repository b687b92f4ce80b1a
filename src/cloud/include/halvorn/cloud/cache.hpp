// The reader's cache of decoded tiles, least recently used first out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvorn::cloud {

struct TileKey {
    std::size_t level;
    std::size_t index;

    friend bool operator==(const TileKey&, const TileKey&) = default;
};

// A tile's bytes after decompression and predictor undoing. Shared, so that
// a read keeps the tiles it needs even when the cache evicts them meanwhile.
using TileBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

class TileCache {
public:
    explicit TileCache(std::size_t capacity) : capacity_(capacity) {}

    // The tile, made the most recently used; nullptr when absent.
    TileBytes get(const TileKey& key);
    // Inserts or replaces; a full cache first evicts its least recently used
    // tile. A cache of capacity 0 keeps nothing.
    void insert(const TileKey& key, TileBytes bytes);

    std::size_t size() const noexcept { return map_.size(); }
    std::size_t capacity() const noexcept { return capacity_; }

private:
    struct KeyHash {
        std::size_t operator()(const TileKey& k) const noexcept
        {
            return std::hash<std::size_t>{}(k.level) * 0x9E3779B97F4A7C15ULL ^ std::hash<std::size_t>{}(k.index);
        }
    };
    using Entry = std::pair<TileKey, TileBytes>;

    std::size_t capacity_;
    std::list<Entry> order_;  // most recently used first
    std::unordered_map<TileKey, std::list<Entry>::iterator, KeyHash> map_;
};

}  // namespace halvorn::cloud
