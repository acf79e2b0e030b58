// Text and HTML files read as the text they hold. Such a file does not say for sure
// which encoding it is in, so it is read by what its bytes show: a byte-order mark
// (no part of the text), UTF-8, the charset an HTML file declares, else the one text
// that the encoding detectors and the text's own letters point to. A file that none of
// these decides fails its load, naming its path: LangChain's loaders would store
// mojibake (UTF-16 without a mark, or Polish, read as a Western code page), keep the
// mark as text, or fail on a declared charset.
#include <optional>
#include <string>
#include <string_view>

#include "feedwell.hpp"
#include "text_encodings.hpp"
#include "text_evidence.hpp"

namespace feedwell {
namespace {

using namespace std::string_view_literals;

// Byte-order marks and the codecs that read the text after them, dropping the mark;
// UTF-32's marks come first, as its little-endian one begins with UTF-16's.
struct byte_order_mark {
    std::string_view bytes;
    const char* codec;
};
constexpr byte_order_mark byte_order_marks[] = {
    {"\xFF\xFE\x00\x00"sv, "utf-32"}, {"\x00\x00\xFE\xFF"sv, "utf-32"}, {"\xEF\xBB\xBF"sv, "utf-8-sig"},
    {"\xFF\xFE"sv, "utf-16"},         {"\xFE\xFF"sv, "utf-16"},
};

const vrt::global text_loader_base{"_TextLoader"}, html_loader_base{"_BSHTMLLoader"}, copy_of{"_copy"},
    path_type{"_Path"}, declared_charset{"_declared_charset"}, Document{"Document"};
const vrt::name lazy_load{"lazy_load"}, file_path_attr{"file_path"}, encoding_attr{"encoding"},
    open_encoding_attr{"open_encoding"}, read_bytes{"read_bytes"}, replace{"replace"},
    utf8{"utf-8"}, is_html_kw{"is_html"}, page_content_kw{"page_content"}, metadata_kw{"metadata"},
    source_key{"source"}, windows_line_end{"\r\n"}, old_mac_line_end{"\r"}, line_end{"\n"};
// Why the bytes are not read as UTF-8, said in the error below.
const vrt::name not_utf8{"is not UTF-8"}, wide_utf8{"reads as UTF-8 only with the NULs of UTF-16 or UTF-32 text"},
    stray_marks_utf8{"reads as UTF-8 only with accents on no letter"},
    iso2022_utf8{"switches to ISO-2022's double-byte sets"};
const vrt::name undecidable{
    "cannot tell the encoding of {} for sure: it has no byte-order mark or declared charset, {}, "
    "and the detectors find no one text in it; save it as UTF-8"},
    wrong_declared{"{} does not decode as {}, the charset it declares"},
    wrong_mark{"{} does not decode as {}, the encoding its byte-order mark gives"};

// A file's text and the codec that read it.
struct file_text {
    py::object codec, text;
};

// The charset an HTML file declares (a <meta> charset or an XML declaration), if any;
// a charset nobody knows fails the load.
std::optional<py::object> declared_codec(const py::bytes& data, py::handle path) {
    py::dict options;
    options[is_html_kw] = true;
    const py::object charset = declared_charset(data, **options);
    if (charset.is_none()) return std::nullopt;
    try {
        return reading_codec(charset, label_source::declaration);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_LookupError)) throw;
        vrt::raise(PyExc_ValueError, vrt::format(wrong_declared, path, charset));
    }
}

// Bytes that switch to a double-byte set ("ESC $") are ISO-2022 text (Japanese mail, old
// Korean files): seven-bit, so they also decode as UTF-8, escape characters and all. A
// terminal's colours ("ESC [") and its "ESC ( B" switch back to ASCII are no such text.
bool holds_iso2022_text(std::string_view bytes) { return bytes.find("\x1b$"sv) != std::string_view::npos; }

// The code page the bytes show. The detectors do not see a terminal's codes, which they
// take for binary.
std::optional<py::object> legacy_codec(const py::bytes& file) {
    const std::string_view bytes = file;
    const py::bytes data = holds_iso2022_text(bytes) ? file : py::bytes(without_terminal_codes(bytes));
    return detected_codec(evidence_of(data));
}

// How much of a UTF-8 file's head tells whether its control characters are few.
constexpr std::size_t head_bytes = 64 * 1024;

// The text as Python's text files read it: Windows and old Mac line ends as "\n".
py::object with_universal_line_ends(const py::object& text) {
    const py::object unix_ends = vrt::call_method(text, replace, windows_line_end, line_end);
    return vrt::call_method(unix_ends, replace, old_mac_line_end, line_end);
}

