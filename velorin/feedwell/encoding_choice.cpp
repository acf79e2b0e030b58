// The code page of a file that no mark or declaration names and that is not UTF-8. The
// detectors weigh byte statistics, which the pages of one script share: a Polish text
// reads as cp1250, windows-1252 and cp1257 with the same mess, an English line with one
// "é" as a dozen pages. So a reading counts only where its letters fit a language, and
// the pages a detector did not propose are read too where they share the script.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "text_encodings.hpp"
#include "text_evidence.hpp"

namespace feedwell {
namespace {

// Decodings whose mess ratio (charset-normalizer's measure of unlikely characters) is
// this close to the best one's are as likely as it.
constexpr double as_likely = 0.05;
// chardet's guess from this many bytes of the evidence (it reads about 10-40 KB a second)...
constexpr long guessed_bytes = 4096;
// ...counts from this confidence on; below it, chardet guesses Latin-1 for any text
// in a Latin script, at 0.73 whatever the text.
constexpr double sure_guess = 0.8;
// Between texts whose letters all fit a language, charset-normalizer's language
// coherence (0 to 1) decides only with this lead...
constexpr double clear_lead = 0.05;
// ...and it or chardetng only between texts this many characters apart: readings of one
// name or title that differ in a letter or two give them no language to weigh
// ("Þingvellir" is likelier Turkish as "Şingvellir", "Gdańsk" windows-1252's "Gdañsk").
constexpr std::size_t weighable_difference = 3;
// chardetng, which scores letter pairs, is heard only on a text with this many letters
// beyond ASCII: on fewer it names windows-1252 for Lithuanian ("Ámonë baigë")...
constexpr std::size_t letters_to_weigh = 4;
// ...and, on a sentence with this many, also between readings a letter or two apart
// (Hungarian "Győrben" or windows-1252's "Gyõrben" among ten words of its letters).
constexpr std::size_t letters_of_a_sentence = 16;
// A file larger than this is told by its lines beyond ASCII, up to this many bytes.
constexpr std::size_t evidence_bytes = 64 * 1024;

// The Latin code pages that read one another's bytes as letters (windows-1252's "Gdañsk"
// is cp1250's "Gdańsk", cp1257's "Rīga" its "Rîga"): each Latin reading has them as rivals.
constexpr const char* latin_pages[] = {"cp1252",    "cp1250",    "cp1254",     "cp1257",    "cp1258",
                                       "iso8859-2", "iso8859-13", "iso8859-15", "iso8859-16", "iso8859-4",
                                       "iso8859-10", "iso8859-3", "iso8859-14"};
// The DOS and Mac pages of Latin letters, which write their commonest letters (ä, ö, ü, é)
// with the bytes 0x80-0x9F, where the Windows pages have their rarest (Š, š, Ÿ) and
// quotes: bytes there have these readings as rivals too (Mac's "Köln" is "Kšln" to
// windows-1252).
constexpr const char* dos_and_mac_pages[] = {"cp437",      "cp850",       "cp852",       "cp775",        "cp857",
                                             "cp861",      "cp865",       "mac-roman",   "mac-latin2",   "mac-turkish",
                                             "mac-iceland", "mac-croatian", "mac-romanian"};
// The Cyrillic pages, which read one another's bytes as Cyrillic letters too (Mac's "лято"
// is cp1251's "лЯто", its capitals cp1251's quotes: "‘толична").
constexpr const char* cyrillic_pages[] = {"cp1251", "koi8-r", "koi8-u", "iso8859-5", "cp866", "mac-cyrillic"};

const vrt::global charset_matches{"_charset_matches"}, chardet_guess{"_chardet_detect"},
    page_guess{"_chardetng_detect"};
const vrt::name decode{"decode"}, chaos_attr{"chaos"}, coherence_attr{"coherence"}, encoding_key{"encoding"},
    confidence_key{"confidence"}, utf16_le{"utf-16-le"}, utf16_be{"utf-16-be"}, utf32_le{"utf-32-le"},
    utf32_be{"utf-32-be"};

// A text the bytes may hold: the codec that reads it, what its letters show, and
// charset-normalizer's language coherence of it when charset-normalizer offered it.
struct reading {
    py::object codec, text;
    letters_seen letters;
    std::optional<double> coherence;
    bool named = false;  // the page chardetng names reads this text (maybe besides `codec`)
    bool fits() const { return letters.out_of_place == 0; }
};

// The reading of `data` in `codec`, when it decodes so and holds few control characters
// (a wrong page makes controls all through the bytes of UTF-16 or of a multi-byte text).
std::optional<reading> reading_in(const py::bytes& data, py::handle codec) {
    std::optional<py::object> text = text_in(data, codec);
    if (!text || !controls_are_few(*text)) return std::nullopt;
    return reading{py::reinterpret_borrow<py::object>(codec), *text, see_letters(*text), std::nullopt};
}

// Adds `found` to the distinct texts read so far (a text read by several codecs counts
// once, with its best coherence); the index of its entry.
std::size_t add_reading(std::vector<reading>& readings, reading found) {
    for (std::size_t index = 0; index < readings.size(); ++index) {
        reading& known = readings[index];
        if (!known.text.equal(found.text)) continue;
        if (found.coherence && (!known.coherence || *found.coherence > *known.coherence))
            known.coherence = found.coherence;
        known.named = known.named || found.named;
        return index;
    }
    readings.push_back(std::move(found));
    return readings.size() - 1;
}

// The readings of charset-normalizer's decodings (`matches` of `data`) whose mess ratio
// is below `most_chaos`.
void add_matches_below(std::vector<reading>& readings, const py::bytes& data, const py::list& matches,
                       double most_chaos) {
    for (const py::handle match : matches) {
        if (match.attr(chaos_attr).cast<double>() >= most_chaos) continue;
        if (auto found = reading_in(data, reading_codec(match.attr(encoding_key), label_source::detector))) {
            found->coherence = match.attr(coherence_attr).cast<double>();
            add_reading(readings, std::move(*found));
        }
    }
}

// The codec of a detector's answer (a charset label), when Python reads that page.
std::optional<py::object> codec_of_label(py::handle label) {
    if (label.is_none()) return std::nullopt;
    try {
        return reading_codec(label, label_source::detector);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_LookupError)) throw;
        return std::nullopt;
    }
}

