// Test-only module exposing the frame's conversions and failure mapping.
#include <Python.h>

#include <new>
#include <stdexcept>

#include <atomic>
#include <chrono>
#include <thread>

#include "frame/args.hpp"
#include "frame/convert.hpp"
#include "frame/errors.hpp"
#include "frame/function.hpp"
#include "frame/numpy_api.hpp"
#include "halvorn/core/parallel.hpp"

namespace {

using namespace halvorn;
using namespace halvorn::frame;

// kinds_impl reads these by position, so their order fixes the indexes it uses: grid 0, codes 1,
// number 2, count 3, small_count 4, flag 5, option 6.
constexpr ParamSpec kKindsParams[] = {
    {"grid", ArgKind::GridF64, default_none()},
    {"codes", ArgKind::GridU8, default_none()},
    {"number", ArgKind::Float, default_float(1.5)},
    {"count", ArgKind::Count, default_count(7)},
    {"small_count", ArgKind::SmallCount, default_count(3)},
    {"flag", ArgKind::Flag, default_flag(false)},
    {"option", ArgKind::Option, default_str("default")},
};

// Gives a new tuple (rows, cols) for a two-dimensional array, or None when the optional grid was
// not passed.
PyObject* shape_or_none(PyArrayObject* a)
{
    if (!a) Py_RETURN_NONE;
    return Py_BuildValue("(nn)", PyArray_DIM(a, 0), PyArray_DIM(a, 1));
}

// Returns every converted value, so tests see exactly what the frame read.
PyObject* kinds_impl(BoundArgs& a)
{
    // Owned through PyRef, so both tuples are released on every return path, including the one
    // where either Py_BuildValue failed.
    PyRef grid = PyRef::steal(shape_or_none(a.grid(0)));
    PyRef codes = PyRef::steal(shape_or_none(a.grid(1)));
    if (!grid || !codes) return nullptr;
    const std::string_view opt = a.option(6);
    // O adds its own reference, so the PyRefs can still drop theirs; s# passes the length because
    // a string_view need not end in a null byte.
    return Py_BuildValue("(OOdKIOs#)", grid.get(), codes.get(), a.f64(2), static_cast<unsigned long long>(a.count(3)),
                         static_cast<unsigned int>(a.small_count(4)), a.flag(5) ? Py_True : Py_False, opt.data(),
                         static_cast<Py_ssize_t>(opt.size()));
}


// Shared by to_i32 and transform, each reading the grid at 0 and the cell size at 1.
constexpr ParamSpec kGridParams[] = {
    {"grid", ArgKind::GridF64, required()},
    {"cell_size", ArgKind::Float, default_float(1.0)},
};

// numpy_f64_to_raster_i32 followed by raster_i32_to_numpy_f64.
PyObject* to_i32_impl(BoundArgs& a)
{
    auto r = numpy_f64_to_raster_i32(a.grid(0), a.f64(1));
    if (!r) return nullptr;
    return raster_i32_to_numpy_f64(*r);
}


// The georeferencing numpy_to_raster attaches, as
// (origin_x, origin_y, pixel_width, pixel_height, row_rotation, col_rotation, has_crs, has_nodata).
PyObject* transform_impl(BoundArgs& a)
{
    // The cell size from argument 1 goes straight into the conversion, so tests can see what it
    // makes of the pixel size.
    auto r = numpy_to_raster(a.grid(0), a.f64(1));
    if (!r) return nullptr;
    const GeoTransform& t = r->transform();
    return Py_BuildValue("(ddddddOO)", t.origin_x, t.origin_y, t.pixel_width, t.pixel_height, t.row_rotation,
                         t.col_rotation, r->crs() ? Py_True : Py_False, r->nodata() ? Py_True : Py_False);
}


constexpr ParamSpec kCodesParams[] = {{"codes", ArgKind::GridU8, required()}};

PyObject* u8_roundtrip_impl(BoundArgs& a)
{
    // The cell size is fixed at 1.0, as this probe only checks the codes survive the round trip.
    auto r = numpy_u8_to_raster(a.grid(0), 1.0);
    if (!r) return nullptr;
    return raster_u8_to_numpy(std::move(*r));
}


constexpr ParamSpec kFailParams[] = {{"how", ArgKind::Option, required()}};

// Each way a native call can fail, to check the exception it becomes.
PyObject* fail_impl(BoundArgs& a)
{
    const std::string_view how = a.option(0);
    // Each option stands for one failure path: an Error turned into an exception, bad_alloc, a
    // standard exception, one thrown inside the pool, and a non-exception value.
    if (how == "error") return raise(Error::algorithm("probe failure"));
    if (how == "alloc") throw std::bad_alloc();
    if (how == "runtime") throw std::runtime_error("probe native failure");
    if (how == "pool") {
        // Thrown on a worker thread: the pool must carry it back to the caller.
        parallel_rows(1000, 1000, [](std::size_t first, std::size_t) {
            if (first == 0) throw std::runtime_error("probe failure in a worker");
        });
    }
    if (how == "unknown") throw 42;
    // Any other option returns None without failing.
    Py_RETURN_NONE;
}


PyObject* concurrency_impl(BoundArgs&) { return PyLong_FromSize_t(pool_concurrency()); }

// Distinct values from 1, so the integer each choice returns shows which row matched.
enum class Fruit { Apple = 1, Pear = 2 };

// Two names map to Pear, so a table may hold several names for one value.
constexpr ChoiceRow kFruitNames[] = {choice_row("apple", Fruit::Apple), choice_row("pear", Fruit::Pear),
                                     choice_row("poire", Fruit::Pear)};
// The three tables share one set of rows and differ only in their trailing arguments, so tests can
// compare how each setting treats the same spellings.
constexpr ChoiceTable kExactFruit{kFruitNames};
constexpr ChoiceTable kAnyCaseFruit{kFruitNames, true};
constexpr ChoiceTable kStrictFruit{kFruitNames, false, "Unknown fruit: "};

// The argument kinds no public function uses yet, echoed back through the
// result conversions.
constexpr ParamSpec kMoreKindsParams[] = {
    {"grid", ArgKind::GridF64, default_none()},
    choice("exact", "apple", kExactFruit),
    choice("any_case", "apple", kAnyCaseFruit),
    choice("strict", "apple", kStrictFruit),
    {"names", ArgKind::StrList, default_none()},
    {"box", ArgKind::BBox, default_none()},
    {"cells", ArgKind::Cells, default_none()},
    {"grids", ArgKind::GridList, default_none()},
    {"number", ArgKind::Float, default_none()},
    {"count", ArgKind::Count, default_none()},
    {"text", ArgKind::Option, default_none()},
};

// The row/col pairs of a Cells argument as tuples.
std::vector<std::pair<std::uint64_t, std::uint64_t>> cell_pairs(std::optional<std::span<const Cell>> cells)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    if (cells)
        for (const Cell& c : *cells) out.emplace_back(c.row, c.col);
    return out;
}

