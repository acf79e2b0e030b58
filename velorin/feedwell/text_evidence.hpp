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

// The same of UTF-8 bytes (the head of a file read as UTF-8), without decoding them.
bool utf8_controls_are_few(std::string_view bytes);

// True when UTF-8 bytes hold an accent that combines with no letter (U+0300 to U+036F
// at the start or after a blank or an ASCII sign): no text writes one so, while a few
// Chinese characters of GB2312 are such UTF-8 ("通知" reads as "\u0368\u05AA").
bool utf8_marks_on_no_letter(std::string_view bytes);

// True when a fourth or more of the bytes are control characters no text holds: the high
// bytes of Greek, Cyrillic, Hebrew, Arabic or Thai letters in UTF-16.
bool controls_fill_a_byte_in_four(std::string_view bytes);

// How many distinct words make a sentence whose language its words show.
constexpr std::size_t words_of_a_sentence = 6;

// What a reading's letters show, counted in one pass.
struct letters_seen {
    // How many characters no one language's letters explain: letters no language writes
    // together (Turkish ş read as Icelandic þ beside ç), a letter alone that its language
    // never writes alone, marks of a wrong code page inside words (a symbol inside a word:
    // Polish ł read as ³; two scripts in one word; a capital between small letters),
    // characters no text writes. Zero for a text in one language.
    std::size_t out_of_place = 0;
    std::size_t beyond_ascii = 0;  // letters beyond ASCII: how much the text tells of its code page
    std::size_t words_beyond_ascii = 0;  // words with such letters
    // Of them, the words that are no names: those that begin with a small letter or begin
    // a sentence ("noté", "Très bien"; not "Søren" after "Contact:").
    std::size_t common_words_beyond_ascii = 0;
    std::size_t small_words_beyond_ascii = 0;  // of them, those that begin with a small letter ("più")
    // Distinct words of any letters, up to words_of_a_sentence: a sentence of its language
    // shows it in its words without accents too ("Ho lasciato le chiavi sul tavolo, torno più tardi").
    std::size_t words = 0;
    bool latin = false;            // most of those are Latin letters
    bool cyrillic = false;         // most of those are Cyrillic letters
    unsigned char alphabet = 0;    // the script most of those are in (equal for texts of one script)
    bool ideographs = false;       // it holds Chinese, Japanese or Korean characters
    // Only letters no language here weighs stand out (another script, Maltese ħ): no
    // sign of a wrong reading, and no control or ¤ where a letter should be.
    bool unweighed_script = false;
};
letters_seen see_letters(py::handle text);

// True when the text's words are English: two or more, and a fifth or more, of its words
// are among the commonest English ones ("the", "of", "please"...). Its letters beyond
// ASCII are then a name's or a borrowed word's, not another language's.
bool reads_as_english(py::handle text);

// At how many places two readings of one file differ (every place when their lengths do).
std::size_t characters_apart(py::handle text, py::handle other);

}  // namespace feedwell
