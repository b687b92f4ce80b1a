// The shape every error vocabulary of the library shares (the core Error and
// each package's own): a kind, and the display text made from that kind's
// template, which is exactly what a Python caller reads.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "halvorn/core/text.hpp"

namespace halvorn {

// One row of a table pairing every variant of `Kind` with its display
// template ("{}" marks a placeholder).
template <class Kind>
struct ErrorText {
    Kind kind;
    std::string_view tmpl;
};

// The template of `kind` in `table`; "{}" for a kind the table lacks.
template <class Kind, std::size_t N>
constexpr std::string_view find_template(const std::array<ErrorText<Kind>, N>& table, Kind kind) noexcept
{
    for (const auto& e : table)
        if (e.kind == kind) return e.tmpl;
    return "{}";
}

namespace detail {

// How a payload reads in a display text: text verbatim, integers in decimal,
// doubles as the shortest text that reads back as the same value.
inline std::string_view placeholder_text(std::string_view text) noexcept { return text; }

template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string placeholder_text(T value)
{
    return std::to_string(value);
}

template <std::floating_point T>
std::string placeholder_text(T value)
{
    return display_f64(static_cast<double>(value));
}

}  // namespace detail

// Base of the error types. Each vocabulary declares, beside its `Kind`, a
// function `error_template(Kind)` (found by argument-dependent lookup) that
// reads its table; derived classes add the named constructors, which only
// choose a kind and pass the payload.
template <class Kind>
class KindedError {
public:
    Kind kind() const noexcept { return kind_; }
    // The display text.
    const std::string& message() const noexcept { return text_; }

    friend bool operator==(const KindedError&, const KindedError&) = default;

protected:
    // The template of `kind` with its "{}" holes filled by `args` in order
    // (strings, integers or doubles). A payload that itself contains "{}" is
    // inserted as written, never refilled.
    template <class... Args>
    KindedError(Kind kind, const Args&... args)
        : kind_(kind), text_(fill_placeholders(error_template(kind), {detail::placeholder_text(args)...}))
    {
    }

private:
    Kind kind_;
    std::string text_;
};

}  // namespace halvorn
