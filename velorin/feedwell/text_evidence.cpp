#include "text_evidence.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace feedwell {
namespace {

const vrt::name dotted_capital_i{"\u0130"}, small_i{"i"};

enum class script : unsigned char { none, latin, cyrillic, greek, hebrew, arabic, thai, han, halfwidth_kana };
constexpr std::size_t script_count = 9;

// Stands for "any of its letters" where a language's one-letter words are listed.
constexpr std::u32string_view any_letter = U"*";

// A language's letters beyond ASCII, in lower case (and a range: the abjads, Thai, the
// Vietnamese letters with two marks), and which of them stand alone as a word (French à,
// Swedish å; Latin letters only). A letter alone that its language never writes alone
// is what another page makes of a word: French "à" read as Slovak "ŕ", Italian "è" as
// Czech "č".
struct language {
    std::u32string_view letters;
    script writing;
    std::u32string_view alone = any_letter;
    char32_t first = 0, last = 0;
};
constexpr language languages[] = {
    {U"ąćęłńóśźż", script::latin, U""},          // Polish
    {U"áčďéěíňóřšťúůýž", script::latin, U""},    // Czech
    {U"áäčďéíĺľňóôŕšťúýž", script::latin, U""},  // Slovak
    {U"áéíóöőúüű", script::latin, U"ő"},         // Hungarian
    {U"çğıöşüâîû", script::latin, U""},          // Turkish
    {U"ăâîșțşţ", script::latin, U""},            // Romanian
    {U"čćđšž", script::latin, U""},              // Croatian, Bosnian, Serbian and Slovene in Latin letters
    {U"äöüß", script::latin, U""},               // German
    {U"àâæçéèêëîïôœùûüÿ", script::latin, U"à"},  // French
    {U"áéíñóúü", script::latin, U"ó"},           // Spanish
    {U"áâãàçéêíóôõú", script::latin, U"àé"},     // Portuguese
    {U"àèéìíîòóùú", script::latin, U"è"},        // Italian
    {U"àçèéíïòóúü", script::latin, U""},         // Catalan
    {U"áéèëïóöüê", script::latin, U"à"},         // Dutch ("2 à 3 dagen")
    {U"æøåéó", script::latin, U"åø"},            // Danish and Norwegian
    {U"åäöé", script::latin, U"åö"},             // Swedish
    {U"åäöšž", script::latin, U""},              // Finnish
    {U"áéíóúýþæöð", script::latin, U"áíó"},      // Icelandic
    {U"äöõüšž", script::latin, U""},             // Estonian
    {U"āčēģīķļņšūž", script::latin, U""},        // Latvian
    {U"ąčęėįšųūž", script::latin, U"į"},         // Lithuanian
    {U"çë", script::latin, U""},                 // Albanian
    {U"àáâãèéêìíòóôõùúýăđĩũơư", script::latin, any_letter, 0x1EA0, 0x1EF9},  // Vietnamese
    {U"абвгдеёжзийклмнопрстуфхцчшщъыьэюя", script::cyrillic},  // Russian
    {U"абвгґдеєжзиіїйклмнопрстуфхцчшщьюя", script::cyrillic},  // Ukrainian
    {U"абвгдеёжзійклмнопрстуўфхцчшыьэюя", script::cyrillic},   // Belarusian
    {U"абвгдђежзијклљмнњопрстћуфхцчџш", script::cyrillic},     // Serbian and Macedonian
    {U"абвгдежзийклмнопрстуфхцчшщъьюя", script::cyrillic},     // Bulgarian
    {U"абвгдѓежзѕијклљмнњопрстќуфхцчџш", script::cyrillic},    // Macedonian
    {U"αβγδεζηθικλμνξοπρστυφχψωάέήίόύώϊϋΐΰς", script::greek},
    {U"", script::hebrew, any_letter, 0x05D0, 0x05EA},
    {U"پچژگکیٹڈڑںھے", script::arabic, any_letter, 0x0621, 0x064A},  // Arabic, Persian and Urdu
    {U"", script::thai, any_letter, 0x0E01, 0x0E4E},
};
constexpr std::size_t language_count = std::size(languages);
// Vietnamese, whose letters are those of other languages but for a few of its own: a text
// is Vietnamese only with one of those (ă, đ, ơ, ư, ĩ, ũ, a letter with two marks, a tone
// mark as cp1258 writes it), not for a lone "ý".
constexpr std::size_t albanian = [] {
    std::size_t index = 0;
    while (languages[index].letters != U"çë") ++index;
    return index;
}();
constexpr std::size_t vietnamese = [] {
    std::size_t index = 0;
    while (languages[index].first != 0x1EA0) ++index;
    return index;
}();
bool is_vietnamese_signature(char32_t c) {
    return c == U'ă' || c == U'đ' || c == U'ơ' || c == U'ư' || c == U'ĩ' || c == U'ũ' || (c >= 0x1EA0 && c <= 0x1EF9) ||
           c == 0x0309 || c == 0x0323;
}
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

// Characters any text may hold: symbols, punctuation, marks, emoji. Not the C1 controls
// (0x80-0x9F: what ISO pages make of Windows quotes, dashes and the euro sign), the
// generic currency sign ¤ (ISO-8859-15's euro sign read as Latin-1) or the accents that
// stand on no letter (¨ ¯ ¸ ˆ ˜: what Mac and DOS pages make of accented letters), which
// no text writes.
constexpr std::pair<char32_t, char32_t> neutral_ranges[] = {
    {0x00A0, 0x00A3}, {0x00A5, 0x00A7}, {0x00A9, 0x00AE}, {0x00B0, 0x00B7}, {0x00B9, 0x00BF}, {0x00D7, 0x00D7}, {0x00F7, 0x00F7}, {0x0300, 0x036F}, {0x0591, 0x05CF},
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
// of the letters it lacks), superscripts (cp437's "Stadtbⁿcherei" for "Stadtbücherei").
// Apostrophes, hyphens, joiners and the Catalan middle dot stand inside words.
bool out_of_place_in_a_word(char32_t c) {
    if (c == 0xB7 || c == 0x2010 || c == 0x2011 || c == 0x2018 || c == 0x2019 || (c >= 0x200B && c <= 0x200D) ||
        c == 0x2060)
        return false;
    return (c >= 0xA1 && c <= 0xBF) || c == 0xD7 || c == 0xF7 || (c >= 0x2012 && c <= 0x209F) ||
           (c >= 0x20A0 && c <= 0x20CF) || (c >= 0x2100 && c <= 0x2BFF) || cjk_sign(c);
}
bool is_combining_mark(char32_t c) { return c >= 0x0300 && c <= 0x036F; }
// A Latin vowel (small), with or without marks of its own: what a combining mark sits on.
bool is_latin_vowel(char32_t c) {
    constexpr std::u32string_view vowels = U"aeiouyàáâãäåæèéêëìíîïòóôõöøùúûüýÿăąēėęěīįıōőœūůűųơưĩũ";
    return vowels.find(c) != std::u32string_view::npos || (c >= 0x1EA0 && c <= 0x1EF9);
}
// Signs that touch no Latin letter on either side: East Asian brackets and full-width
// forms ("Reykjav︻", "armazＮ"), and box drawing and shades outside a table's runs of
// them ("Zo┴", "Zo▒"): what double-byte and DOS pages make of a letter at a word's end.
bool stands_off_latin_letters(char32_t c) { return cjk_sign(c) || (c >= 0xFF01 && c <= 0xFF60) || (c >= 0x2500 && c <= 0x259F); }
bool is_box_drawing(char32_t c) { return c >= 0x2500 && c <= 0x259F; }
// The script whose letters a vowel point or other mark of Hebrew or Arabic stands on (none
// for other characters; Hebrew's maqaf and verse marks are punctuation).
script abjad_mark_of(char32_t c) {
    if (c >= 0x0591 && c <= 0x05C7 && c != 0x05BE && c != 0x05C0 && c != 0x05C3 && c != 0x05C6) return script::hebrew;
    if ((c >= 0x064B && c <= 0x065F) || c == 0x0670) return script::arabic;
    return script::none;
}
// Signs that stand inside no word, two or more together: what a page makes of a letter and
// the one after it ("Aten‡„o" for cp860's "Atenção", "H└└matka" for cp850's "Häämatka").
// Not a dash or an ellipsis before a quote ("said—“no”").
bool sign_in_no_word(char32_t c) { return out_of_place_in_a_word(c) || stands_off_latin_letters(c); }
bool dash_or_ellipsis(char32_t c) { return (c >= 0x2012 && c <= 0x2015) || c == 0x2026; }
// Letters of the languages the table above does not weigh that legacy pages write:
// Latin ones (Maltese ħ, Welsh ŵ), Cyrillic ones (Kazakh қ, Tajik ӣ), Arabic ones.
bool is_letter_of_another_language(char32_t c) {
    return (c >= 0x0100 && c <= 0x024F) || (c >= 0x1E00 && c <= 0x1EFF) || (c >= 0x0400 && c <= 0x052F) ||
           (c >= 0x0621 && c <= 0x06FF && !(c >= 0x064B && c <= 0x066F));
}
bool is_hangul(char32_t c) { return (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F); }
bool is_ideograph(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) || c >= 0x20000;
}
// A Korean syllable alone between two ideographs, or an ideograph alone between two
// syllables: what UTF-16 or a double-byte page makes of Latin letters ("卭롲牥扲롤" for
// "Smørrebrød"). Korean writes a word's hanja together, its syllables together.
bool lone_between(const std::u32string& chars, std::size_t i) {
    if (i == 0 || i + 1 >= chars.size()) return false;
    const char32_t c = chars[i], left = chars[i - 1], right = chars[i + 1];
    return (is_hangul(c) && is_ideograph(left) && is_ideograph(right)) ||
           (is_ideograph(c) && is_hangul(left) && is_hangul(right));
}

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
    language_set written_in = 0, alone_in = 0;  // the languages that write it, and write it as a word
};