// chardet's codec, when chardet is sure of it.
std::optional<py::object> sure_chardet_codec(const py::bytes& data) {
    const py::object result = chardet_guess(data[py::slice(0, guessed_bytes, 1)]);
    if (result[confidence_key].cast<double>() < sure_guess) return std::nullopt;
    return codec_of_label(result[encoding_key]);
}

// A DOS or Mac code page (cp437, cp775, mac-latin2, HP Roman-8...).
bool is_dos_or_mac_page(py::handle codec) {
    const std::string name = vrt::str(codec);
    // cp437 to cp869; not Windows' Thai cp874 nor its East Asian cp932-cp950
    const bool dos = name.size() == 5 && name.starts_with("cp") && name[2] >= '4' && name[2] <= '8' &&
                     std::all_of(name.begin() + 2, name.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                     name != "cp874";
    return dos || name.starts_with("mac-") || name == "hp-roman8" || name == "cp1006" || name == "cp1125" ||
           name == "kz1048" || name == "koi8-t";
}

// A DOS or Mac page, or an ISO page of a few languages (ISO-8859-3, -4, -10, -14): rare
// beside the Windows and main ISO pages, and a match for their text by chance
// (windows-1252's "café" reads as Latvian "cafķ" in cp775, as Czech "cafť" in Mac
// Central European).
bool is_rare_page(py::handle codec) {
    const std::string name = vrt::str(codec);
    return is_dos_or_mac_page(codec) || name == "iso8859-3" || name == "iso8859-4" || name == "iso8859-10" ||
           name == "iso8859-14";
}

// The double-byte pages of Chinese, Japanese and Korean: a reading in them without one
// of their characters is Latin text read as the pinyin letters GB2312 also holds
// ("skladišča" as "skladiüa").
bool is_east_asian_page(py::handle codec) {
    const std::string name = vrt::str(codec);
    return name.starts_with("gb") || name.starts_with("big5") || name.starts_with("shift_jis") ||
           name.starts_with("euc") || name == "cp932" || name == "cp936" || name == "cp949" || name == "cp950" ||
           name == "johab" || name == "hz";
}

// ISO-8859-16, made for Romanian's ș and ț: a reading without them is a common page's
// text (ISO-8859-2's Croatian "završila" is no "zavrčila"). The other ISO pages of a few
// languages (-3, -4, -10, -14) are rare pages.
bool page_is_plausible(const reading& r) {
    if (is_east_asian_page(r.codec)) return r.letters.ideographs;
    if (vrt::str(r.codec) != "iso8859-16") return true;
    constexpr std::u32string_view romanian_letters = U"ȘșȚț";
    return std::any_of(romanian_letters.begin(), romanian_letters.end(), [&](char32_t c) { return vrt::has_char(r.text, c); });
}

// `chosen`, when it is clearly apart from all the other entries of `fitting` (`apart`
// characters or more).
const reading* weighable_reading(const std::vector<const reading*>& fitting, const reading* chosen,
                                 std::size_t apart = weighable_difference) {
    if (!chosen) return nullptr;
    for (const reading* r : fitting)
        if (r != chosen && characters_apart(chosen->text, r->text) < apart) return nullptr;
    return chosen;
}

// The entry of `fitting` that the page chardetng names reads.
const reading* named_reading(const std::vector<const reading*>& fitting) {
    const auto named = std::find_if(fitting.begin(), fitting.end(), [](const reading* r) { return r->named; });
    return named == fitting.end() ? nullptr : *named;
}

// Of several readings whose letters fit a language, the one charset-normalizer finds
// clearly the most coherent, when it offered them all.
const reading* most_coherent(std::vector<const reading*> fitting) {
    for (const reading* r : fitting)
        if (!r->coherence) return nullptr;  // a reading charset-normalizer did not weigh
    std::sort(fitting.begin(), fitting.end(),
              [](const reading* a, const reading* b) { return *a->coherence > *b->coherence; });
    if (*fitting[0]->coherence - *fitting[1]->coherence < clear_lead) return nullptr;
    return weighable_reading(fitting, fitting[0]);
}

// The codec of the one reading among those whose letters fit. A rare page's reading
// gives way to a common page's Latin one where the text tells no more: an English text
// (a borrowed word or a name is then most likely in windows-1252), or one word with
// letters beyond ASCII (a name or title: "Ökonomie", "Merci à tous"), in bytes without
// 0x80-0x9F (where DOS and Mac pages write their commonest letters and Windows pages
// their rarest). Elsewhere the two are as likely, and nothing tells them apart (Mac's
// German "Köln" is windows-1252's "Kšln", the Czech letter of a name; Mac Central
// European's Croatian "završila" its "zavräila"). Between common pages, the page
// chardetng names (where their texts differ enough to weigh), then the clearly most
// coherent; none where that leaves several.
std::optional<py::object> codec_the_letters_tell(std::vector<const reading*> fitting, bool dos_and_mac_letters) {
    std::erase_if(fitting, [](const reading* r) { return !page_is_plausible(*r); });
    if (fitting.empty()) return std::nullopt;
    const auto rare = [](const reading* r) { return is_rare_page(r->codec); };
    // rare pages chardetng does not weigh (all but ISO-8859-4)
    const auto unweighed_rare = [](const reading* r) { return is_rare_page(r->codec) && vrt::str(r->codec) != "iso8859-4"; };
    const auto common_latin = std::find_if(fitting.begin(), fitting.end(),
                                           [&](const reading* r) { return !rare(r) && r->letters.latin; });
    if (fitting.size() > 1 && common_latin != fitting.end()) {
        if (reads_as_english((*common_latin)->text)) std::erase_if(fitting, unweighed_rare);
        else if (!dos_and_mac_letters && (*common_latin)->letters.words_beyond_ascii <= 1)
            std::erase_if(fitting, [](const reading* r) { return is_dos_or_mac_page(r->codec); });
    }
    // A sentence whose page chardetng names: the ISO pages of a few languages give way
    // (Croatian "završila" in ISO-8859-2 is no "zavrđila" in ISO-8859-10, Catalan "obrirà"
    // no "obrirā" in ISO-8859-4); in a name they stay rivals ("Žalgiris" in ISO-8859-10,
    // "Źalgiris" in -2). So does a sentence whose only accent is in one word of its own,
    // when it is no English one: its other words show its language ("torno più tardi"); not
    // in a name, which may be another language's ("Besuch in Klaipėda").
    const auto one_word_of_its_language = [](const letters_seen& letters, py::handle text) {
        return letters.words >= words_of_a_sentence && letters.small_words_beyond_ascii > 0 && !reads_as_english(text);
    };
    const auto sentence_of_its_language = [&](const reading* r) {
        return r->letters.words_beyond_ascii > 1 || one_word_of_its_language(r->letters, r->text);
    };
    const auto named = std::find_if(fitting.begin(), fitting.end(), [&](const reading* r) {
        return r->named && !rare(r) && sentence_of_its_language(r);
    });
    if (named != fitting.end()) {
        // a sentence of another script than Latin in the page chardetng names: the DOS and
        // Mac pages' readings of it as another alphabet's letters ("δηαψδ" for Hebrew), or
        // as signs and box drawing, give way; one with half as many letters or more of its
        // own alphabet stays a rival (Mac Cyrillic's Bulgarian "лято" is cp1251's "лЯто":
        // chardetng does not weigh Mac pages)
        const letters_seen& named_letters = (*named)->letters;
        const bool named_alphabet = !named_letters.latin && named_letters.beyond_ascii >= letters_of_a_sentence;
        const auto same_letters = [&](const reading* r) {
            return r->letters.alphabet == named_letters.alphabet && r->letters.beyond_ascii * 2 >= named_letters.beyond_ascii;
        };
        std::erase_if(fitting, [&](const reading* r) {
            return named_alphabet ? rare(r) && !same_letters(r) : rare(r) && !is_dos_or_mac_page(r->codec);
        });
    }
    if (fitting.size() == 1) return fitting.front()->codec;
    if (std::any_of(fitting.begin(), fitting.end(), rare)) return std::nullopt;
    // Latin letters against another script's (a Danish word as five ideographs of UTF-16):
    // nothing weighs the two
    const bool latin = fitting.front()->letters.latin;
    if (!std::all_of(fitting.begin(), fitting.end(), [&](const reading* r) { return r->letters.latin == latin; }))
        return std::nullopt;
    const auto fewest_letters = std::min_element(fitting.begin(), fitting.end(), [](const reading* a, const reading* b) {
        return a->letters.beyond_ascii < b->letters.beyond_ascii;
    });
    // Letter statistics weigh words of a language, not a name or a borrowed word among
    // English ones ("Visit Baigė dėkoja" is cp1250's "Baigě děkoja" to chardetng).
    const letters_seen& fewest = (*fewest_letters)->letters;
    const bool english = reads_as_english(fitting.front()->text);
    const bool words_of_its_language = !english && one_word_of_its_language(fewest, fitting.front()->text);
    if (fewest.beyond_ascii < letters_of_a_sentence && ((fewest.words_beyond_ascii < 2 && !words_of_its_language) || english))
        return std::nullopt;
    const bool sentence = fewest.beyond_ascii >= letters_of_a_sentence || fewest.common_words_beyond_ascii >= 2 ||
                          words_of_its_language;
    if (fewest.beyond_ascii >= letters_to_weigh || sentence)
        if (const reading* r = weighable_reading(fitting, named_reading(fitting), sentence ? 1 : weighable_difference))
            return r->codec;
    if (const reading* coherent = most_coherent(fitting)) return coherent->codec;
    return std::nullopt;
}

std::vector<const reading*> fitting_readings(const std::vector<reading>& readings) {
    std::vector<const reading*> fitting;
    for (const reading& r : readings)
        if (r.fits()) fitting.push_back(&r);
    return fitting;
}

// True when the UTF-16 units (their high byte at `high`, 0 or 1, of each pair) are the
// letters of an alphabet whose block lies between U+0100 and U+1FFF (Greek, Cyrillic,
// Hebrew, Arabic, Thai), with ASCII blanks, figures and punctuation between them.
bool high_bytes_of_an_alphabet(std::string_view bytes, std::size_t high) {
    bool letters = false;
    for (std::size_t i = high; i + 1 - high < bytes.size(); i += 2) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        const auto low = static_cast<unsigned char>(bytes[i + 1 - 2 * high]);
        const bool ascii_sign = byte == 0 && low < 0x80 && !((low | 0x20) >= 'a' && (low | 0x20) <= 'z');
        if (byte >= 0x20 || (byte == 0 && !ascii_sign)) return false;
        letters = letters || byte != 0;
    }
    return letters;
}

