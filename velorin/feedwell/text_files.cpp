// Text and HTML files read as the text they hold. Such a file does not say for sure
// which encoding it is in, so it is read by what its bytes show: a byte-order mark
// (no part of the text), UTF-8, the charset an HTML file declares, else the one text
// that the encoding detectors and the text's own letters point to. A file that none of
// these decides fails its load, naming its path: LangChain's loaders would store
// mojibake (UTF-16 without a mark, or Polish, read as a Western code page), keep the
// mark as text, or fail on a declared charset.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feedwell.hpp"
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

// Codecs read as another, as browsers do: GB2312 and GBK text as GB18030, which also
// holds their rarer characters; Latin-1 and ASCII as windows-1252, which Windows wrote
// under those names (its quotes, dashes and euro sign would be control characters); and
// an HTML file whose charset declaration could be read byte by byte is no UTF-16 or
// UTF-32 text, whatever it declares.
struct codec_reading {
    std::string_view codec;  // as codecs.lookup() names it
    const char* read_as;
    bool declared_only;
};
constexpr codec_reading codec_readings[] = {
    {"gb2312", "gb18030", false},  {"gbk", "gb18030", false},     {"iso8859-1", "cp1252", false},
    {"ascii", "cp1252", true},     {"utf-16", "utf-8", true},
    {"utf-16-le", "utf-8", true},  {"utf-16-be", "utf-8", true},  {"utf-32", "utf-8", true},
    {"utf-32-le", "utf-8", true},  {"utf-32-be", "utf-8", true},
};

// The Western European Windows page, and the Central European, Turkish and Baltic ones
// that share most of its bytes.
constexpr const char* western_page = "cp1252";
constexpr const char* neighbour_pages[] = {"cp1250", "cp1254", "cp1257"};

// Decodings whose mess ratio (charset-normalizer's measure of unlikely characters) is
// this close to the best one's are as likely as it.
constexpr double as_likely = 0.05;
// chardet's guess from this many leading bytes (it reads about 10-40 KB a second)...
constexpr long guessed_bytes = 4096;
// ...counts from this confidence on; below it, chardet guesses Latin-1 for any text
// in a Latin script, at 0.73 whatever the text.
constexpr double sure_guess = 0.8;
// Between texts whose letters all fit a language, charset-normalizer's language
// coherence (0 to 1) decides only with this lead.
constexpr double clear_lead = 0.05;
// ...and only between texts this many characters apart: readings of one name or title
// that differ in a letter or two give it no language to weigh ("Þingvellir" is likelier
// Turkish as "Şingvellir").
constexpr std::size_t weighable_difference = 3;

const vrt::global text_loader_base{"_TextLoader"}, html_loader_base{"_BSHTMLLoader"}, copy_of{"_copy"},
    path_type{"_Path"}, charset_matches{"_charset_matches"}, chardet_guess{"_chardet_detect"},
    declared_charset{"_declared_charset"}, codec_lookup{"_codec_lookup"};
const vrt::name lazy_load{"lazy_load"}, file_path_attr{"file_path"}, encoding_attr{"encoding"},
    open_encoding_attr{"open_encoding"}, read_bytes{"read_bytes"}, decode{"decode"}, name_attr{"name"},
    chaos_attr{"chaos"}, coherence_attr{"coherence"}, encoding_key{"encoding"}, confidence_key{"confidence"},
    utf8{"utf-8"}, is_html_kw{"is_html"};
// Why the bytes are not read as UTF-8, said in the error below.
const vrt::name not_utf8{"is not UTF-8"}, wide_utf8{"reads as UTF-8 only with the NULs of UTF-16 or UTF-32 text"},
    iso2022_utf8{"switches to ISO-2022's double-byte sets"};
const vrt::name undecidable{
    "cannot tell the encoding of {} for sure: it has no byte-order mark or declared charset, {}, "
    "and the detectors find no one text in it; save it as UTF-8"},
    wrong_declared{"{} does not decode as {}, the charset it declares"},
    wrong_mark{"{} does not decode as {}, the encoding its byte-order mark gives"};

// The text of `data` in `codec`; none when it does not decode so or the codec is unknown.
std::optional<py::object> text_in(const py::bytes& data, py::handle codec) {
    try {
        return vrt::call_method(data, decode, codec);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeDecodeError) && !e.matches(PyExc_LookupError)) throw;
        return std::nullopt;
    }
}

