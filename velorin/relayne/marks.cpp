// Citation marks as the answer streams in: a model may split "<sup>3</sup>" over
// several pieces, and a mark is renumbered only once it is whole, so the parser holds
// back a mark that has begun until it closes or turns out to be no mark.
//
// A mark is what the package's citation helpers read as one: "<sup>", blanks, a
// number, blanks, "</sup>" (their \s*\d+\s*, in any script).
#include <string>
#include <string_view>

#include "relayne.hpp"

namespace relayne {
namespace {

constexpr std::u32string_view mark_open = U"<sup>", mark_close = U"</sup>";

enum class reading { broken, unfinished, complete };

// How a text that starts with "<" reads as a mark: one whole mark at its start
// (complete), the beginning of one that its end cuts off (unfinished), or no mark.
reading read_mark(std::u32string_view text) {
    std::size_t at = 0;
    const auto expect = [&](std::u32string_view literal) {
        for (const char32_t c : literal) {
            if (at == text.size()) return reading::unfinished;
            if (text[at++] != c) return reading::broken;
        }
        return reading::complete;
    };
    const auto skip = [&](bool (*is_part)(char32_t)) {
        std::size_t skipped = 0;
        for (; at < text.size() && is_part(text[at]); ++at) ++skipped;
        return skipped;
    };

    if (const reading opened = expect(mark_open); opened != reading::complete) return opened;
    skip(vrt::is_space_char);
    const std::size_t digits = skip(vrt::is_decimal_char);
    if (at == text.size()) return reading::unfinished;
    if (digits == 0) return reading::broken;
    skip(vrt::is_space_char);
    return expect(mark_close);
}

}  // namespace

std::size_t open_mark_start(py::handle window, std::size_t length) {
    const std::size_t nearest = length > longest_held_mark - 1 ? length - (longest_held_mark - 1) : 0;
    const std::size_t first = vrt::find_char(window, U'<', nearest);
    if (first == std::string::npos) return length;  // the common case: no mark can have begun
    const std::u32string tail = vrt::last_chars(window, length - first);
    const std::u32string_view view = tail;
    for (std::size_t at = 0; at != std::u32string_view::npos; at = view.find(U'<', at + 1))
        if (read_mark(view.substr(at)) == reading::unfinished) return first + at;
    return length;
}

}  // namespace relayne