// The same of bytes whose line ends are ASCII's: one pass over the bytes, before they
// are decoded, instead of two over the text.
std::string with_unix_line_ends(std::string_view bytes) {
    std::string kept;
    kept.reserve(bytes.size());
    for (std::size_t start = 0; start < bytes.size();) {
        const std::size_t carriage_return = bytes.find('\r', start);
        kept.append(bytes.substr(start, carriage_return - start));
        if (carriage_return == std::string_view::npos) break;
        kept.push_back('\n');
        start = carriage_return + (carriage_return + 1 < bytes.size() && bytes[carriage_return + 1] == '\n' ? 2 : 1);
    }
    return kept;
}

// Codecs that write "\r" and "\n" as ASCII does, never inside another character: all
// that a text file's bytes are read with here but UTF-16, UTF-32 and the EBCDIC pages.
bool writes_line_ends_as_ascii(py::handle codec) {
    const std::string name = vrt::str(codec);
    return !name.starts_with("utf-16") && !name.starts_with("utf-32") && name != "cp037" && name != "cp273" &&
           name != "cp424" && name != "cp500" && name != "cp875" && name != "cp1026" && name != "cp1140";
}

// The text of `data` in `codec`, with Python's universal line ends where `unix_line_ends`.
std::optional<py::object> decoded_text(const py::bytes& data, py::handle codec, bool unix_line_ends) {
    const std::string_view bytes = data;
    if (!unix_line_ends || (writes_line_ends_as_ascii(codec) && bytes.find('\r') == std::string_view::npos))
        return text_in(data, codec);
    if (writes_line_ends_as_ascii(codec)) return text_in(py::bytes(with_unix_line_ends(bytes)), codec);
    std::optional<py::object> text = text_in(data, codec);
    if (text) *text = with_universal_line_ends(*text);
    return text;
}

// The text of `data` in `codec`; where it does not decode so, the load fails with
// `failure` on the path.
file_text required_text(const py::bytes& data, py::object codec, bool unix_line_ends, py::handle path,
                        const vrt::name& failure) {
    std::optional<py::object> text = decoded_text(data, codec, unix_line_ends);
    if (!text) vrt::raise(PyExc_ValueError, vrt::format(failure, path, codec));
    return {std::move(codec), std::move(*text)};
}

// The file's text (with Python's universal line ends where `unix_line_ends`); a file
// whose encoding cannot be told fails. Bytes that decode as UTF-8 are read so before an
// HTML file's declaration: a page saved as UTF-8 often keeps the older charset its
// template declares, and legacy text beyond a few characters is never valid UTF-8.
// UTF-16 and UTF-32 text without a mark is often valid UTF-8 too: Latin letters with
// NULs in every other or in three of four bytes, Cyrillic, Arabic or Thai letters with a
// control character in every other byte, which a wide reading holding few controls and
// letters of a language shows for what it is.
file_text read_file_text(const py::bytes& data, py::handle path, bool html, bool unix_line_ends) {
    if (const auto marked = marked_codec(data)) return required_text(data, *marked, unix_line_ends, path, wrong_mark);
    const py::object utf8_codec = py::reinterpret_borrow<py::object>(utf8.get());
    const std::string_view bytes = data;
    std::optional<py::object> utf8_text = decoded_text(data, utf8_codec, unix_line_ends);
    const bool wide_nuls = utf8_text && nuls_look_wide(bytes);
    const bool stray_marks = utf8_text && utf8_marks_on_no_letter(bytes.substr(0, head_bytes));
    if (utf8_text && !holds_iso2022_text(bytes) && !stray_marks) {
        const bool controls_many = !wide_nuls && !utf8_controls_are_few(bytes.substr(0, head_bytes));
        if (wide_nuls || controls_many)
            if (const auto wide = wide_codec(data))
                if (auto text = decoded_text(data, *wide, unix_line_ends)) return {*wide, std::move(*text)};
        if (!wide_nuls) return {utf8_codec, std::move(*utf8_text)};
    } else if (!utf8_text && controls_fill_a_byte_in_four(bytes.substr(0, head_bytes))) {
        // not UTF-8, and a control character in every other byte: Greek or Arabic letters
        // of UTF-16 without a mark whose low bytes are no ASCII ("Αθήνα")
        if (const auto wide = wide_codec(data))
            if (auto text = decoded_text(data, *wide, unix_line_ends)) return {*wide, std::move(*text)};
    }
    if (html)
        if (const auto declared = declared_codec(data, path))
            return required_text(data, *declared, unix_line_ends, path, wrong_declared);
    const vrt::name& why = !utf8_text                   ? not_utf8
                           : holds_iso2022_text(bytes) ? iso2022_utf8
                           : stray_marks               ? stray_marks_utf8
                                                       : wide_utf8;
    if (const auto detected = legacy_codec(data))
        if (auto text = decoded_text(data, *detected, unix_line_ends)) return {*detected, std::move(*text)};
    vrt::raise(PyExc_ValueError, vrt::format(undecidable, path, why));
}