// A detector's text, when its control characters are few: a text file holds tabs, line
// ends and the odd form feed, while a wrong code page makes controls all through the
// bytes of UTF-16 or of a multi-byte text.
std::optional<py::object> detected_text(const py::bytes& data, py::handle codec) {
    std::optional<py::object> text = text_in(data, codec);
    if (text && !controls_are_few(*text)) return std::nullopt;
    return text;
}

// `codec` when `data` decodes in it; otherwise the load fails with `failure` on the path.
py::object require_text(const py::bytes& data, py::object codec, py::handle path, const vrt::name& failure) {
    if (!text_in(data, codec)) vrt::raise(PyExc_ValueError, vrt::format(failure, path, codec));
    return codec;
}

// The codec Python reads a text of this charset with (its own name), as read above.
py::object reading_codec(py::handle charset, bool declared) {
    const py::object codec = codec_lookup(charset).attr(name_attr);
    const std::string name = vrt::str(codec);
    for (const codec_reading& reading : codec_readings)
        if (name == reading.codec && (declared || !reading.declared_only)) return py::str(reading.read_as);
    return codec;
}

std::optional<py::object> byte_order_codec(std::string_view bytes) {
    for (const byte_order_mark& mark : byte_order_marks)
        if (bytes.starts_with(mark.bytes)) return py::str(mark.codec);
    return std::nullopt;
}

// The charset an HTML file declares (a <meta> charset or an XML declaration), if any;
// a charset Python does not know fails the load.
std::optional<py::object> declared_codec(const py::bytes& data, py::handle path) {
    py::dict options;
    options[is_html_kw] = true;
    const py::object charset = declared_charset(data, **options);
    if (charset.is_none()) return std::nullopt;
    try {
        return reading_codec(charset, true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_LookupError)) throw;
        vrt::raise(PyExc_ValueError, vrt::format(wrong_declared, path, charset));
    }
}

// Bytes that switch to a double-byte set ("ESC $") are ISO-2022 text (Japanese mail, old
// Korean files): seven-bit, so they also decode as UTF-8, escape characters and all. A
// terminal's colours ("ESC [") and its "ESC ( B" switch back to ASCII are no such text.
bool holds_iso2022_text(std::string_view bytes) { return bytes.find("\x1b$"sv) != std::string_view::npos; }

// A text the file's bytes may hold: the codec that reads it, and charset-normalizer's
// language coherence of it when charset-normalizer offered it.
struct reading {
    py::object codec, text;
    std::optional<double> coherence;
};

// Adds `found` to the distinct texts read so far (a text read by several codecs counts
// once, with its best coherence); the index of its entry.
std::size_t add_reading(std::vector<reading>& readings, reading found) {
    for (std::size_t index = 0; index < readings.size(); ++index) {
        reading& known = readings[index];
        if (!known.text.equal(found.text)) continue;
        if (found.coherence && (!known.coherence || *found.coherence > *known.coherence))
            known.coherence = found.coherence;
        return index;
    }
    readings.push_back(std::move(found));
    return readings.size() - 1;
}

// The texts of charset-normalizer's decodings (`matches` of `data`) whose mess ratio is
// below `most_chaos`.
std::vector<reading> readings_below(const py::bytes& data, const py::list& matches, double most_chaos) {
    std::vector<reading> readings;
    for (const py::handle match : matches) {
        if (match.attr(chaos_attr).cast<double>() >= most_chaos) continue;
        const py::object codec = reading_codec(match.attr(encoding_key), false);
        if (const auto text = detected_text(data, codec))
            add_reading(readings, {codec, *text, match.attr(coherence_attr).cast<double>()});
    }
    return readings;
}

// chardet's guess, with its text, when chardet is sure of it and the whole file decodes so.
std::optional<reading> sure_guess_of(const py::bytes& data) {
    const py::object result = chardet_guess(data[py::slice(0, guessed_bytes, 1)]);
    const py::object charset = result[encoding_key];
    if (charset.is_none() || result[confidence_key].cast<double>() < sure_guess) return std::nullopt;
    try {
        const py::object codec = reading_codec(charset, false);
        if (const auto text = detected_text(data, codec)) return reading{codec, *text, std::nullopt};
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_LookupError)) throw;
    }
    return std::nullopt;
}

