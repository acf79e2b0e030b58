"""Text and HTML files in the encodings such files come in, through document_loader:
the stored text is the file's text, or the load fails naming the file; never mojibake,
a byte-order mark kept as text, or an empty document."""
from __future__ import annotations

import codecs

import pytest
from bs4 import BeautifulSoup

from services.loopback import Reply

HANDBOOK = ("员工手册\n第一章 总则\n1. 为规范公司管理，保障员工合法权益，根据国家有关法律法规，结合本公司实际情况，"
            "制定本手册。\n2. 本手册适用于公司全体员工（含试用期员工）。\n第二章 考勤\n每周工作5天，每天8小时。"
            "迟到30分钟以上按旷工半天处理。\n")
HANDBOOK_TRADITIONAL = ("員工手冊\n第一章 總則\n1. 為規範公司管理，保障員工合法權益，根據國家有關法律法規，結合本公司實際情況，"
                        "制定本手冊。\n2. 本手冊適用於公司全體員工（含試用期員工）。\n")
HANDBOOK_JAPANESE = ("従業員ハンドブック\n第一章 総則\n1. 会社の管理を規範化し、従業員の権利を守るため、この手帳を定めます。\n"
                     "2. この手帳は全従業員（試用期間中の者を含む）に適用します。\n")
REPORT = "Quarterly report\n\nRevenue grew in the north region.\n"
RARE = "刘䶮的家谱记载了𠀾字。\n"  # characters GB18030 holds and GBK does not
GBK_PAGE = ('<html><head><meta charset="gbk"><title>泵</title></head><body><p>保持低压。</p><p>每周检查阀门。</p>'
            '</body></html>').encode("gbk")


def as_page(text: str) -> str:
    return f"<html><body><p>{text}</p></body></html>"


def titled_page(text: str) -> str:
    return f"<html><head><title>T</title></head><body><p>{text}</p></body></html>\n"