// LangChain's TextLoader reading with the file's own codec when it was given none: the
// file is read and decoded once, into the Document LangChain's loader makes.
py::object load_text_file(py::handle self) {
    if (!self.attr(encoding_attr).is_none()) return text_loader_base.get().attr(lazy_load)(self);
    const py::object path = self.attr(file_path_attr);
    const py::bytes data = vrt::call_method(path_type(path), read_bytes);
    const file_text read = read_file_text(data, path, false, true);
    py::dict metadata;
    metadata[source_key] = py::str(path);
    py::dict fields;
    fields[page_content_kw] = read.text;
    fields[metadata_kw] = metadata;
    return py::iter(py::make_tuple(Document(**fields)));
}

// LangChain's BSHTMLLoader reading with the file's own codec when it was given none.
py::object load_html_file(py::handle self) {
    const py::object base = html_loader_base.get();
    if (!self.attr(open_encoding_attr).is_none()) return base.attr(lazy_load)(self);
    const py::object path = self.attr(file_path_attr);
    const py::bytes data = vrt::call_method(path_type(path), read_bytes);
    const py::object loader = copy_of(self);
    py::setattr(loader, open_encoding_attr, read_file_text(data, path, true, false).codec);
    return base.attr(lazy_load)(loader);
}

// LangChain's loader class `name` of the module, subclassed under its own name; the
// base stays reachable as `_<name>`.
py::object own_loader_class(py::module_ m, const char* name, const char* doc) {
    const std::string base_name = std::string("_") + name;
    m.attr(base_name.c_str()) = m.attr(name);
    py::dict attributes;
    attributes["__module__"] = m.attr("__name__");
    attributes["__qualname__"] = name;
    attributes["__doc__"] = doc;
    return vrt::plain_class(name, attributes, py::make_tuple(m.attr(base_name.c_str())));
}

}  // namespace

std::optional<py::object> marked_codec(std::string_view bytes) {
    for (const byte_order_mark& mark : byte_order_marks)
        if (bytes.starts_with(mark.bytes)) return py::str(mark.codec);
    return std::nullopt;
}

py::object html_codec(const py::bytes& data, py::handle name) { return read_file_text(data, name, true, false).codec; }

void add_text_files(py::module_ m) {
    m.attr("_copy") = py::module_::import("copy").attr("copy");
    m.attr("_Path") = py::module_::import("pathlib").attr("Path");
    m.attr("_codec_lookup") = py::module_::import("codecs").attr("lookup");
    m.attr("_charset_matches") = py::module_::import("charset_normalizer").attr("from_bytes");
    m.attr("_chardet_detect") = py::module_::import("chardet").attr("detect");
    m.attr("_chardetng_detect") = py::module_::import("chardetng_py").attr("detect");
    m.attr("_declared_charset") =
        py::module_::import("bs4.dammit").attr("EncodingDetector").attr("find_declared_encoding");

    const py::object text_loader = own_loader_class(
        m, "TextLoader",
        "LangChain's TextLoader; given no encoding, it reads the file in the encoding its bytes show "
        "(byte-order mark, UTF-8, detection), and a file whose encoding cannot be told fails its load.");
    vrt::method(text_loader,
                {"lazy_load", {vrt::arg("self")},
                 "Yields the file's one Document, its text read in the loader's encoding or, given none, in the file's "
                 "own; raises ValueError naming the file when that cannot be told for sure."},
                [](const vrt::call_args& a) { return load_text_file(a["self"]); });
    m.attr("TextLoader") = text_loader;

    const py::object html_loader = own_loader_class(
        m, "BSHTMLLoader",
        "LangChain's BSHTMLLoader; given no open_encoding, it reads the file in the encoding its bytes show "
        "(byte-order mark, UTF-8, declared charset, detection), and a file whose encoding cannot be told "
        "fails its load.");
    vrt::method(html_loader,
                {"lazy_load", {vrt::arg("self")},
                 "Yields the page's one Document (its text and title), read in the loader's open_encoding or, given none, "
                 "in the file's own; raises ValueError naming the file when that cannot be told for sure."},
                [](const vrt::call_args& a) { return load_html_file(a["self"]); });
    m.attr("BSHTMLLoader") = html_loader;
}

}  // namespace feedwell
