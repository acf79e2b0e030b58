#include "text_evidence.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>

namespace feedwell {
namespace {

enum class script : unsigned char { none, latin, cyrillic, greek, hebrew, arabic, han, halfwidth_kana };

// A language's letters beyond ASCII, in lower case (a range, for the abjads).
struct language {
    std::u32string_view letters;
    script writing;
    char32_t first = 0, last = 0;
};
constexpr language languages[] = {
    {U"ąćęłńóśźż", script::latin},          // Polish
    {U"áčďéěíňóřšťúůýž", script::latin},    // Czech
    {U"áäčďéíĺľňóôŕšťúýž", script::latin},  // Slovak
    {U"áéíóöőúüű", script::latin},          // Hungarian
    {U"çğıöşüâîû", script::latin},          // Turkish
    {U"ăâîșțşţ", script::latin},            // Romanian
    {U"čćđšž", script::latin},              // Croatian, Bosnian, Serbian and Slovene in Latin letters
    {U"äöüß", script::latin},               // German
    {U"àâæçéèêëîïôœùûüÿ", script::latin},   // French
    {U"áéíñóúü", script::latin},            // Spanish
    {U"áâãàçéêíóôõú", script::latin},       // Portuguese
    {U"àèéìíîòóùú", script::latin},         // Italian
    {U"àçèéíïòóúü", script::latin},         // Catalan
    {U"áéèëïóöüê", script::latin},          // Dutch
    {U"æøåéó", script::latin},              // Danish and Norwegian
    {U"åäöé", script::latin},               // Swedish
    {U"åäöšž", script::latin},              // Finnish
    {U"áéíóúýþæöð", script::latin},         // Icelandic
    {U"äöõüšž", script::latin},             // Estonian
    {U"āčēģīķļņšūž", script::latin},        // Latvian
    {U"ąčęėįšųūž", script::latin},          // Lithuanian
    {U"çë", script::latin},                 // Albanian
    {U"абвгдеёжзийклмнопрстуфхцчшщъыьэюя", script::cyrillic},  // Russian
    {U"абвгґдеєжзиіїйклмнопрстуфхцчшщьюя", script::cyrillic},  // Ukrainian
    {U"абвгдеёжзійклмнопрстуўфхцчшыьэюя", script::cyrillic},   // Belarusian
    {U"абвгдђежзијклљмнњопрстћуфхцчџш", script::cyrillic},     // Serbian and Macedonian
    {U"абвгдежзийклмнопрстуфхцчшщъьюя", script::cyrillic},     // Bulgarian
    {U"αβγδεζηθικλμνξοπρστυφχψωάέήίόύώϊϋΐΰς", script::greek},
    {U"", script::hebrew, 0x05D0, 0x05EA},
    {U"پچژگکیٹڈڑںھے", script::arabic, 0x0621, 0x064A},  // Arabic, Persian and Urdu
};
constexpr std::size_t language_count = std::size(languages);
using language_set = std::uint64_t;
static_assert(language_count < 64);

// The Chinese, Japanese and Korean scripts: one "language" whose texts mix them.
constexpr std::size_t han_language = language_count;
constexpr language_set every_language = (language_set{1} << (language_count + 1)) - 1;
constexpr std::pair<char32_t, char32_t> han_ranges[] = {
    {0x1100, 0x11FF}, {0x3040, 0x30FF}, {0x3130, 0x318F}, {0x31F0, 0x31FF}, {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF}, {0xAC00, 0xD7AF}, {0xF900, 0xFAFF}, {0x20000, 0x3FFFF},
};
// Half-width katakana: Japanese, but never inside a word of full-width characters.
constexpr char32_t halfwidth_kana_first = 0xFF61, halfwidth_kana_last = 0xFF9F;

// Characters any text may hold: symbols, punctuation, marks, emoji.
constexpr std::pair<char32_t, char32_t> neutral_ranges[] = {
    {0x0080, 0x00BF}, {0x00D7, 0x00D7}, {0x00F7, 0x00F7}, {0x0300, 0x036F}, {0x0591, 0x05CF},
    {0x05F3, 0x05F4}, {0x0600, 0x0620}, {0x064B, 0x066F}, {0x06D4, 0x06D4}, {0x06F0, 0x06F9},
    {0x2000, 0x2BFF}, {0x3000, 0x303F}, {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFF00, 0xFF60},
    {0xFFE0, 0xFFEF}, {0x1F000, 0x1FAFF},
};
// East Asian punctuation and unit signs, which double-byte pages make of a Latin letter
// and the one after it ("Zürich" in a DOS page read as Japanese: "Z〉ich").
bool cjk_sign(char32_t c) {
    return (c >= 0x3000 && c <= 0x303F) || (c >= 0x3200 && c <= 0x33FF) || (c >= 0xFE30 && c <= 0xFE6F);
}
// Of those, the ones no word holds inside it: the Latin-1 symbols (what a Western code
// page makes of a Central European letter: ł as ³, ą as ¹, ż as ¿), dashes, quotes and
// other punctuation (HP Roman-8 reads ö as an em dash) and box drawing (what KOI8 makes
// of the letters it lacks). Apostrophes, hyphens, joiners and the Catalan middle dot
// stand inside words.
bool out_of_place_in_a_word(char32_t c) {
    if (c == 0xB7 || c == 0x2010 || c == 0x2011 || c == 0x2018 || c == 0x2019 || (c >= 0x200B && c <= 0x200D) ||
        c == 0x2060)
        return false;
    return (c >= 0xA0 && c <= 0xBF) || c == 0xD7 || c == 0xF7 || (c >= 0x2012 && c <= 0x206F) ||
           (c >= 0x2500 && c <= 0x259F) || cjk_sign(c);
}
bool is_combining_mark(char32_t c) { return c >= 0x0300 && c <= 0x036F; }

bool is_word_letter(script writing);

// A character no text writes right before a figure: a letter beyond ASCII (a Western
// code page's pound sign read as Ł, Ż or ú: "Ł250"), a half-width kana, or a digit of
// another script in an ASCII number. ASCII letters do (A4, Q3) and so do ideographs (第1章).
bool glued_to_a_figure(char32_t c, script writing) {
    return c >= 0x80 && (is_word_letter(writing) || writing == script::halfwidth_kana ||
                         (c >= 0x0660 && c <= 0x0669) || (c >= 0x06F0 && c <= 0x06F9));
}

template <std::size_t N>
bool in_ranges(char32_t c, const std::pair<char32_t, char32_t> (&ranges)[N]) {
    return std::any_of(std::begin(ranges), std::end(ranges),
                       [c](const auto& range) { return c >= range.first && c <= range.second; });
}

struct letter {
    script writing = script::none;
    language_set written_in = 0;
};

// Every letter of the languages above, with the languages that write it.
const std::unordered_map<char32_t, letter>& letters_of_languages() {
    static const std::unordered_map<char32_t, letter> table = [] {
        std::unordered_map<char32_t, letter> letters;
        auto add = [&](char32_t c, std::size_t index) {
            letter& entry = letters[c];
            entry.writing = languages[index].writing;
            entry.written_in |= language_set{1} << index;
        };
        for (std::size_t index = 0; index < language_count; ++index) {
            for (const char32_t c : languages[index].letters) add(c, index);
            if (languages[index].first)
                for (char32_t c = languages[index].first; c <= languages[index].last; ++c) add(c, index);
        }
        return letters;
    }();
    return table;
}

// A character as the count sees it: a letter (its script and languages), a neutral
// character, or one that no language explains (`unknown`).
struct reading_of_char {
    letter as_letter;
    bool unknown = false;
};

reading_of_char read_char(char32_t c) {
    if (c < 0x80) {
        const bool ascii_letter = (c | 0x20) >= U'a' && (c | 0x20) <= U'z';
        return {ascii_letter ? letter{script::latin, every_language} : letter{}};
    }
    if (c >= halfwidth_kana_first && c <= halfwidth_kana_last)
        return {letter{script::halfwidth_kana, language_set{1} << han_language}};
    if (in_ranges(c, han_ranges)) return {letter{script::han, language_set{1} << han_language}};
    const auto& letters = letters_of_languages();
    if (const auto found = letters.find(c); found != letters.end()) return {found->second};
    return {letter{}, !in_ranges(c, neutral_ranges)};
}

bool is_word_letter(script writing) {
    return writing != script::none && writing != script::han && writing != script::halfwidth_kana;
}

// Control characters that no text file holds, counted by runs: a padding of NULs or a
// colour code is one; tabs, line ends, form feeds, vertical tabs and ESC are text.
bool is_stray_control(char32_t c) {
    return (c < 0x20 && c != U'\t' && c != U'\n' && c != U'\r' && c != U'\f' && c != U'\v' && c != 0x1B) ||
           (c >= 0x7F && c <= 0x9F);
}

}  // namespace

bool nuls_look_wide(std::string_view bytes) {
    std::array<std::size_t, 4> at_place{};  // NULs by place within four-byte units
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] == '\0') ++at_place[i % 4];
    std::size_t nuls = 0;
    for (const std::size_t count : at_place) nuls += count;
    // Wide text has a NUL beside every few letters (a space in Cyrillic UTF-16 at least)
    // and none at some place: UTF-16 at every other byte, UTF-32 in the high bytes.
    const std::size_t fewest = *std::min_element(at_place.begin(), at_place.end());
    return nuls >= 2 && nuls * 64 >= bytes.size() && fewest * 16 <= nuls;
}

