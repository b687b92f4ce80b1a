/*
 * Fills the positional "{}" holes of error templates and turns doubles into short display text.
 */
#include "halvorn/core/text.hpp"

#include <charconv>
#include <cmath>

namespace halvorn {

std::string fill_placeholders(std::string_view tmpl, std::initializer_list<std::string_view> args)
{
    std::string out;
    out.reserve(tmpl.size() + 16 * args.size());
    auto next = args.begin();
    std::size_t pos = 0;
    while (pos < tmpl.size()) {
        const std::size_t hole = tmpl.find("{}", pos);
        // Stops at the first missing hole or argument: "({}, {})" with only "3" gives "(3, {})".
        if (hole == std::string_view::npos || next == args.end()) {
            out.append(tmpl.substr(pos));
            break;
        }
        out.append(tmpl.substr(pos, hole - pos));
        out.append(*next++);
        pos = hole + 2;
    }
    return out;
}

std::string display_f64(double value)
{
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[32];
    // std::to_chars without a format gives the shortest digits that read back as the same double,
    // and they fit in 32 bytes.
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, res.ptr);
}

}  // namespace halvorn
