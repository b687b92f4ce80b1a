// What every binding file uses: the frame's row builder and argument kinds,
// the parameter tables that many functions share, and the row of the
// commonest shape (one DEM in, one grid out).
#pragma once

#include <cstdint>

#include "../frame/args.hpp"
#include "../frame/function.hpp"

namespace halvorn::api {

using frame::ArgKind;
using frame::Args;
using frame::ChoiceRow;
using frame::ChoiceTable;
using frame::default_count;
using frame::default_flag;
using frame::default_float;
using frame::default_none;
using frame::default_str;
using frame::define;
using frame::FunctionSpec;
using frame::kCellSize;
using frame::kDem;
using frame::kFdir;
using frame::ParamSpec;
using frame::required;

inline constexpr ParamSpec kDemParams[] = {kDem, kCellSize};
inline constexpr ParamSpec kFdirParams[] = {kFdir, kCellSize};

// dem, cell_size and one count with the given default.
template <frame::ParamName Name, std::uint64_t Default>
inline constexpr ParamSpec kDemCountParams[] = {kDem, kCellSize, {Name.text, ArgKind::Count, default_count(Default)}};

// dem and cell_size in, Op(dem) out.
template <auto Op>
consteval FunctionSpec dem_function(const char* name, const char* text)
{
    return define<kDemParams>(name, text, [](const Args<kDemParams>& a) { return Op(a.get<"dem">()); });
}

// fdir and cell_size in, Op(fdir) out.
template <auto Op>
consteval FunctionSpec fdir_function(const char* name, const char* text)
{
    return define<kFdirParams>(name, text, [](const Args<kFdirParams>& a) { return Op(a.get<"fdir">()); });
}

}  // namespace halvorn::api