std::string without_terminal_codes(std::string_view bytes) {
    std::string kept;
    kept.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            std::size_t end = i + 2;
            while (end < bytes.size() && ((bytes[end] >= '0' && bytes[end] <= '9') || bytes[end] == ';')) ++end;
            const char final = end < bytes.size() ? bytes[end] : '\0';
            if ((final | 0x20) >= 'a' && (final | 0x20) <= 'z') {
                i = end;
                continue;
            }
        }
        if (bytes.substr(i, 3) == "\x1b(B") {
            i += 2;
            continue;
        }
        kept.push_back(bytes[i]);
    }
    return kept;
}

bool controls_are_few(py::handle text) {
    const std::size_t length = py::len(text);
    const std::u32string chars = vrt::last_chars(text, length);
    std::size_t runs = 0;
    bool in_run = false;
    for (const char32_t c : chars) {
        const bool control = is_stray_control(c);
        if (control && !in_run) ++runs;
        in_run = control;
    }
    // One in twenty characters, and one in any short text.
    return runs * 20 <= length + 20;
}

namespace {

// What a reading's characters show: marks of a wrong code page inside words (two
// scripts in one word, a symbol between letters, an accent on no letter), characters
// no language here explains, and the fewest letters any one language lacks.
struct letter_count {
    std::size_t misplaced = 0, unknown = 0, unwritten = 0;
};

letter_count count_letters(py::handle text) {
    const py::object lowered = vrt::call_method(text, lower);
    const std::u32string chars = vrt::last_chars(lowered, py::len(lowered));
    std::array<std::size_t, language_count + 1> unwritten{};  // letters each language lacks
    letter_count count;
    script before = script::none;  // the script of the letter just before, if any
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (is_combining_mark(c)) {  // part of the letter before it; none stands without one
            if (before == script::none) ++count.misplaced;
            continue;
        }
        const reading_of_char read = read_char(c);
        const script writing = read.as_letter.writing;
        if (read.unknown) ++count.unknown;
        if (glued_to_a_figure(c, read.as_letter.writing) && i + 1 < chars.size() && chars[i + 1] >= U'0' &&
            chars[i + 1] <= U'9')
            ++count.misplaced;
        if (writing != script::none) {
            if (read.as_letter.written_in != every_language)
                for (std::size_t index = 0; index <= language_count; ++index)
                    if (!(read.as_letter.written_in >> index & 1)) ++unwritten[index];
            if (before != script::none && before != writing) ++count.misplaced;
        } else if (out_of_place_in_a_word(c) && is_word_letter(before) && i + 1 < chars.size() &&
                   is_word_letter(read_char(chars[i + 1]).as_letter.writing)) {
            ++count.misplaced;
        } else if ((c == 0x201A || c == 0x201E) && is_word_letter(before)) {
            ++count.misplaced;  // a low quote opens a quotation, never ends a word (DOS é read as "Caf‚")
        }
        before = writing;
    }
    count.unwritten = *std::min_element(unwritten.begin(), unwritten.end());
    return count;
}

}  // namespace