// The texts whose letters all fit a language.
std::vector<const reading*> fitting_readings(const std::vector<reading>& readings) {
    std::vector<const reading*> fitting;
    for (const reading& r : readings)
        if (letters_out_of_place(r.text) == 0) fitting.push_back(&r);
    return fitting;
}

// Of several texts whose letters fit a language, the one charset-normalizer finds
// clearly the most coherent; one alone is taken; none else.
std::optional<py::object> codec_the_letters_tell(std::vector<const reading*> fitting) {
    if (fitting.size() == 1) return fitting.front()->codec;
    if (fitting.size() < 2) return std::nullopt;
    for (const reading* r : fitting)
        if (!r->coherence) return std::nullopt;  // chardet's text, which charset-normalizer did not weigh
    std::sort(fitting.begin(), fitting.end(),
              [](const reading* a, const reading* b) { return *a->coherence > *b->coherence; });
    if (*fitting[0]->coherence - *fitting[1]->coherence >= clear_lead &&
        characters_apart(fitting[0]->text, fitting[1]->text) >= weighable_difference)
        return fitting.front()->codec;
    return std::nullopt;
}

// A DOS or Mac code page (cp437, cp775, mac-latin2, HP Roman-8...): rare beside the
// Windows and ISO pages, and a match for an English text with one accent only by chance
// (windows-1252's "café" reads as Latvian "cafķ" in cp775, as Czech "cafť" in Mac
// Central European).
bool is_rare_page(py::handle codec) {
    const std::string name = vrt::str(codec);
    const bool dos = name.size() == 5 && name.starts_with("cp") &&
                     std::all_of(name.begin() + 2, name.end(), [](char c) { return c >= '0' && c <= '9'; });
    return dos || name.starts_with("mac-") || name == "hp-roman8" || name == "cp1006" || name == "cp1125" ||
           name == "kz1048";
}

// windows-1252's text of the file, when it is the one reading left once the rare pages
// are set aside: its letters fit a Western language, and no reading in a Windows, ISO or
// East Asian page that gives another text fits too, nor does the file's text in the
// Central European, Turkish and Baltic pages (which windows-1252 reads as Western
// letters: Gdańsk as Gdañsk, Rīga as Rîga), whether the detectors offered them or not.
std::optional<py::object> western_reading(const py::bytes& data, const std::vector<reading>& readings) {
    const py::object western = py::str(western_page);
    const std::optional<py::object> text = detected_text(data, western);
    if (!text || letters_out_of_place(*text) != 0 || !letters_are_western(*text)) return std::nullopt;
    for (const reading& r : readings)
        if (!is_rare_page(r.codec) && !r.text.equal(*text) && letters_out_of_place(r.text) == 0) return std::nullopt;
    for (const char* page : neighbour_pages) {
        const std::optional<py::object> other = text_in(data, py::str(page));
        if (other && !other->equal(*text) && letters_out_of_place(*other) == 0) return std::nullopt;
    }
    return western;
}

// The codec of a file that no mark or declaration names and that is not UTF-8: the one
// text charset-normalizer's likeliest decodings give, or chardet's where chardet is sure
// of one of theirs. Where they give several texts (a Polish text reads as cp1250, cp1252
// and cp1257 with the same mess; chardet, sure of a text of its own, adds one), the
// texts' own letters decide, then charset-normalizer's coherence among texts whose
// letters all fit; chardet's weaker guesses (Latin-1 at 0.73 for any Latin script)
// decide nothing. One likeliest text whose letters fit no language (Hungarian read as
// Mac Central European, with a little less mess than as cp1250) has as rivals the less
// likely texts whose letters do. The likeliest texts are left in `readings`.
std::optional<py::object> codec_the_detectors_tell(const py::bytes& data, std::vector<reading>& readings) {
    const py::list matches(charset_matches(data));
    double best = 1.0;
    for (const py::handle match : matches) best = std::min(best, match.attr(chaos_attr).cast<double>());
    readings = readings_below(data, matches, best + as_likely);
    if (readings.empty()) return std::nullopt;
    if (auto guess = sure_guess_of(data)) {
        const std::size_t known = readings.size();
        const std::size_t index = add_reading(readings, std::move(*guess));
        // chardet sure of a likeliest text, unless that text shows a wrong reading's marks
        if (index < known && !has_marks_of_a_wrong_reading(readings[index].text)) return readings[index].codec;
    }
    if (readings.size() > 1) return codec_the_letters_tell(fitting_readings(readings));
    if (letters_out_of_place(readings.front().text) == 0) return readings.front().codec;
    const std::vector<reading> any_likely = readings_below(data, matches, std::numeric_limits<double>::infinity());
    const std::vector<const reading*> rivals = fitting_readings(any_likely);
    if (rivals.empty()) {  // no text fits better: a script the letters above do not weigh, unless it shows marks
        if (has_marks_of_a_wrong_reading(readings.front().text)) return std::nullopt;
        return readings.front().codec;
    }
    return codec_the_letters_tell(rivals);
}