// Copies into owned strings so the record can hold them; an absent list stays absent and is not
// turned into an empty one.
std::optional<std::vector<std::string>> names(std::optional<std::span<const std::string>> v)
{
    if (!v) return std::nullopt;
    return std::vector<std::string>(v->begin(), v->end());
}

// Ctrl-C test bed: pool work that runs in 10 ms chunks for `seconds` unless
// cancelled; returns how many chunks ran.
constexpr ParamSpec kBusyParams[] = {
    {"grid", ArgKind::GridF64, required()},
    {"seconds", ArgKind::Float, default_float(1.0)},
};

constexpr ParamSpec kCallbackParams[] = {
    {"fn", ArgKind::Callable, required()},
};

// Each row is a Python-visible name, its parameters, a docstring and the code run once the
// arguments are converted.
constexpr FunctionSpec kRows[] = {
    {"kinds", kKindsParams, "Echo the converted arguments.", kinds_impl},
    {"to_i32", kGridParams, "Round-trip through an int32 raster.", to_i32_impl},
    {"transform", kGridParams, "Georeferencing of a converted grid.", transform_impl},
    {"u8_roundtrip", kCodesParams, "Round-trip through a uint8 raster.", u8_roundtrip_impl},
    {"fail", kFailParams, "Fail in the named way.", fail_impl},
    {"pool_concurrency", {}, "Threads the pool may use.", concurrency_impl},
    define<kMoreKindsParams>(
        "more_kinds", "Echo the argument kinds of later functions.", [](const Args<kMoreKindsParams>& a) {
            std::vector<double> sums;
            // One sum for each grid in the list, so tests can check that every element was
            // converted with its values intact.
            for (const Raster<double>& g : a.get<"grids">()) {
                double s = 0;
                for (double v : g.data()) s += v;
                sums.push_back(s);
            }
            const Raster<double>* grid = a.get<"grid">();
            // grid_borrowed is the raster's borrowed() flag, or empty when no grid was given.
            return record(field("grid_borrowed", grid ? std::optional(grid->borrowed()) : std::nullopt),
                          field("exact", static_cast<int>(a.choice<"exact", Fruit>())),
                          field("any_case", static_cast<int>(a.choice<"any_case", Fruit>())),
                          field("strict", static_cast<int>(a.choice<"strict", Fruit>())),
                          field("names", names(a.get<"names">())), field("box", a.get<"box">()),
                          field("cells", cell_pairs(a.get<"cells">())), field("grid_sums", std::move(sums)),
                          field("number", a.get<"number">()), field("count", a.get<"count">()),
                          field("text", a.get<"text">().transform([](std::string_view t) { return std::string(t); })));
        }),
    define<kBusyParams>("busy", "Keep the pool busy.", [](const Args<kBusyParams>& a) {
        // The deadline comes from a fractional seconds value, so 0.25 gives a quarter of a second.
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(a.get<"seconds">());
        // Atomic because the callback runs on worker threads at once.
        std::atomic<std::uint64_t> chunks{0};
        // Cancellation is checked only between rounds, so a request waits for the round under way
        // to finish.
        while (std::chrono::steady_clock::now() < until && !cancellation_requested()) {
            parallel_rows(64, 1 << 20, [&](std::size_t, std::size_t) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                chunks.fetch_add(1);
            });
        }
        return chunks.load();
    }),
    define<kCallbackParams, Lock::Kept>("call_back", "Call fn() with the lock held; return its result.",
                                        [](const Args<kCallbackParams>& a) {
                                            // The callback's result is owned here; it is null when
                                            // fn raised.
                                            return PyRef::steal(PyObject_CallNoArgs(a.get<"fn">()));
                                        }),
};

// Turns the table into the registered functions at compile time.
constexpr auto kFunctions = functions<kRows>();

PyModuleDef g_module{PyModuleDef_HEAD_INIT, "_halvorn_probe", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__halvorn_probe()
{
    // NumPy and the error types are set up before the module exists, so none of the functions can
    // run without them.
    if (!import_numpy() || !init_errors()) return nullptr;
    PyObject* m = PyModule_Create(&g_module);
    if (!m) return nullptr;
    for (const Function& f : kFunctions) {
        // When one function fails to register, the partly built module is released and
        // initialisation fails.
        if (add_function(m, f) < 0) {
            Py_DECREF(m);
            return nullptr;
        }
    }
    return m;
}