// The UTF-16 order in which three of four units or more have a zero high byte (ASCII and
// Latin-1 characters) and the other order few: Latin text in UTF-16, whatever its
// letters (an English report with French and Irish names, Norwegian with a German
// street name). UTF-32 has zero bytes on both sides of a UTF-16 unit.
std::optional<const vrt::name*> latin_units_order(std::string_view bytes) {
    std::size_t units = 0, zero_high_le = 0, zero_high_be = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2, ++units) {
        zero_high_le += bytes[i + 1] == 0;
        zero_high_be += bytes[i] == 0;
    }
    const auto most = [&](std::size_t zero) { return units > 0 && zero * 4 >= units * 3; };
    const auto few = [&](std::size_t zero) { return zero * 4 < units; };
    if (most(zero_high_le) && few(zero_high_be)) return &utf16_le;
    if (most(zero_high_be) && few(zero_high_le)) return &utf16_be;
    return std::nullopt;
}

// A word or two beyond ASCII and no ASCII letter beside them ("и", "је", "Москва" in
// cp1251): every page reads a few such bytes as some letters. A word written again (a
// Markdown heading repeating its line, an HTML title its page's first words) tells no more.
constexpr std::size_t fewest_bytes_to_tell = 8;
bool too_few_to_tell(std::string_view bytes) {
    std::vector<std::string_view> words;  // distinct runs of bytes beyond ASCII, outside tags
    std::size_t beyond_ascii = 0, start = 0;
    bool in_tag = false;  // an HTML page's tags are no words of its text
    for (std::size_t i = 0; i <= bytes.size(); ++i) {
        const char c = i < bytes.size() ? bytes[i] : ' ';
        in_tag = (in_tag || c == '<') && c != '>';
        if (!in_tag && (c | 0x20) >= 'a' && (c | 0x20) <= 'z') return false;
        if (static_cast<unsigned char>(c) >= 0x80 && !in_tag) continue;
        const std::string_view word = bytes.substr(start, i - start);
        if (!word.empty() && std::find(words.begin(), words.end(), word) == words.end()) {
            words.push_back(word);
            beyond_ascii += word.size();
        }
        start = i + 1;
    }
    return beyond_ascii < fewest_bytes_to_tell;
}

