// The binary min-heap of the priority searches (flooding and breaching).
//
// Keyed by one f64 with no secondary key, so the order in which equal keys
// leave the heap is decided by the heap's own mechanics, and breaching
// depends on it: among the many zero-cost steps of a search, the first outlet
// to leave the heap is the one carved to. The mechanics are therefore fixed:
//   push: append, sift up while the parent's key is strictly greater;
//   pop:  take the root, walk the hole from the root down to a leaf, always to
//         the child with the lower key (the right child on equal keys), put
//         the last element there and sift it up while the parent's key is
//         strictly greater.
// Walking to the bottom first and sifting up afterwards is the "bottom-up"
// deletion of Wegener (1993), BOTTOM-UP-HEAPSORT; it saves a comparison per
// level, and it is what makes the tie order what it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvorn::shared {

struct HeapEntry {
    double key;
    std::uint64_t cell;  // row-major index
};

class MinHeap {
public:
    bool empty() const noexcept { return data_.empty(); }
    std::size_t size() const noexcept { return data_.size(); }
    void clear() noexcept { data_.clear(); }
    void reserve(std::size_t n) { data_.reserve(n); }

    void push(double key, std::uint64_t cell)
    {
        data_.push_back({key, cell});
        sift_up(data_.size() - 1);
    }

    // Precondition: not empty.
    HeapEntry pop()
    {
        HeapEntry top = data_.front();
        const HeapEntry last = data_.back();
        data_.pop_back();
        if (data_.empty()) return top;
        const std::size_t end = data_.size();
        std::size_t hole = 0;
        std::size_t child = 1;
        while (end >= 2 && child <= end - 2) {
            // Right child when its key is lower or equal.
            child += data_[child + 1].key <= data_[child].key ? 1 : 0;
            data_[hole] = data_[child];
            hole = child;
            child = 2 * hole + 1;
        }
        if (child == end - 1) {
            data_[hole] = data_[child];
            hole = child;
        }
        data_[hole] = last;
        sift_up(hole);
        return top;
    }

private:
    void sift_up(std::size_t pos) noexcept
    {
        const HeapEntry item = data_[pos];
        while (pos > 0) {
            const std::size_t parent = (pos - 1) / 2;
            if (!(data_[parent].key > item.key)) break;
            data_[pos] = data_[parent];
            pos = parent;
        }
        data_[pos] = item;
    }

    std::vector<HeapEntry> data_;
};

}  // namespace halvorn::shared
