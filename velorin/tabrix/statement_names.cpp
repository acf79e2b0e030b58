#include "statement_names.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <pybind11/gil_safe_call_once.h>

#include "statement_syntax.hpp"

namespace tabrix {
namespace {

// Unicode's simple lower-case mapping of the characters that have one, by code point,
// over the Basic Multilingual Plane (the characters a MySQL-family server's names may
// hold): Python's lower case of each character alone, but for U+0130 (İ), whose full
// mapping is "i" and a combining dot, and whose simple one is "i".
using case_pairs = std::vector<std::pair<char32_t, char32_t>>;

const case_pairs& lower_case_pairs() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<case_pairs> storage;
    return storage
        .call_once_and_store_result([] {
            // Every character once, each behind a NUL, lowered in one call: no character
            // then stands at the end of a word (where Σ would become ς).
            std::u32string characters;
            for (char32_t c = 0x80; c < 0x10000; ++c) {
                if (c >= 0xD800 && c <= 0xDFFF) continue;
                characters += U'\0';
                characters += c;
            }
            const auto lowered = py::cast<std::u32string>(py::cast(characters).attr("lower")());
            case_pairs pairs;
            size_t next = 0;  // where the lowered form of the next character starts
            for (size_t at = 1; at < characters.size(); at += 2) {
                const size_t end = std::min(lowered.find(U'\0', next + 1), lowered.size());
                if (end - next == 2 && lowered[next + 1] != characters[at]) pairs.emplace_back(characters[at], lowered[next + 1]);
                next = end;
            }
            pairs.emplace_back(U'\u0130', U'i');
            std::ranges::sort(pairs);
            return pairs;
        })
        .get_stored();
}

char32_t lower_case_of(char32_t c) {
    const case_pairs& pairs = lower_case_pairs();
    const auto found = std::ranges::lower_bound(pairs, c, {}, &std::pair<char32_t, char32_t>::first);
    return found != pairs.end() && found->first == c ? found->second : c;
}

// One character of vrt::str's UTF-8 (a lone surrogate in its three-byte form): its code
// point and length; a stray byte stands for itself.
std::pair<char32_t, size_t> decoded(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char first = byte(0);
    const size_t length = first < 0xC0 ? 1 : first < 0xE0 ? 2 : first < 0xF0 ? 3 : 4;
    if (length == 1 || at + length > text.size()) return {first, 1};
    char32_t c = first & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) c = (c << 6) | (byte(i) & 0x3F);
    return {c, length};
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string widely_folded(std::string_view text) {
    std::string folded;
    folded.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const unsigned char first = static_cast<unsigned char>(text[at]);
        if (first < 0x80) {
            folded += static_cast<char>(first >= 'A' && first <= 'Z' ? first - 'A' + 'a' : first);
            ++at;
            continue;
        }
        const auto [c, length] = decoded(text, at);
        const char32_t lowered = lower_case_of(c);
        if (lowered == c) folded.append(text.substr(at, length));
        else append_utf8(folded, lowered);
        at += length;
    }
    return folded;
}

namespace guard {

std::string ascii_folded(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

name_rules rules_for(py::handle dialect_name, const agent_filter& filter) {
    const std::string dialect = ascii_folded(vrt::str(dialect_name));
    if (dialect == "sqlite") return {true, true};
    if (dialect == "mysql" && filter.engine == "mariadb") return {false, true};
    return {};
}

bool names_agent_column(py::handle name, const agent_filter& filter) {
    const std::string key = widely_folded(vrt::str(name));
    return key == filter.column_key || std::ranges::find(filter.other_column_keys, key) != filter.other_column_keys.end();
}

bool is_agent_column(py::handle node, const agent_filter& filter) {
    return (kind_of(node) & k_column) && names_agent_column(name_of(node), filter);
}

bool is_agent_literal(py::handle node, const agent_filter& filter) {
    return (kind_of(node) & k_literal) && truthy(arg(node, is_string_name)) &&
           this_of(node).equal(filter.agent);
}

py::object equals_agent(py::handle column, const agent_filter& filter) {
    return equality(column, string_literal(filter.agent));
}

}  // namespace guard
}  // namespace tabrix
