// What a file's bytes, and a text read from them, show of whether that text is the one
// the file holds: the encoding detectors weigh byte statistics, which several code
// pages share, while a wrong reading leaves marks a reader sees at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "feedwell.hpp"

namespace feedwell {

// True when the bytes' NULs are the zero halves of UTF-16 or UTF-32 units: many of
// them, at regular places. A log padded with NULs after a crash has them in one run,
// and a text with a stray NUL has few.
bool nuls_look_wide(std::string_view bytes);

// The bytes without a terminal's colour and character-set codes (ESC [ ... m, ESC ( B),
// which the detectors take for binary data.
std::string without_terminal_codes(std::string_view bytes);

// True when the text's control characters are few enough for a text file: a form feed
// between pages, a DOS end-of-file mark, a NUL padding or a terminal's escape codes
// are; a wrong reading of UTF-16 or of a multi-byte encoding makes controls all through.
bool controls_are_few(py::handle text);

// How many of the text's characters no one language's letters explain: letters that
// no language writes together (Turkish ş read as Icelandic þ beside ç), a symbol inside
// a word (Polish ł read as ³), two scripts inside one word. Zero for a text in one
// language.
std::size_t letters_out_of_place(py::handle text);

// True when the text shows what only a wrong code page makes inside a word: two scripts
// in one word (Latin letters read as Korean double bytes), a symbol between letters, an
// accent on no letter. Letters of a language not weighed above show none of these.
bool has_marks_of_a_wrong_reading(py::handle text);

// True when every letter beyond ASCII is one of the Western European letters of
// Latin-1 (é, ï, ë, ñ...) and every other character beyond ASCII stands apart from
// letters ("£5"): none of what windows-1252 makes of another page's letters.
bool letters_are_western(py::handle text);

// At how many places two readings of one file differ (every place when their lengths do).
std::size_t characters_apart(py::handle text, py::handle other);

}  // namespace feedwell
