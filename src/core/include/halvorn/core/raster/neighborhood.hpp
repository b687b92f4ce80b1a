// Neighbourhood shapes as lists of (row offset, column offset) pairs.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace halvorn {

class Neighborhood {
public:
    enum class Shape { Moore, VonNeumann, Square5x5, Square, Circle };

    static Neighborhood moore() { return {Shape::Moore, 1}; }
    static Neighborhood von_neumann() { return {Shape::VonNeumann, 1}; }
    static Neighborhood square5x5() { return {Shape::Square5x5, 2}; }
    static Neighborhood square(std::uint64_t radius) { return {Shape::Square, radius}; }
    static Neighborhood circle(std::uint64_t radius) { return {Shape::Circle, radius}; }

    Shape shape() const noexcept { return shape_; }
    std::uint64_t extent() const noexcept { return extent_; }

    // Offsets in row-major order (dr from -e to e, then dc from -e to e); the
    // centre (0, 0) is always included.
    std::vector<std::pair<std::int64_t, std::int64_t>> offsets() const;

private:
    Neighborhood(Shape shape, std::uint64_t extent) : shape_(shape), extent_(extent) {}

    Shape shape_;
    std::uint64_t extent_;
};

}  // namespace halvorn