# file name, the file's bytes, its text
TEXT_FILES = [
    ("utf-8", "handbook.txt", HANDBOOK.encode("utf-8"), HANDBOOK),
    ("utf-8 with its mark", "handbook.txt", codecs.BOM_UTF8 + HANDBOOK.encode("utf-8"), HANDBOOK),
    ("utf-16 with its mark", "handbook.txt", HANDBOOK.encode("utf-16"), HANDBOOK),
    ("utf-16le", "handbook.txt", HANDBOOK.encode("utf-16-le"), HANDBOOK),
    ("utf-16be", "handbook.txt", HANDBOOK.encode("utf-16-be"), HANDBOOK),
    # its mark begins with UTF-16's: read as UTF-16, the text has a NUL after each letter
    ("utf-32 with its mark", "report.txt", REPORT.encode("utf-32"), REPORT),
    ("utf-32 with its mark, few characters", "note.txt", "Hi\n".encode("utf-32"), "Hi\n"),
    # a Western code page also reads these bytes, as text with control characters in it
    ("utf-16le, a few characters", "note.txt", "际情况，制定本手".encode("utf-16-le"), "际情况，制定本手"),
    ("utf-16le, latin letters only", "report.txt", REPORT.encode("utf-16-le"), REPORT),
    ("utf-16be, latin letters only", "report.txt", REPORT.encode("utf-16-be"), REPORT),
    ("gbk", "handbook.txt", HANDBOOK.encode("gbk"), HANDBOOK),
    ("gbk, line ends as Windows writes them", "handbook.txt", HANDBOOK.replace("\n", "\r\n").encode("gbk"), HANDBOOK),
    ("gb18030", "handbook.txt", (HANDBOOK + RARE).encode("gb18030"), HANDBOOK + RARE),
    ("big5", "handbook.txt", HANDBOOK_TRADITIONAL.encode("big5"), HANDBOOK_TRADITIONAL),
    ("shift-jis", "handbook.txt", HANDBOOK_JAPANESE.encode("shift_jis"), HANDBOOK_JAPANESE),
    # seven-bit bytes, which also read as UTF-8 with escape characters in the text
    ("iso-2022-jp", "handbook.txt", HANDBOOK_JAPANESE.encode("iso2022_jp"), HANDBOOK_JAPANESE),
    ("iso-2022-kr", "note.txt", "Hello 세계, 직원 안내서\n".encode("iso2022_kr"), "Hello 세계, 직원 안내서\n"),
    ("utf-8 with terminal colours", "build.txt", b"\x1b[31merror\x1b(B\x1b[m: caf\xc3\xa9\n", "\x1b[31merror\x1b(B\x1b[m: café\n"),
    ("gbk html declaring its charset", "pumps.html", GBK_PAGE, "泵保持低压。每周检查阀门。"),
    ("gb2312 html declaring it the old way", "pumps.html",
     ('<html><head><meta http-equiv="Content-Type" content="text/html; charset=gb2312"><title>泵</title></head>'
      '<body><p>保持低压。</p></body></html>').encode("gb2312"), "泵保持低压。"),
    ("utf-8 html declaring utf-16", "pumps.html",
     '<html><head><meta charset="utf-16"><title>泵</title></head><body><p>保持低压。</p></body></html>'.encode("utf-8"),
     "泵保持低压。"),
    ("utf-8 html with its mark", "pumps.html",
     codecs.BOM_UTF8 + "<html><body><p>保持低压。</p></body></html>".encode("utf-8"), "保持低压。"),
    # a page saved as UTF-8 keeps the older charset its template declares: the bytes tell
    ("utf-8 html declaring latin-1", "menu.html",
     '<html><head><meta charset="iso-8859-1"></head><body><p>Café crème 员工手册</p></body></html>'.encode("utf-8"),
     "Café crème 员工手册"),
    ("utf-8 html declaring windows-1252 the old way", "menu.html",
     ('<html><head><meta http-equiv="Content-Type" content="text/html; charset=windows-1252"></head>'
      '<body><p>naïve café</p></body></html>').encode("utf-8"), "naïve café"),
    ("utf-8 xhtml declaring latin-1", "menu.html",
     '<?xml version="1.0" encoding="ISO-8859-1"?><html><body><p>Café 员工手册</p></body></html>'.encode("utf-8"),
     "Café 员工手册"),
    ("latin-1 html declaring it", "menu.html",
     '<html><head><meta charset="iso-8859-1"></head><body><p>Café crème</p></body></html>'.encode("latin-1"),
     "Café crème"),
    # windows-1252 text under the names it was written with: its quotes, dash and euro sign
    ("windows-1252 html declaring latin-1", "menu.html",
     '<html><head><meta charset="iso-8859-1"></head><body><p>“Café” costs 5 € – naïve</p></body></html>'.encode("cp1252"),
     "“Café” costs 5 € – naïve"),
    ("windows-1252 html declaring ascii", "menu.html",
     '<html><head><meta charset="us-ascii"></head><body><p>“Café” costs 5 €</p></body></html>'.encode("cp1252"),
     "“Café” costs 5 €"),
    # other pages read the pound sign as a letter glued to the figure: "Ł250", "Ż250", "ú250"
    ("english in windows-1252 with one pound sign", "quote.txt",
     "The total price is £250 including delivery and installation at your premises.\n".encode("cp1252"),
     "The total price is £250 including delivery and installation at your premises.\n"),
    # English with one accent or pound sign, whose rival readings come from DOS and Mac
    # pages ("cafķ" in cp775, "cafť" in Mac Central European, a Korean syllable inside
    # "Résumé", Lithuanian "ųkonomie") or give a letter glued to the figure ("Ł5")
    ("english in windows-1252 with one é", "note.txt", "The café on the corner opens at eight.\n".encode("cp1252"),
     "The café on the corner opens at eight.\n"),
    ("english in latin-1 with one é, a page declaring nothing", "note.html",
     as_page("Please send your résumé by Friday.").encode("latin_1"), "Please send your résumé by Friday."),
    ("a short line with a pound sign", "price.txt", "Price: £5\n".encode("cp1252"), "Price: £5\n"),
    ("a word a double-byte page reads into another script", "cv.html", as_page("Résumé").encode("cp1252"), "Résumé"),
    ("a title whose one letter a Baltic DOS page reads as ų", "title.html", titled_page("Ökonomie").encode("cp1252"),
     "TÖkonomie\n"),
    # its readings in the other pages show a bracket ("Z〉ich") or a sign inside the word
    ("a DOS name", "place.txt", "Zürich Hauptbahnhof".encode("cp437"), "Zürich Hauptbahnhof"),
    # the detector's likeliest reading is Mac Central European ("vŠllalat", a capital inside
    # a word); windows-1252 reads it as Portuguese-looking "Gyõrben", cp1250 as Hungarian:
    # among ten words of its letters, the page chardetng names
    ("a Hungarian line in its Windows page", "memo.txt",
     "Ref. 2024-07 (ACME GmbH): A vállalat befejezte az új raktár építését Győrben.\r\n".encode("cp1250"),
     "Ref. 2024-07 (ACME GmbH): A vállalat befejezte az új raktár építését Győrben.\n"),
    # one Czech line reads as Italian in windows-1252 ("dokonèila"): the page chardetng names
    ("a Czech line a Western page reads as Italian", "line.html",
     as_page("Společnost dokončila stavbu nového skladu v Brně.").encode("cp1250"),
     "Společnost dokončila stavbu nového skladu v Brně."),
    # line ends as Python's text files read them, whatever the encoding
    ("utf-8, old Mac and Windows line ends", "notes.txt", "Café\rCrème\r\nFin\r".encode("utf-8"), "Café\nCrème\nFin\n"),
    ("utf-16 with its mark, Windows line ends", "notes.txt", "Café\r\nCrème\r".encode("utf-16"), "Café\nCrème\n"),
    ("big5 html declaring nothing", "handbook.html",
     f"<html><body><p>{HANDBOOK_TRADITIONAL}</p></body></html>".encode("big5"), HANDBOOK_TRADITIONAL),
]