// Whether a byte ends a line the evidence keeps: one with bytes beyond ASCII or control
// characters other than tabs and line ends (an escape of ISO-2022, a NUL).
bool tells_the_page(unsigned char byte) { return byte >= 0x80 || (byte < 0x20 && byte != '\t' && byte != '\r'); }

}  // namespace

std::optional<py::object> text_in(const py::bytes& data, py::handle codec) {
    try {
        return vrt::call_method(data, decode, codec);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeDecodeError) && !e.matches(PyExc_LookupError)) throw;
        return std::nullopt;
    }
}

evidence_sample evidence_of(const py::bytes& data) {
    const std::string_view bytes = data;
    if (bytes.size() <= evidence_bytes || nuls_look_wide(bytes)) {
        if (bytes.size() <= evidence_bytes) return {data, true};
        return {py::bytes(bytes.substr(0, evidence_bytes)), false};  // UTF-16 or UTF-32 has no lines to pick
    }
    std::string kept;
    bool whole = true;
    for (std::size_t start = 0; start < bytes.size();) {
        const std::size_t newline = bytes.find('\n', start);
        const std::size_t end = newline == std::string_view::npos ? bytes.size() : newline + 1;
        const std::string_view line = bytes.substr(start, end - start);
        start = end;
        if (!std::any_of(line.begin(), line.end(), [](char c) { return c != '\n' && tells_the_page(static_cast<unsigned char>(c)); }))
            continue;
        if (kept.size() + line.size() > evidence_bytes && !kept.empty()) {
            whole = false;
            break;
        }
        kept.append(line);
    }
    return {py::bytes(kept), whole};
}

