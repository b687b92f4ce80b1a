// The shape every error vocabulary of the library shares (the core Error and
// each package's own): a kind, and the display text made from that kind's
// template, which is exactly what a Python caller reads.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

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

// Base of the error types: derived classes add the named constructors that
// fill their templates.
template <class Kind>
class KindedError {
public:
    Kind kind() const noexcept { return kind_; }
    // The display text.
    const std::string& message() const noexcept { return text_; }

    friend bool operator==(const KindedError&, const KindedError&) = default;

protected:
    KindedError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

private:
    Kind kind_;
    std::string text_;
};

}  // namespace halvorn