# Texts that code pages of one region read alike: with the same mess to a detector, the
# wrong page's text is told by its letters (ł read as ³, ş as þ beside ç, č as è beside ø).
POLISH = ("Firma zakończyła budowę nowego magazynu w Łodzi. Pracownicy otrzymają dodatkowe szkolenie z zasad "
          "bezpieczeństwa. Zużycie energii spadło o dwanaście procent w porównaniu z ubiegłym rokiem.\n")
CZECH = ("Společnost dokončila stavbu nového skladu v Brně. Zaměstnanci absolvují další školení o bezpečnosti práce. "
         "Spotřeba energie klesla o dvanáct procent oproti loňskému roku. Žádost o dovolenou je třeba podat nejméně "
         "týden předem. Příčinou zpoždění byly potíže s dodávkou součástek od zahraničního dopravce.\n")
TURKISH = ("Şirket geçen yılın sonunda yeni depo inşaatını tamamladı. Çalışanlar iş güvenliği konusunda ek bir eğitim "
           "alacaklar. İzin talepleri en az bir hafta önceden yapılmalıdır.\n")
HUNGARIAN = ("A vállalat befejezte az új raktár építését Győrben. A munkatársak további munkavédelmi oktatáson "
             "vesznek részt. Az energiafogyasztás tizenkét százalékkal csökkent az előző évhez képest.\n")
GERMAN = "Die Mitarbeiter erhalten eine zusätzliche Schulung. Urlaubsanträge müssen eine Woche früher gestellt werden.\n"
SWEDISH = ("De anställda får ytterligare utbildning i arbetsmiljö och säkerhet. Energiförbrukningen minskade med "
           "tolv procent jämfört med förra året.\n")
RUSSIAN = "Компания завершила строительство нового склада. Сотрудники пройдут дополнительное обучение.\n"
UKRAINIAN = "Компанія завершила будівництво нового складу у Львові. Працівники пройдуть додаткове навчання.\n"
GREEK = "Η εταιρεία ολοκλήρωσε την κατασκευή της νέας αποθήκης. Οι εργαζόμενοι θα παρακολουθήσουν εκπαίδευση.\n"
ARABIC = "أنهت الشركة بناء المستودع الجديد. سيحصل الموظفون على تدريب إضافي في مجال السلامة المهنية.\n"

LEGACY_PAGES = [
    ("polish", POLISH, "cp1250"), ("polish", POLISH, "iso8859_2"), ("polish, one line", POLISH[:49], "cp1250"),
    ("czech", CZECH, "cp1250"), ("czech", CZECH, "iso8859_2"),
    ("turkish", TURKISH, "cp1254"), ("turkish", TURKISH, "iso8859_9"), ("turkish, one line", TURKISH[:57], "cp1254"),
    ("hungarian", HUNGARIAN, "cp1250"), ("hungarian", HUNGARIAN, "iso8859_2"),
    ("german", GERMAN, "cp1252"), ("swedish", SWEDISH, "latin_1"),
    ("russian", RUSSIAN, "cp1251"), ("russian", RUSSIAN, "koi8_r"), ("russian", RUSSIAN, "cp866"),
    ("ukrainian", UKRAINIAN, "koi8_u"), ("greek", GREEK, "cp1253"), ("greek", GREEK, "iso8859_7"),
    ("arabic", ARABIC, "cp1256"), ("russian", RUSSIAN, "utf-16-le"), ("arabic", ARABIC, "utf-16-be"),
]


@pytest.mark.parametrize("file_name", ["report.txt", "report.html"])
@pytest.mark.parametrize("text, codec", [row[1:] for row in LEGACY_PAGES], ids=[f"{r[0]} in {r[2]}" for r in LEGACY_PAGES])
def test_a_text_in_a_code_page_of_its_region_is_stored_as_itself(feedwell, tmp_path, file_name, text, codec):
    page = file_name.endswith(".html")
    path = write(tmp_path, file_name, (as_page(text) if page else text).encode(codec))

    docs = feedwell.document_loader.invoke({"file_path": path, "urls": []})["docs"]

    assert [d.page_content for d in docs] == [text]