std::optional<py::object> detected_codec(const evidence_sample& sample) {
    const py::bytes& data = sample.bytes;
    if (too_few_to_tell(data)) return std::nullopt;
    const py::list matches(charset_matches(data));
    double best = std::numeric_limits<double>::infinity();
    for (const py::handle match : matches) best = std::min(best, match.attr(chaos_attr).cast<double>());
    std::vector<reading> readings;
    add_matches_below(readings, data, matches, best + as_likely);
    if (const auto sure = sure_chardet_codec(data))
        if (auto found = reading_in(data, *sure)) add_reading(readings, std::move(*found));
    const std::optional<py::object> named_page = codec_of_label(page_guess(data));
    if (named_page)
        if (auto found = reading_in(data, *named_page)) {
            found->named = true;
            add_reading(readings, std::move(*found));
        }
    if (readings.empty()) return std::nullopt;
    const std::string_view bytes = data;
    const bool dos_and_mac_letters =
        std::any_of(bytes.begin(), bytes.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xE0) == 0x80; });
    const auto add_pages = [&](const auto& pages) {
        for (const char* page : pages)
            if (auto found = reading_in(data, py::str(page))) add_reading(readings, std::move(*found));
    };
    // Latin readings, and readings with no letters beyond ASCII (whose other bytes are
    // signs: "Sm¸rrebr¸d"), have the Latin pages' readings as rivals, and the DOS and Mac
    // pages' where the bytes hold their commonest letters or a detector proposed one of
    // them whose letters fit (Icelandic "Vegagerðin" in cp850 is cp775's Polish
    // "Vegagerąin"); not one that reads only signs ("21°C", "©"), which cp437 reads as others.
    if (std::any_of(readings.begin(), readings.end(),
                    [](const reading& r) { return r.letters.latin || r.letters.beyond_ascii == 0; })) {
        const bool dos_or_mac_proposed = std::any_of(readings.begin(), readings.end(), [](const reading& r) {
            return r.fits() && r.letters.beyond_ascii > 0 &&
                   std::any_of(std::begin(dos_and_mac_pages), std::end(dos_and_mac_pages),
                               [&](const char* page) { return vrt::str(r.codec) == page; });
        });
        add_pages(latin_pages);
        // ...and where no Windows or ISO reading fits, of Latin letters or of signs alone,
        // they are read too: a Croatian "Đurđevac" in cp852 is no four ideographs of UTF-16
        const bool latin_fits = std::any_of(readings.begin(), readings.end(), [](const reading& r) {
            return r.fits() && (r.letters.latin || r.letters.beyond_ascii == 0);
        });
        if (dos_and_mac_letters || dos_or_mac_proposed || !latin_fits) add_pages(dos_and_mac_pages);
    }
    // Cyrillic readings that fit have the other Cyrillic pages' readings as rivals (not a
    // stray Cyrillic letter for Italian "è", which KOI8-R reads as a sign).
    if (std::any_of(readings.begin(), readings.end(), [](const reading& r) { return r.fits() && r.letters.cyrillic; }))
        add_pages(cyrillic_pages);
    std::vector<const reading*> fitting = fitting_readings(readings);
    if (fitting.empty()) {  // the likeliest readings fit no language: the less likely ones that do
        add_matches_below(readings, data, matches, std::numeric_limits<double>::infinity());
        fitting = fitting_readings(readings);
    }
    if (!fitting.empty()) return codec_the_letters_tell(fitting, dos_and_mac_letters);
    // No reading fits: a script the letters above do not weigh, in the likeliest reading.
    if (readings.front().letters.unweighed_script) return readings.front().codec;
    return std::nullopt;
}