std::size_t letters_out_of_place(py::handle text) {
    const letter_count count = count_letters(text);
    return count.misplaced + count.unknown + count.unwritten;
}

bool has_marks_of_a_wrong_reading(py::handle text) { return count_letters(text).misplaced > 0; }

bool letters_are_western(py::handle text) {
    const py::object lowered = vrt::call_method(text, lower);
    const std::u32string chars = vrt::last_chars(lowered, py::len(lowered));
    auto is_letter = [&](std::size_t i) { return i < chars.size() && read_char(chars[i]).as_letter.writing != script::none; };
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (c < 0x80) continue;
        if (is_letter(i)) {
            // Latin-1's letters, but for the Icelandic ð, þ and ý that Turkish ğ, ş and ı
            // become in windows-1252; its Š, Ž and Œ are what it makes of Mac letters.
            if (c < 0xDF || c > 0xFF || c == U'ð' || c == U'þ' || c == U'ý') return false;
        } else if ((i > 0 && is_letter(i - 1)) || is_letter(i + 1)) {
            return false;  // a sign against a letter: what it makes of DOS letters ("Zo‰", "™konomie")
        }
    }
    return true;
}

std::size_t characters_apart(py::handle text, py::handle other) {
    const std::u32string a = vrt::last_chars(text, py::len(text)), b = vrt::last_chars(other, py::len(other));
    if (a.size() != b.size()) return std::max(a.size(), b.size());
    std::size_t apart = 0;
    for (std::size_t i = 0; i < a.size(); ++i) apart += a[i] != b[i];
    return apart;
}

}  // namespace feedwell