# Honest texts holding a NUL or control characters: file name, bytes, the text stored
CONTROLS = [
    ("a log padded with NULs after a crash", "server.txt",
     b"12:00:01 started\n12:00:07 request served\n" + b"\0" * 4096, "12:00:01 started\n12:00:07 request served\n" + "\0" * 4096),
    ("utf-8 with one NUL", "notes.txt", "Café crème\0 à emporter\n".encode(), "Café crème\0 à emporter\n"),
    ("a windows-1252 report whose pages a form feed splits", "report.txt",
     ("Jahresbericht 2023\r\nDer Umsatz stieg um 12 % auf 4,5 Mio. € – die Kosten für Rohstoffe fielen.\r\n\f"
      "Seite 2: Ausblick für das nächste Jahr, größere Märkte.\r\n").encode("cp1252"),
     "Jahresbericht 2023\nDer Umsatz stieg um 12 % auf 4,5 Mio. € – die Kosten für Rohstoffe fielen.\n\f"
     "Seite 2: Ausblick für das nächste Jahr, größere Märkte.\n"),
    ("utf-8 ending in a DOS end-of-file byte", "notes.txt", "Café crème\r\n".encode() + b"\x1a", "Café crème\n\x1a"),
    ("windows-1252 ending in a DOS end-of-file byte", "rapport.txt",
     "Rapport annuel : le café crème à la française, été 2024.\r\n".encode("cp1252") + b"\x1a",
     "Rapport annuel : le café crème à la française, été 2024.\n\x1a"),
    ("windows-1252 with terminal colours", "build.txt",
     "\x1b[31merreur\x1b[0m : le café est prêt à être servi, la crème brûlée aussi\n".encode("cp1252"),
     "\x1b[31merreur\x1b[0m : le café est prêt à être servi, la crème brûlée aussi\n"),
]


@pytest.mark.parametrize("file_name, data, text", [row[1:] for row in CONTROLS], ids=[row[0] for row in CONTROLS])
def test_a_text_with_nuls_or_control_characters_is_stored_as_itself(feedwell, tmp_path, file_name, data, text):
    path = write(tmp_path, file_name, data)

    docs = feedwell.document_loader.invoke({"file_path": path, "urls": []})["docs"]

    assert [d.page_content for d in docs] == [text]


def write(tmp_path, name: str, data: bytes) -> str:
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


@pytest.mark.parametrize("file_name, data, text", [row[1:] for row in TEXT_FILES], ids=[row[0] for row in TEXT_FILES])
def test_a_file_is_stored_as_the_text_it_holds(feedwell, tmp_path, file_name, data, text):
    path = write(tmp_path, file_name, data)

    docs = feedwell.document_loader.invoke({"file_path": path, "urls": []})["docs"]

    assert [d.page_content for d in docs] == [text]
    assert docs[0].metadata["source"] == path


def test_files_in_every_encoding_load_side_by_side(feedwell, tmp_path):
    paths = [write(tmp_path, f"{index}-{row[1]}", row[2]) for index, row in enumerate(TEXT_FILES)]

    for _ in range(2):  # and again, as a service loads file after file
        results = feedwell.document_loader.batch([{"file_path": path, "urls": []} for path in paths])
        assert [[d.page_content for d in result["docs"]] for result in results] == [[row[3]] for row in TEXT_FILES]


def test_the_html_title_is_read_in_the_declared_charset(feedwell, tmp_path):
    path = write(tmp_path, "pumps.html", GBK_PAGE)
    (doc,) = feedwell.loader({"loader_name": "auto", "file_path": path}, "通用html解析器")
    assert doc.metadata["title"] == "泵"