// Every letter of the languages above, with the languages that write it.
const std::unordered_map<char32_t, letter>& letters_of_languages() {
    static const std::unordered_map<char32_t, letter> table = [] {
        std::unordered_map<char32_t, letter> letters;
        auto add = [&](char32_t c, std::size_t index) {
            letter& entry = letters[c];
            const language& lang = languages[index];
            entry.writing = lang.writing;
            entry.written_in |= language_set{1} << index;
            if (lang.alone == any_letter || lang.alone.find(c) != std::u32string_view::npos)
                entry.alone_in |= language_set{1} << index;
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
        return {ascii_letter ? letter{script::latin, every_language, every_language} : letter{}};
    }
    constexpr language_set han_only = language_set{1} << han_language;
    if (c >= halfwidth_kana_first && c <= halfwidth_kana_last) return {letter{script::halfwidth_kana, han_only, han_only}};
    if (in_ranges(c, han_ranges)) return {letter{script::han, han_only, han_only}};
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
    const char* const begin = bytes.data();
    const char* const end = begin + bytes.size();
    for (const char* nul = begin; (nul = static_cast<const char*>(std::memchr(nul, 0, end - nul))); ++nul)
        ++at_place[(nul - begin) % 4];
    std::size_t nuls = 0;
    for (const std::size_t count : at_place) nuls += count;
    // Wide text has a NUL beside every few letters (a space in Cyrillic UTF-16 at least)
    // and none at some place: UTF-16 at every other byte, UTF-32 in the high bytes.
    const std::size_t fewest = *std::min_element(at_place.begin(), at_place.end());
    return nuls >= 2 && nuls * 64 >= bytes.size() && fewest * 16 <= nuls;
}

bool controls_fill_a_byte_in_four(std::string_view bytes) {
    const auto controls = std::count_if(bytes.begin(), bytes.end(),
                                        [](char c) { return static_cast<unsigned char>(c) < 0x20 && is_stray_control(c); });
    return !bytes.empty() && static_cast<std::size_t>(controls) * 4 >= bytes.size();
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

namespace {

// Whether `runs` runs of stray controls are few in a text of `length` characters: one in
// twenty characters, and one in any short text.
bool few_runs(std::size_t runs, std::size_t length) { return runs * 20 <= length + 20; }

}  // namespace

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
    return few_runs(runs, length);
}

bool utf8_controls_are_few(std::string_view bytes) {
    std::size_t runs = 0, length = 0;
    bool in_run = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if ((byte & 0xC0) == 0x80) continue;  // inside a character
        ++length;
        const bool c1 = byte == 0xC2 && i + 1 < bytes.size() && static_cast<unsigned char>(bytes[i + 1]) < 0xA0;
        const bool control = c1 || (byte < 0x80 && is_stray_control(byte));
        if (control && !in_run) ++runs;
        in_run = control;
    }
    return few_runs(runs, length);
}

