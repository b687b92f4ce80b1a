/*
 * Makes this file hold the shared NumPy API table.
 */
#define HALVORN_NUMPY_API_OWNER
#include "numpy_api.hpp"

namespace halvorn::frame {

bool import_numpy() { return _import_array() >= 0; }

}  // namespace halvorn::frame
