// Display-text helpers shared by every error table of the library.
//
// Each error enumeration pairs its variants with a template such as
// "Raster size mismatch: expected ({}, {}), got ({}, {})"; the payload is
// substituted into the "{}" holes in order. g++ 12 has no <format>, and the
// templates need nothing beyond positional holes, so this stays tiny.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace halvorn {

// Replaces each "{}" of `tmpl` by the next argument. Surplus holes stay as
// they are and surplus arguments are ignored: a mismatch is a bug in a table,
// caught by that table's test, never a reason to fail at run time.
std::string fill_placeholders(std::string_view tmpl, std::initializer_list<std::string_view> args);

// The shortest text that reads back as the same double ("1", "0.5", "1e-300",
// "inf", "-inf", "NaN").
std::string display_f64(double value);

}  // namespace halvorn
