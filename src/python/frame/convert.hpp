// The six converters between NumPy arrays and rasters.
//
// Inputs are copied into a raster (the algorithms never see NumPy memory, and
// worker threads never touch a Python object). Outputs are handed to NumPy
// without a second copy: the new array adopts the raster's buffer and frees
// it when the array goes.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "halvorn/core/error.hpp"
#include "halvorn/core/raster/grid.hpp"
#include "numpy_api.hpp"

namespace halvorn::frame {

inline constexpr const char* kNotContiguous = "array must be contiguous C-order";

// Each returns the raster, or nullopt with a Python exception set. The raster
// has pixel width cell_size and pixel height -cell_size, no CRS, no nodata.
std::optional<Raster<double>> numpy_to_raster(PyArrayObject* array, double cell_size);
std::optional<Raster<std::uint8_t>> numpy_u8_to_raster(PyArrayObject* array, double cell_size);
// NaN and +-inf become 0; other values are rounded half away from zero and
// saturated to the int32 range.
std::optional<Raster<std::int32_t>> numpy_f64_to_raster_i32(PyArrayObject* array, double cell_size);

// New writeable C-order arrays of the raster's shape; nullptr with an
// exception set on failure.
PyObject* raster_to_numpy(Raster<double>&& raster);
PyObject* raster_u8_to_numpy(Raster<std::uint8_t>&& raster);
PyObject* raster_i32_to_numpy_f64(const Raster<std::int32_t>& raster);
// A (rows, cols, 4) uint8 array adopting an RGBA pixel buffer; an internal
// error when the buffer does not hold exactly rows x cols x 4 bytes.
PyObject* rgba_to_numpy(std::vector<std::uint8_t>&& pixels, std::uint64_t rows, std::uint64_t cols);

// The usual tail of a one-grid function: the array, or the error raised.
PyObject* grid_result(Result<Raster<double>>&& result);
// The same for a uint8 grid.
PyObject* codes_result(Result<Raster<std::uint8_t>>&& result);

// numpy_to_raster of grid parameter i of a bound call.
class BoundArgs;
std::optional<Raster<double>> grid_arg(const BoundArgs& args, std::size_t i, double cell_size);

}  // namespace halvorn::frame