# file name, bytes, what the error says besides the path
UNDECIDED = [
    ("a few characters fit several encodings", "short.txt", "公司".encode("gbk"), "cannot tell the encoding"),
    ("not text at all", "data.txt", bytes(range(256)) * 8, "cannot tell the encoding"),
    ("a byte-order mark the text does not follow", "marked.txt", codecs.BOM_UTF8 + "员工".encode("gbk"),
     "does not decode as utf-8-sig, the encoding its byte-order mark gives"),
    ("a declared charset the text is not in", "pumps.html",
     '<meta charset="gbk"><p>保持低压。</p>'.encode("utf-8") + b"\xff", "does not decode as gb18030, the charset it declares"),
    ("a charset nobody knows", "pumps.html", b'<meta charset="x-no-such-charset"><p>caf\xe9</p>',
     "does not decode as x-no-such-charset, the charset it declares"),
    # valid UTF-8, but with UTF-16's NULs: the error does not call it "not UTF-8"
    ("letters glued to a Chinese character in UTF-16 without a mark", "short.txt", "ab中".encode("utf-16-le"),
     "reads as UTF-8 only with the NULs of UTF-16 or UTF-32 text"),
    # one letter apart, the readings of a name or title leave nothing to weigh: Þ is
    # Turkish Ş, Vietnamese an accent on no letter
    ("a name whose one letter several languages write", "name.html", titled_page("Þingvellir").encode("cp1252"),
     "cannot tell the encoding"),
    ("an english line with one letter several languages write", "visit.html",
     titled_page("Visit to Þingvellir national park is planned for the second day.").encode("cp1252"),
     "cannot tell the encoding"),
    # windows-1252 reads its é as a low quote after the word ("Caf‚"), Mac Central European
    # as a Latvian word ("Cafā"): a DOS page and a Mac page, and nothing tells which
    ("a DOS title that a Mac page reads as another word", "title.html",
     titled_page("Café").encode("cp437"), "cannot tell the encoding"),
    # DOS and Mac files whose one likeliest reading chardet is sure of, with a sign inside
    # a word: "S¸ren", "Krak—w", "Na‹ve"
    ("a Baltic name read with a cedilla inside", "name.txt", "Søren Kierkegaard".encode("cp1257"),
     "cannot tell the encoding"),
    ("a Mac name read with a dash inside", "name.txt", "Kraków".encode("mac_roman"), "cannot tell the encoding"),
    ("a DOS title read with a quote inside", "title.txt", "Naïve art".encode("cp437"), "cannot tell the encoding"),
]


@pytest.mark.parametrize("file_name, data, message", [row[1:] for row in UNDECIDED], ids=[row[0] for row in UNDECIDED])
def test_a_file_whose_text_cannot_be_told_fails_naming_it(feedwell, tmp_path, file_name, data, message):
    path = write(tmp_path, file_name, data)

    with pytest.raises(ValueError) as failure:
        feedwell.document_loader.invoke({"file_path": path, "urls": []})

    assert path in str(failure.value) and message in str(failure.value)


HTML_FILES = [row for row in TEXT_FILES if row[1].endswith(".html")]


def served_by_path(web_site, bodies: dict[str, bytes]) -> None:
    """Each next request gets the body of its path, in a reply that names no charset."""
    web_site.script(*[lambda request: Reply(200, bodies[request.path], headers={"Content-Type": "text/html"})]
                    * len(bodies))


def test_a_web_page_whose_reply_names_no_charset_is_read_as_its_file_would_be(feedwell, web_site):
    bodies = {f"/{index}": row[2] for index, row in enumerate(HTML_FILES)}
    loader = feedwell.AsyncHtmlLoader([web_site.url + path for path in bodies])

    for _ in range(2):  # and again
        served_by_path(web_site, bodies)
        docs = loader.load()
        # the text the HTML file loader gives the same bytes (its text of the page's markup)
        assert [BeautifulSoup(d.page_content, "lxml").get_text("") for d in docs] == [row[3] for row in HTML_FILES]
    assert docs[[row[0] for row in HTML_FILES].index("gbk html declaring its charset")].metadata["title"] == "泵"


@pytest.mark.parametrize("data, message", [row[2:] for row in UNDECIDED], ids=[row[0] for row in UNDECIDED])
def test_a_web_page_whose_text_cannot_be_told_fails_naming_it(feedwell, web_site, data, message):
    served_by_path(web_site, {"/page": data})
    loader = feedwell.AsyncHtmlLoader([web_site.url + "/page?token=S3CRET"])

    with pytest.raises(ValueError) as failure:
        loader.load()

    assert f"{web_site.url}/page?token=***" in str(failure.value) and message in str(failure.value)
    assert "S3CRET" not in str(failure.value)


def test_a_loader_given_an_encoding_reads_the_file_in_it(feedwell, tmp_path):
    path = write(tmp_path, "handbook.txt", HANDBOOK.encode("gbk"))

    assert [d.page_content for d in feedwell.TextLoader(path, encoding="gbk").load()] == [HANDBOOK]
    assert [d.page_content for d in feedwell.TextLoader(path).load()] == [HANDBOOK]
    with pytest.raises(RuntimeError, match="Error loading"):  # LangChain's own reading, as it was given
        feedwell.TextLoader(path, encoding="utf-8").load()
