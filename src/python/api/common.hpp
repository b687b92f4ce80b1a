// Pieces shared by the family files: the commonest parameter table and the
// body of functions that map one DEM to one grid.
#pragma once

#include "../frame/args.hpp"
#include "../frame/convert.hpp"

namespace halvorn::api {

inline constexpr frame::ParamSpec kDemCellSize[] = {
    {"dem", frame::ArgKind::GridF64, frame::required()},
    {"cell_size", frame::ArgKind::Float, frame::default_float(1.0)},
};

// dem (with its cell size as parameter 1) in, Op(dem) out as a float64 grid.
template <auto Op>
PyObject* dem_only(frame::BoundArgs& a)
{
    auto dem = frame::grid_arg(a, 0, a.f64(1));
    if (!dem) return nullptr;
    return frame::grid_result(Op(*dem));
}

}  // namespace halvorn::api
