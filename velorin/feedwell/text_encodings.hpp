// The codec a file's text is read with, where neither a byte-order mark nor UTF-8 tells
// it: a charset label as browsers read it, and the code page the bytes themselves show.
#pragma once

#include <optional>
#include <string_view>

#include "feedwell.hpp"

namespace feedwell {

// The text of `data` in `codec`; none when it does not decode so or the codec is unknown.
std::optional<py::object> text_in(const py::bytes& data, py::handle codec);

// The codec of the text after a byte-order mark at the start of `bytes`, which it drops;
// none without a mark.
std::optional<py::object> marked_codec(std::string_view bytes);

// Where a charset label comes from: a detector's answer, a file's own declaration (an
// HTML <meta> or XML declaration), a web reply's header.
enum class label_source : unsigned { detector = 1, declaration = 2, header = 4 };

// The Python codec that reads text labelled `label`, as browsers read that label (the
// WHATWG table: Latin-1 is windows-1252, and so is ASCII where a file or reply names it);
// a label Python lacks (x-mac-cyrillic, ibm737) is read by Python's codec of that page.
// A file that declares UTF-16 or UTF-32 byte by byte is in neither. LookupError for a
// label nobody knows.
py::object reading_codec(py::handle label, label_source source);

// The bytes a code page is told from: the whole of a small file; of a larger one, its
// lines that hold anything beyond ASCII text (up to 64 KB), where the pages differ.
struct evidence_sample {
    py::bytes bytes;
    bool whole;  // every such line is in it
};
evidence_sample evidence_of(const py::bytes& data);

// The code page of bytes that declare none and are not UTF-8 (an evidence sample of
// them): the one reading that the detectors propose or that a page of the same script
// gives, whose letters fit a language; among several, the common page's over a DOS or
// Mac page's, then the page chardetng names or charset-normalizer's clearly most
// coherent reading, where their texts differ enough to weigh. None when that leaves
// no reading or several.
std::optional<py::object> detected_codec(const evidence_sample& sample);

// UTF-16 or UTF-32 without a mark: the one wide reading of the bytes whose letters fit
// a language and that holds few control characters (their UTF-8 reading of Cyrillic,
// Arabic or Thai letters holds one at every other byte).
std::optional<py::object> wide_codec(const py::bytes& data);

}  // namespace feedwell
