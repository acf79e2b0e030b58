// The codec a charset label is read with: the label as browsers read it (the WHATWG
// table: Latin-1 and ASCII are windows-1252, ISO-8859-9 is windows-1254...), and the
// labels browsers and Windows write that Python's codecs do not know (x-mac-cyrillic,
// x-mac-ce, ibm737, windows-874...) under the Python codec of that page.
#include <string>
#include <string_view>

#include "feedwell.hpp"
#include "text_encodings.hpp"

namespace feedwell {
namespace {

// Labels Python's codec registry lacks, and its codec of the same page.
struct known_label {
    std::string_view label;
    const char* codec;
};
constexpr known_label labels_python_lacks[] = {
    {"x-mac-roman", "mac-roman"},         {"mac", "mac-roman"},            {"csmacintosh", "mac-roman"},
    {"x-mac-cyrillic", "mac-cyrillic"},   {"x-mac-ukrainian", "mac-cyrillic"},
    {"x-mac-ce", "mac-latin2"},           {"x-mac-centraleurope", "mac-latin2"}, {"x-mac-centeuro", "mac-latin2"},
    {"x-mac-greek", "mac-greek"},         {"x-mac-turkish", "mac-turkish"}, {"x-mac-icelandic", "mac-iceland"},
    {"x-mac-croatian", "mac-croatian"},   {"x-mac-romanian", "mac-romanian"}, {"x-mac-farsi", "mac-farsi"},
    {"ibm737", "cp737"},                  {"dos-866", "cp866"},             {"windows-874", "cp874"},
    {"dos-874", "cp874"},                 {"x-cp1250", "cp1250"},           {"x-cp1251", "cp1251"},
    {"x-cp1252", "cp1252"},               {"x-cp1253", "cp1253"},           {"x-cp1254", "cp1254"},
    {"x-cp1255", "cp1255"},               {"x-cp1256", "cp1256"},           {"x-cp1257", "cp1257"},
    {"x-cp1258", "cp1258"},               {"x-sjis", "cp932"},              {"windows-31j", "cp932"},
    {"x-euc-jp", "euc-jp"},               {"x-gbk", "gb18030"},             {"gb_2312", "gb18030"},
    {"gb_2312-80", "gb18030"},            {"csgb2312", "gb18030"},          {"x-x-big5", "big5"},
    {"cn-big5", "big5"},                  {"windows-949", "cp949"},         {"ksc_5601", "cp949"},
    {"ks_c_5601-1989", "cp949"},          {"csueckr", "cp949"},             {"cseuckr", "cp949"},
    {"koi", "koi8-r"},                    {"koi8", "koi8-r"},               {"cskoi8r", "koi8-r"},
    {"koi8-ru", "koi8-u"},                {"iso-8859-8-i", "iso8859-8"},    {"csiso88598i", "iso8859-8"},
    {"logical", "iso8859-8"},             {"visual", "iso8859-8"},          {"iso-8859-6-e", "iso8859-6"},
    {"iso-8859-6-i", "iso8859-6"},        {"sun_eu_greek", "iso8859-7"},    {"csisolatin9", "iso8859-15"},
    {"csiso885913", "iso8859-13"},        {"csiso885914", "iso8859-14"},    {"unicode-1-1-utf-8", "utf-8"},
    {"unicode11utf8", "utf-8"},           {"unicode20utf8", "utf-8"},       {"x-unicode20utf8", "utf-8"},
};

// Codecs read as another, as browsers do: GB2312 and GBK text as GB18030, EUC-KR as its
// Windows superset, which also hold their rarer characters; Latin-1, ISO-8859-9 and
// TIS-620 (and ASCII, where a file or reply names it) as the Windows pages Windows wrote
// under those names (their quotes, dashes and euro sign would be control characters);
// and an HTML file whose charset declaration could be read byte by byte is no UTF-16 or
// UTF-32 text, whatever it declares.
constexpr unsigned any_source = 7, named_source = 6;  // label_source values a reading holds for
struct codec_reading {
    std::string_view codec;  // as codecs.lookup() names it
    const char* read_as;
    unsigned sources;
};
constexpr codec_reading codec_readings[] = {
    {"gb2312", "gb18030", any_source},    {"gbk", "gb18030", any_source},       {"euc_kr", "cp949", any_source},
    {"iso8859-1", "cp1252", any_source},  {"iso8859-9", "cp1254", any_source},  {"tis-620", "cp874", any_source},
    {"iso8859-11", "cp874", any_source},  {"ascii", "cp1252", named_source},
    {"utf-16", "utf-8", 2},               {"utf-16-le", "utf-8", 2},           {"utf-16-be", "utf-8", 2},
    {"utf-32", "utf-8", 2},               {"utf-32-le", "utf-8", 2},           {"utf-32-be", "utf-8", 2},
};
static_assert(static_cast<unsigned>(label_source::detector) == 1 && static_cast<unsigned>(label_source::declaration) == 2 &&
              static_cast<unsigned>(label_source::header) == 4);

const vrt::global codec_lookup{"_codec_lookup"};
const vrt::name name_attr{"name"};

// The label as a lower-case name without the blanks around it.
std::string label_text(py::handle label) {
    std::string text = vrt::str(label);
    const std::size_t first = text.find_first_not_of(" \t\n\f\r");
    if (first == std::string::npos) return {};
    text = text.substr(first, text.find_last_not_of(" \t\n\f\r") - first + 1);
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

py::object reading_codec(py::handle label, label_source source) {
    const std::string text = label_text(label);
    py::object codec_label = py::reinterpret_borrow<py::object>(label);
    for (const known_label& known : labels_python_lacks)
        if (text == known.label) codec_label = py::str(known.codec);
    const py::object codec = codec_lookup(codec_label).attr(name_attr);
    const std::string name = vrt::str(codec);
    for (const codec_reading& reading : codec_readings)
        if (name == reading.codec && (reading.sources & static_cast<unsigned>(source))) return py::str(reading.read_as);
    return codec;
}

}  // namespace feedwell