std::optional<py::object> wide_codec(const py::bytes& data) {
    const std::string_view bytes = data;
    const bool small = bytes.size() <= evidence_bytes;
    const std::string_view head_bytes = small ? bytes : bytes.substr(0, evidence_bytes);
    const py::bytes head = small ? data : py::bytes(head_bytes);
    std::vector<std::pair<py::object, bool>> fitting;  // codec, and its high bytes are those of one alphabet
    for (const vrt::name* codec : {&utf16_le, &utf16_be, &utf32_le, &utf32_be}) {
        const std::optional<reading> wide = reading_in(head, codec->get());
        if (!wide || !wide->fits()) continue;
        const std::size_t high = codec == &utf16_le ? 1 : 0;
        fitting.emplace_back(wide->codec, (codec == &utf16_le || codec == &utf16_be) &&
                                              high_bytes_of_an_alphabet(head_bytes, high));
    }
    if (fitting.size() == 1) return fitting.front().first;
    // Of two, the one whose high bytes are those of Greek, Cyrillic, Arabic or Thai letters
    // (the other reads them as ideographs: "Αθήνα" as "鄃렃긃봃넃"); nothing tells others apart.
    if (fitting.size() == 2 && fitting[0].second != fitting[1].second)
        return fitting[0].second ? fitting[0].first : fitting[1].first;
    // none fits one language: Latin text whose units tell the order
    if (const auto order = latin_units_order(head_bytes))
        if (reading_in(head, (*order)->get())) return py::reinterpret_borrow<py::object>((*order)->get());
    return std::nullopt;
}

}  // namespace feedwell