bool utf8_marks_on_no_letter(std::string_view bytes) {
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]), next = static_cast<unsigned char>(bytes[i + 1]);
        const bool mark = (byte == 0xCC && next >= 0x80 && next <= 0xBF) || (byte == 0xCD && next >= 0x80 && next <= 0xAF);
        if (!mark) continue;
        const auto last = i > 0 ? static_cast<unsigned char>(bytes[i - 1]) : ' ';
        if (last < 0x80 && !((last | 0x20) >= 'a' && (last | 0x20) <= 'z') && !(last >= '0' && last <= '9')) return true;
    }
    return false;
}

namespace {

// What a reading's characters show: marks of a wrong code page inside words (two
// scripts in one word, a symbol against a letter it never touches, an accent on no
// letter, a capital between small letters), characters no language here explains, and
// the fewest letters any one language lacks.
struct letter_count {
    std::size_t misplaced = 0, unknown = 0, unwritten = 0;
    std::size_t unknown_signs = 0;  // of the unknown, those no language's letters (C1 controls, ¤, Yi...)
    std::size_t beyond_ascii = 0;  // letters beyond ASCII
    std::array<std::size_t, script_count> beyond_ascii_by_script{};
    std::size_t words_beyond_ascii = 0;                    // words with such letters
    std::size_t words = 0;                                 // distinct words, up to words_of_a_sentence
    std::size_t common_words_beyond_ascii = 0;             // of them, those that are no names
    std::size_t small_words_beyond_ascii = 0;              // of them, those that begin with a small letter
    bool ideographs = false;                               // Chinese, Japanese or Korean characters
};

// Which sides of a letter a Latin-1 sign may touch: inverted marks and the micro sign
// open a word (¡Hola, ¿Qué, µm), marks of trade and powers close one (ACME®, m²), the
// degree sign, ordinals and the middle dot stand on either side (21°C, nº, l·l). The
// others (¤, ¦, ¨, ´, ¸, ¼, ±...) touch no letter: what a Western page makes of another
// page's letters (Spoločnosť read as "Spoločnos»", Žiline as "®iline", Œuvre as "¼uvre").
struct sign_sides {
    bool before_letter, after_letter;
};
sign_sides sides_of_sign(char32_t c) {
    switch (c) {
        case 0xA1: case 0xB5: case 0xBF: return {true, false};
        case 0xA9: case 0xAE: case 0xB2: case 0xB3: case 0xB9: return {false, true};
        case 0xAA: case 0xB0: case 0xB7: case 0xBA: return {true, true};
        default: return {false, false};
    }
}
bool is_latin1_sign(char32_t c) { return (c >= 0xA1 && c <= 0xBF && c != 0xAB && c != 0xBB) || c == 0xD7 || c == 0xF7; }
bool is_guillemet(char32_t c) { return c == 0xAB || c == 0xBB; }

// Characters that join the parts of a word without being letters: apostrophes, hyphens,
// the soft hyphen.
bool joins_a_word(char32_t c) { return c == U'\'' || c == U'-' || c == 0x2019 || c == 0x2010 || c == 0x2011 || c == 0xAD; }

letter_count count_letters(py::handle text) {
    // İ is the one capital whose small form is two characters ("i" and a dot above)
    const py::object lowered = vrt::call_method(vrt::replace_all(text, dotted_capital_i, small_i), lower);
    const std::u32string chars = vrt::last_chars(lowered, py::len(lowered));
    // The text as written, to tell capitals; a text whose lower case is longer (İ) is not weighed so.
    const std::u32string written = vrt::last_chars(text, py::len(text));
    const bool cases_known = written.size() == chars.size();
    std::array<std::size_t, language_count + 1> unwritten{};  // letters each language lacks
    letter_count count;
    auto script_at = [&](std::size_t i) { return i < chars.size() ? read_char(chars[i]).as_letter.writing : script::none; };
    auto joined_at = [&](std::size_t i) {
        return i < chars.size() && (is_word_letter(script_at(i)) || is_combining_mark(chars[i]) || joins_a_word(chars[i]));
    };
    std::size_t open_quotes = 0;  // guillemets opening a quotation, not yet closed
    std::size_t open_low_quotes = 0;  // German low quotes („Wort“, ‚Wort‘) not yet closed
    bool vietnamese_seen = false;
    std::size_t small_between_capitals = 0;  // "ЕТАИРЕщА": KOI8's reading of another Cyrillic or Greek page
    std::size_t capitals_after_small = 0;    // "ЗШ ШиЪуйр": cp866's reading of Greek, Mac's "лЯто" in cp1251
    script word_before = script::none;  // the script of the last word before this one...
    bool word_before_small = false;     // ...and whether it ended in a small letter
    // Words by the script of their first letter: how many, and how many of more than one letter.
    std::array<std::size_t, script_count> words{}, long_words{};
    std::size_t word_length = 0;
    script word_script = script::none;
    bool word_beyond_ascii = false;  // the word so far has a letter beyond ASCII
    bool word_is_common = false;     // it is no name: it begins small, or begins a sentence
    bool word_is_small = false;      // it begins with a small letter
    bool sentence_starts = true;     // no word yet since the text began or a sentence ended
    std::size_t word_start = 0;
    std::array<std::size_t, script_count> word_beyond_ascii_by_script{};
    // The words with letters beyond ASCII met so far: a word written again (a Markdown
    // heading repeating its line, an HTML title its page's first words) tells no more.
    std::unordered_set<std::u32string> words_seen;
    std::vector<std::u32string> first_words;  // the first distinct words, up to words_of_a_sentence
    bool in_tag = false, word_in_tag = false;  // an HTML page's tags are no words of its language
    auto end_word = [&](std::size_t end) {
        if (word_length == 0) return;
        if (first_words.size() < words_of_a_sentence && !word_in_tag) {
            std::u32string word = chars.substr(word_start, end - word_start);
            if (std::find(first_words.begin(), first_words.end(), word) == first_words.end())
                first_words.push_back(std::move(word));
        }
        if (word_beyond_ascii && !words_seen.insert(chars.substr(word_start, end - word_start)).second) {
            for (std::size_t writing = 0; writing < script_count; ++writing) {
                count.beyond_ascii -= word_beyond_ascii_by_script[writing];
                count.beyond_ascii_by_script[writing] -= word_beyond_ascii_by_script[writing];
            }
        } else {
            if (word_beyond_ascii) ++count.words_beyond_ascii;
            if (word_beyond_ascii && word_is_common) ++count.common_words_beyond_ascii;
            if (word_beyond_ascii && word_is_small) ++count.small_words_beyond_ascii;
        }
        ++words[static_cast<std::size_t>(word_script)];
        if (word_length > 1) ++long_words[static_cast<std::size_t>(word_script)];
        word_length = 0;
    };
    script before = script::none;  // the script of the letter just before, if any
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        in_tag = (in_tag || c == U'<') && c != U'>';
        if (is_vietnamese_signature(c)) vietnamese_seen = true;
        if (is_combining_mark(c)) {  // part of the letter before it; none stands without one
            // and a Latin one marks a vowel (cp1258's tone marks): "v́" is windows-1252's "vì"
            if (before == script::none || (before == script::latin && i > 0 && !is_latin_vowel(chars[i - 1])))
                ++count.misplaced;
            continue;
        }
        if (c == 0xAD) continue;  // a soft hyphen: inside a word
        if (const script marked = abjad_mark_of(c); marked != script::none) {
            // a vowel point of Hebrew or Arabic on a letter of its script: ISO-8859-6 reads
            // windows-1252's "ë" as a fathatan ("ideeًn")
            if (before != marked) ++count.misplaced;
            continue;
        }
        // a no-break space between small Latin letters, a word of two or more before it: a
        // Windows page's reading of DOS's "á" ("tr\u00A0fico"); one-letter words keep theirs
        // (Czech "v\u00A0Brně")
        if (c == 0xA0 && cases_known && i >= 2 && i + 1 < chars.size()) {
            const auto small_latin = [&](std::size_t at) {
                return script_at(at) == script::latin && written[at] == chars[at];
            };
            if (small_latin(i - 1) && script_at(i - 2) == script::latin && small_latin(i + 1)) ++count.misplaced;
        }
        const reading_of_char read = read_char(c);
        const script writing = read.as_letter.writing;
        const script next = script_at(i + 1);
        if (lone_between(chars, i)) ++count.misplaced;
        if (read.unknown) {
            ++count.unknown;
            if (!is_letter_of_another_language(c)) ++count.unknown_signs;
        }
        if (writing == script::han || writing == script::halfwidth_kana) count.ideographs = true;
        if (c >= 0x80 && writing != script::none) {
            if (word_length == 0) word_beyond_ascii_by_script.fill(0);
            ++count.beyond_ascii;
            ++count.beyond_ascii_by_script[static_cast<std::size_t>(writing)];
            ++word_beyond_ascii_by_script[static_cast<std::size_t>(writing)];
        }
        if (glued_to_a_figure(c, read.as_letter.writing) && i + 1 < chars.size() && chars[i + 1] >= U'0' &&
            chars[i + 1] <= U'9')
            ++count.misplaced;
        if (writing == script::none && sign_in_no_word(c) && is_word_letter(before) && !is_word_letter(next)) {
            std::size_t end = i;
            bool dash = false;
            for (; end < chars.size() && sign_in_no_word(chars[end]); ++end) dash = dash || dash_or_ellipsis(chars[end]);
            if (!dash && is_word_letter(script_at(end))) ++count.misplaced;
        }
        if (writing != script::none) {
            language_set languages_of_it = read.as_letter.written_in;
            // a Latin letter beyond ASCII standing alone as a word
            if (writing == script::latin && c >= 0x80 && !joined_at(i + 1) && (i == 0 || !joined_at(i - 1)))
                languages_of_it &= read.as_letter.alone_in;
            // a diaeresis parts a vowel from the vowel before it (naïve, Noël): after a
            // consonant only Albanian writes ë ("Apmàcïbas" is windows-1252's ISO-8859-4 "Apmācības")
            if ((c == U'ë' || c == U'ï') && before == script::latin && !is_latin_vowel(chars[i - 1]))
                languages_of_it &= c == U'ë' ? language_set{1} << albanian : language_set{0};
            if (languages_of_it != every_language)
                for (std::size_t index = 0; index <= language_count; ++index)
                    if (!(languages_of_it >> index & 1)) ++unwritten[index];
            if (before != script::none && before != writing) ++count.misplaced;
            // a capital beyond ASCII after a small Latin letter ("cafÈ", "JŸrgen") or between a
            // letter and a small one ("DÈj‡ vu"), or standing alone after a small word ("Merci Á tous")
            const bool capital = cases_known && writing == script::latin && written[i] >= 0x80 && written[i] != c;
            const bool small_before = i > 0 && before == script::latin && written[i - 1] == chars[i - 1] &&
                                      (chars[i - 1] | 0x20) >= U'a';
            const bool small_after = next == script::latin && written[i + 1] == chars[i + 1];
            const bool alone = before == script::none && next == script::none && word_before == script::latin &&
                               word_before_small && i > 0 && chars[i - 1] == U' ';
            if (capital && (small_before || (before != script::none && small_after) || alone)) ++count.misplaced;
            const auto capital_at = [&](std::size_t at) {
                return at < chars.size() && written[at] >= 0x80 && written[at] != chars[at] && script_at(at) == writing;
            };
            if (cases_known && c >= 0x80 && written[i] == c && i > 0 && capital_at(i - 1) && capital_at(i + 1))
                ++small_between_capitals;
            // a Cyrillic or Greek capital after a small letter of its word
            if (cases_known && (writing == script::cyrillic || writing == script::greek) && written[i] != c &&
                before == writing && written[i - 1] == chars[i - 1])
                ++capitals_after_small;
        } else if (is_guillemet(c) && (is_word_letter(before) != is_word_letter(next))) {
            if (is_word_letter(next)) ++open_quotes;      // «mot», »Wort«, »ord»: opens
            else if (open_quotes > 0) --open_quotes;      // closes the one opened
            else ++count.misplaced;                       // closes none: "Spoločnos»"
        } else if (is_latin1_sign(c) && (is_word_letter(before) || is_word_letter(next) || c == 0xB0)) {
            const sign_sides sides = sides_of_sign(c);
            // a trade mark closes a brand's name, not a word with letters beyond ASCII: "Łód®"
            const bool mark_after_name = (c == 0xAE || c == 0xA9) && word_length > 0 && word_beyond_ascii;
            const bool degree_before_figure = c == 0xB0 && i + 1 < chars.size() && chars[i + 1] >= U'0' && chars[i + 1] <= U'9';
            const bool degree_in_a_word = c == 0xB0 && is_word_letter(before) && is_word_letter(next);  // "s°åasta"
            if ((is_word_letter(before) && (!sides.after_letter || mark_after_name)) ||
                (is_word_letter(next) && !sides.before_letter) || degree_before_figure || degree_in_a_word)
                ++count.misplaced;
        } else if (c >= 0x20A0 && c <= 0x20CF && (is_word_letter(before) || is_word_letter(next))) {
            ++count.misplaced;  // a currency sign against a letter: Mac Cyrillic's "компани€" for "компания"
        } else if (c >= 0x2580 && c <= 0x259F && !(i > 0 && is_box_drawing(chars[i - 1])) &&
                   !(i + 1 < chars.size() && is_box_drawing(chars[i + 1]))) {
            ++count.misplaced;  // a block or shade alone, out of a bar or frame: "40 █ pro Person" for Mac's "€"
        } else if (stands_off_latin_letters(c) &&
                   ((before == script::latin && !(i + 1 < chars.size() && is_box_drawing(chars[i + 1]))) ||
                    (next == script::latin && !(i > 0 && is_box_drawing(chars[i - 1]))))) {
            ++count.misplaced;
        } else if (out_of_place_in_a_word(c) && is_word_letter(before) && is_word_letter(next)) {
            ++count.misplaced;
        } else if (c == 0x201A || c == 0x201E) {
            if (is_word_letter(before)) ++count.misplaced;  // a low quote opens a quotation, never ends a word ("Caf‚")
            else if (is_word_letter(next)) ++open_low_quotes;
        } else if ((c == 0x2018 || c == 0x201C) && is_word_letter(before) && !is_word_letter(next)) {
            // after a word these close a German quotation („Wort“) and nothing else ("Zo‘" for Mac's "Zoë")
            if (open_low_quotes > 0) --open_low_quotes;
            else ++count.misplaced;
        } else if (c == 0x2021 && before == script::none && next == script::none && word_before == script::latin) {
            ++count.misplaced;  // a double dagger standing as a word: Mac's reading of "à" ("Merci ‡ tous")
        } else if (c == 0x2030 && !(i > 0 && (chars[i - 1] >= U'0' && chars[i - 1] <= U'9' ||
                                              (chars[i - 1] == U' ' && i > 1 && chars[i - 2] >= U'0' && chars[i - 2] <= U'9')))) {
            ++count.misplaced;  // a per mille sign after no figure: Mac's reading of "ä"
        }
        if (writing != script::none) {  // runs of ideographs and kana count as words too
            if (word_length > 0 && writing != word_script && (writing == script::han || word_script == script::han ||
                                                              writing == script::halfwidth_kana ||
                                                              word_script == script::halfwidth_kana)) {
                word_before = word_script;
                end_word(i);
                word_beyond_ascii_by_script.fill(0);
                if (c >= 0x80) ++word_beyond_ascii_by_script[static_cast<std::size_t>(writing)];
            }
            if (word_length == 0) {
                word_script = writing;
                word_start = i;
                word_in_tag = in_tag;
                word_beyond_ascii = false;
                if (c < 0x80) word_beyond_ascii_by_script.fill(0);
                word_is_small = !cases_known || written[i] == c;
                word_is_common = sentence_starts || word_is_small;
                sentence_starts = false;
            }
            word_beyond_ascii = word_beyond_ascii || c >= 0x80;
            ++word_length;
            word_before_small = !cases_known || written[i] == c;
        } else {
            if (word_length > 0) {
                word_before = word_script;
                end_word(i);
            }
            // a sentence ends, or a page's text begins after a tag
            if (c == U'.' || c == U'!' || c == U'?' || c == U'\n' || c == U'¿' || c == U'¡' || c == U'>')
                sentence_starts = true;
        }
        before = c == 0xA0 ? script::none : writing;  // a no-break space is a space
    }
    end_word(chars.size());
    count.words = first_words.size();
    count.misplaced += open_quotes;  // opened and never closed: "«ažký" for "Ťažký"
    if (!vietnamese_seen) ++unwritten[vietnamese];
    if (small_between_capitals > 1) count.misplaced += small_between_capitals;  // one may be an acronym (СПбГУ)
    if (capitals_after_small > 1) count.misplaced += capitals_after_small;      // one may be a brand (МегаФон)
    // Words of one letter in another script, and no longer word in it, among Latin words:
    // what a wrong page makes of a French "à" ("Merci а tous", "livraison ΰ domicile").
    if (words[static_cast<std::size_t>(script::latin)] > 0)
        for (std::size_t writing = 0; writing < script_count; ++writing)
            if (writing != static_cast<std::size_t>(script::latin) && long_words[writing] == 0)
                count.misplaced += words[writing];
    count.unwritten = *std::min_element(unwritten.begin(), unwritten.end());
    return count;
}

}  // namespace