// The detectors' codec; where they and the letters leave it open, windows-1252's when
// only rare pages rival it (an English text with one accent or pound sign). The
// detectors do not see a terminal's codes, which they take for binary.
std::optional<py::object> detected_codec(const py::bytes& file) {
    const std::string_view bytes = file;
    const py::bytes data = holds_iso2022_text(bytes) ? file : py::bytes(without_terminal_codes(bytes));
    std::vector<reading> readings;
    if (auto codec = codec_the_detectors_tell(data, readings)) return codec;
    return western_reading(data, readings);
}

// The codec the file's text is read with; a file whose encoding cannot be told fails.
// Bytes that decode as UTF-8 are read so before an HTML file's declaration: a page saved
// as UTF-8 often keeps the older charset its template declares, and legacy text beyond a
// few characters is never valid UTF-8. UTF-16 and UTF-32 text of Latin letters is valid
// UTF-8 too, with NULs in every other or in three of four bytes.
py::object file_codec(const py::bytes& data, py::handle path, bool html) {
    if (const auto marked = byte_order_codec(data)) return require_text(data, *marked, path, wrong_mark);
    const py::object utf8_codec = py::reinterpret_borrow<py::object>(utf8.get());
    const std::string_view bytes = data;
    const bool utf8_text = text_in(data, utf8_codec).has_value();
    if (utf8_text && !holds_iso2022_text(bytes) && !nuls_look_wide(bytes)) return utf8_codec;
    if (html)
        if (const auto declared = declared_codec(data, path)) return require_text(data, *declared, path, wrong_declared);
    if (const auto detected = detected_codec(data)) return *detected;
    const vrt::name& why = !utf8_text ? not_utf8 : holds_iso2022_text(bytes) ? iso2022_utf8 : wide_utf8;
    vrt::raise(PyExc_ValueError, vrt::format(undecidable, path, why));
}

// LangChain's loading, with the file's own codec when the loader was given none.
py::object load_in_own_codec(py::handle self, py::handle base, const vrt::name& codec_attr, bool html) {
    if (!self.attr(codec_attr).is_none()) return base.attr(lazy_load)(self);
    const py::object path = self.attr(file_path_attr);
    const py::bytes data = vrt::call_method(path_type(path), read_bytes);
    const py::object loader = copy_of(self);
    py::setattr(loader, codec_attr, file_codec(data, path, html));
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

py::object html_codec(const py::bytes& data, py::handle name) { return file_codec(data, name, true); }

void add_text_files(py::module_ m) {
    m.attr("_copy") = py::module_::import("copy").attr("copy");
    m.attr("_Path") = py::module_::import("pathlib").attr("Path");
    m.attr("_codec_lookup") = py::module_::import("codecs").attr("lookup");
    m.attr("_charset_matches") = py::module_::import("charset_normalizer").attr("from_bytes");
    m.attr("_chardet_detect") = py::module_::import("chardet").attr("detect");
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
                [](const vrt::call_args& a) {
                    return load_in_own_codec(a["self"], text_loader_base.get(), encoding_attr, false);
                });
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
                [](const vrt::call_args& a) {
                    return load_in_own_codec(a["self"], html_loader_base.get(), open_encoding_attr, true);
                });
    m.attr("BSHTMLLoader") = html_loader;
}

}  // namespace feedwell