letters_seen see_letters(py::handle text) {
    const letter_count count = count_letters(text);
    letters_seen seen;
    seen.out_of_place = count.misplaced + count.unknown + count.unwritten;
    seen.beyond_ascii = count.beyond_ascii;
    seen.words_beyond_ascii = count.words_beyond_ascii;
    seen.common_words_beyond_ascii = count.common_words_beyond_ascii;
    seen.small_words_beyond_ascii = count.small_words_beyond_ascii;
    seen.words = count.words;
    seen.ideographs = count.ideographs;
    const auto& by_script = count.beyond_ascii_by_script;
    seen.latin = by_script[static_cast<std::size_t>(script::latin)] * 2 > count.beyond_ascii;
    seen.cyrillic = by_script[static_cast<std::size_t>(script::cyrillic)] * 2 > count.beyond_ascii;
    seen.alphabet = static_cast<unsigned char>(std::max_element(by_script.begin(), by_script.end()) - by_script.begin());
    seen.unweighed_script = count.misplaced == 0 && count.unwritten == 0 && count.unknown > 0 && count.unknown_signs == 0;
    return seen;
}

bool reads_as_english(py::handle text) {
    static constexpr std::string_view common_words[] = {
        "the", "and", "of", "to", "in", "is", "on", "for", "with", "at", "by", "from", "are", "be", "this", "that",
        "it", "as", "was", "will", "please", "our", "your", "we", "you", "an", "or", "not", "have", "has", "its",
        "their", "they", "can", "all", "my", "me"};
    const std::u32string chars = vrt::last_chars(text, py::len(text));
    std::size_t words = 0, english = 0;
    std::vector<std::string_view> english_seen;  // a word written again ("on" in a title and its page) is one
    std::string word;
    bool ascii = true, in_tag = false;  // an HTML page's tags are no words of its language
    auto end_word = [&] {
        if (word.empty()) return;
        ++words;
        const auto common = std::find(std::begin(common_words), std::end(common_words), word);
        if (ascii && common != std::end(common_words)) {
            ++english;
            if (std::find(english_seen.begin(), english_seen.end(), *common) == english_seen.end())
                english_seen.push_back(*common);
        }
        word.clear();
        ascii = true;
    };
    for (const char32_t c : chars) {
        in_tag = (in_tag || c == U'<') && c != U'>';
        if (in_tag || read_char(c).as_letter.writing == script::none) {
            end_word();
            continue;
        }
        if (c < 0x80) word.push_back(static_cast<char>(c | 0x20));
        else ascii = false;
    }
    end_word();
    return english_seen.size() >= 2 && english * 5 >= words;
}

std::size_t characters_apart(py::handle text, py::handle other) {
    const std::u32string a = vrt::last_chars(text, py::len(text)), b = vrt::last_chars(other, py::len(other));
    if (a.size() != b.size()) return std::max(a.size(), b.size());
    std::size_t apart = 0;
    for (std::size_t i = 0; i < a.size(); ++i) apart += a[i] != b[i];
    return apart;
}

}  // namespace feedwell
