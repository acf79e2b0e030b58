"""Files of the shapes a document store meets beside prose, loaded by feedwell's TextLoader
and BSHTMLLoader without an encoding given: names and addresses, short titles, CSV lines,
an English sentence with one foreign name, English with one accented letter or pound sign,
everyday one-line notes in Western languages (à, é, è, ô, €), CSV also through the host's CSV loader,
prose in the rarer code pages (Baltic, Vietnamese, Thai, Hebrew, Arabic, KOI8-R, Mac, DOS,
EUC, Big5-HKSCS, GB18030), ASCII, empty files, one byte, a megabyte, UTF-8 with a mark and
NULs, UTF-16 digits and words without a mark, HTML whose declared charset is not its own.

Each file is stored exactly, refused (one ValueError line naming it), declared (a false
HTML charset believed, Romanian ş read for ș: the README's readings), wrong (any other
text) or failed with a bad error (any other failure).
Prints the counts per shape and the wrong files; exits 1 when any file is wrong.
Run: .venv/bin/python bench/sweep_file_shapes.py [-v]
"""
from __future__ import annotations

import codecs
import logging
import sys
import tempfile
from collections import Counter, defaultdict
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "host"))

import community.feedwell  # noqa: E402,F401  (prepares the partitioner before any loader imports it)
from sweep_file_encodings import load, names_the_file  # noqa: E402  (one reading of a file for both sweeps)

logging.disable(logging.INFO)  # the loader's line per file

LATIN_PAGES = ["cp1250", "iso8859_2", "cp1252", "latin_1", "iso8859_15", "cp1254", "iso8859_9", "cp1257",
               "iso8859_13", "iso8859_16", "mac_roman", "cp437", "cp850", "iso8859_4", "iso8859_10"]

NAMES = [
    "Łódź, ul. Piotrkowska 104", "Antonín Dvořák", "İstanbul, Beyoğlu", "H. C. Ørsted", "Þingvellir",
    "Zürich Hauptbahnhof", "José Martínez, Málaga", "Kraków", "Šiauliai, Vilniaus g. 5", "Rīga, Brīvības iela 1",
    "Tallinn, Pärnu mnt 10", "Timișoara", "Göteborg", "Ærø", "São Paulo", "Søren Kierkegaard", "Gdańsk",
    "Český Krumlov", "Győr", "Reykjavík", "Ñandú S.A.", "François Müller", "Bjørn Dæhlie",
]
TITLES = [
    "Résumé", "Café", "Crème brûlée", "Naïve art", "Straße", "Ångström", "Déjà vu", "Žalgiris Kaunas", "Łąka",
    "Proszę", "Zażółć gęślą jaźń", "Příliš žluťoučký kůň", "Árvíztűrő tükörfúrógép", "Çağrı merkezi", "Smørrebrød",
    "Über uns", "Año nuevo", "Jahresbericht für 2024", "Informe anual", "Ökonomie", "Fiskeløkken", "Piñata",
]
CSV_ROWS = [
    "id;name;city;amount\n1;Jan Kowalski;Łódź;1 234,50\n2;Anna Nowak;Gdańsk;980,00\n3;Piotr Wiśniewski;Kraków;77,10\n",
    "id,name,city,amount\n1,Jürgen Müller,München,12.50\n2,Zoë Brontë,Lyon,8.00\n3,Ana Peña,Cádiz,3.75\n",
    "nr;nimi;linn;summa\n1;Jüri Tamm;Pärnu;15,00\n2;Mari Õun;Tartu;22,40\n",
    "code,naam,plaats\n7,Søren Ørsted,Århus\n8,Björk Guðmundsdóttir,Þingvellir\n",
    "no;ad;şehir;tutar\n1;Ayşe Yılmaz;İstanbul;1.250,00\n2;Mehmet Öztürk;İzmir;980,00\n",
    "id;jméno;město\n1;Jiří Novák;Brno\n2;Tomáš Dvořák;Plzeň\n",
    "id,vardas,miestas\n1,Jonas Žukauskas,Šiauliai\n2,Rūta Kęstutienė,Klaipėda\n",
]
MIXED = [
    "Please forward the invoice to Mr. Łukasz Wróblewski at the Warsaw office by Friday.\n",
    "The meeting with Antonín Dvořák's estate is moved to Tuesday at 10:00.\n",
    "Our supplier in İzmir confirmed the shipment of 40 pallets.\n",
    "Contact: Søren Ørsted, phone +45 12 34 56 78, email soren@example.com\n",
    "The quarterly figures were presented by Jürgen Weiß in the board room.\n",
    "Thanks to Zoë for the review of the draft.\n",
    "Visit to Þingvellir national park is planned for the second day.\n",
]
ENGLISH_ONE = [
    "The total price is £250 including delivery and installation at your premises.\n",
    "We enjoyed the café on the corner of the street near the station every morning.\n",
    "Please find attached my résumé for the position of senior accountant in your firm.\n",
    "Room rates start at £89 per night, breakfast included.\n",
    "Price: £5\n",
    "Meeting notes\n\nAttendees: John, Mary, Peter\nBudget approved: £12,000\nNext meeting: Monday\n",
    "The naïve approach fails when the input grows beyond a few thousand records.\n",
    "It is a long established fact that a reader will be distracted by the readable content of a page. "
    "The cost is ¼ of last year's and the temperature stays at 21°C in the hall. Copyright © 2024 ACME Ltd.\n",
]
PROSE = {
    "lithuanian": ("Įmonė baigė statyti naują sandėlį Šiauliuose. Darbuotojai dalyvaus papildomuose saugos "
                   "mokymuose. Energijos suvartojimas sumažėjo dvylika procentų.\n", ["cp1257", "iso8859_13", "iso8859_4"]),
    "latvian": ("Uzņēmums pabeidza jaunās noliktavas būvniecību Rīgā. Darbinieki apmeklēs papildu apmācības par "
                "drošību. Enerģijas patēriņš samazinājās par divpadsmit procentiem.\n", ["cp1257", "iso8859_13", "iso8859_4"]),
    "estonian": ("Ettevõte lõpetas uue lao ehitamise Tartus. Töötajad läbivad täiendava ohutuskoolituse. "
                 "Energiatarbimine vähenes kaksteist protsenti võrreldes eelmise aastaga.\n", ["cp1257", "iso8859_13", "iso8859_15", "iso8859_4"]),
    "romanian": ("Compania a finalizat construcția noului depozit din Timișoara. Angajații vor urma un curs "
                 "suplimentar de siguranță. Consumul de energie a scăzut cu doisprezece la sută.\n", ["iso8859_16"]),
    "romanian cedilla": ("Compania a finalizat construcţia noului depozit din Timişoara. Angajaţii vor urma un curs "
                         "suplimentar de siguranţă. Consumul de energie a scăzut cu doisprezece la sută.\n",
                         ["cp1250", "iso8859_2"]),
    "french": ("L'entreprise a achevé la construction du nouvel entrepôt à Lyon. Les employés suivront une "
               "formation complémentaire sur la sécurité. Œuvre coûteuse : 1 200 €.\n", ["iso8859_15", "mac_roman", "cp850", "cp1252"]),
    "german": ("Die Mitarbeiter erhalten eine zusätzliche Schulung. Urlaubsanträge müssen eine Woche früher "
               "gestellt werden. Größere Änderungen folgen.\n", ["cp437", "cp850", "mac_roman", "iso8859_15"]),
    "vietnamese": ("Công ty đã hoàn thành việc xây dựng kho mới tại Hà Nội. Nhân viên sẽ tham gia khóa đào tạo "
                   "bổ sung về an toàn lao động.\n", ["cp1258"]),
    "thai": ("บริษัทได้สร้างคลังสินค้าแห่งใหม่เสร็จแล้ว พนักงานจะได้รับการฝึกอบรมเพิ่มเติมเรื่องความปลอดภัย\n",
             ["cp874", "tis_620"]),
    "hebrew": ("החברה סיימה את בניית המחסן החדש בחיפה. העובדים יעברו הדרכה נוספת בנושא בטיחות בעבודה.\n",
               ["cp1255", "iso8859_8"]),
    "arabic": ("أنهت الشركة بناء المستودع الجديد في الدار البيضاء. سيحصل الموظفون على تدريب إضافي في مجال السلامة.\n",
               ["cp1256", "iso8859_6"]),
    "persian": ("شرکت ساخت انبار جدید را در تهران به پایان رساند. کارکنان آموزش ایمنی بیشتری خواهند دید.\n", ["cp1256"]),
    "russian": ("Компания завершила строительство нового склада в Казани. Сотрудники пройдут дополнительное "
                "обучение по технике безопасности.\n", ["koi8_r", "cp1251", "iso8859_5", "mac_cyrillic", "cp866"]),
    "korean": ("회사는 새 창고 건설을 완료했습니다. 직원들은 안전에 관한 추가 교육을 받게 됩니다.\n", ["euc_kr", "cp949"]),
    "japanese": ("会社は新しい倉庫の建設を完了しました。従業員は安全に関する追加研修を受けます。\n", ["euc_jp", "shift_jis", "cp932"]),
    "cantonese": ("公司已經完成新倉庫嘅建設。員工會接受額外嘅安全培訓。香港九龍尖沙咀。\n", ["big5hkscs", "big5"]),
    "chinese": ("公司已完成新仓库的建设。员工将接受额外的安全培训。\n", ["gb18030", "gbk", "gb2312"]),
}
# Everyday one-line notes in Western languages, with the accents such notes have.
NOTES = [
    "Merci à tous pour votre aide.", "Réunion à Paris demain.", "Prix : 25 € TTC, livraison à domicile.",
    "Rendez-vous à 14 h à la gare.", "Le café est prêt, servez-vous.", "Bonne fête à toi !", "À bientôt, bises.",
    "Très bien, c'est noté.", "Où est la clé du bureau ?", "Le dîner de Noël aura lieu vendredi.",
    "Pensez à éteindre la lumière en partant.", "Hôtel réservé pour deux nuits.", "Le côté nord est fermé.",
    "La città è bella.", "Perché no? Ci vediamo lunedì.", "Il caffè è pronto.", "Grazie mille, è perfetto.",
    "Più tardi passo in ufficio, così firmiamo.", "¿Dónde está la estación?", "Mañana no hay reunión.",
    "El informe está listo, revísalo por favor.", "¡Feliz cumpleaños, José!", "Obrigado pela atenção, até amanhã.",
    "A reunião é às 10 horas.", "Não há café na cozinha.", "Schöne Grüße aus München.", "Bitte die Tür schließen.",
    "Das Büro ist am Freitag geschlossen.", "Kosten: 40 € pro Person.", "Què en penseu? Fins demà.",
    "Tak for hjælpen, vi ses på mandag.", "Ha en trevlig helg, vi hörs på måndag.", "Meet me at the café at noon.",
    "The bill came to £12.50 with the tip.",
]
NOTE_PAGES = ["cp1252", "latin_1", "iso8859_15", "mac_roman", "cp850"]
# A word or two of UTF-16 without a mark: bytes that also read as UTF-8 full of control characters.
WIDE_WORDS = ["Москва", "Отчёт готов", "تقرير جاهز", "Київ", "Αθήνα", "שלום עולם", "東京", "서울 지사", "Привет, мир!",
              "Ελλάδα 2024", "مرحبا"]
SHORT_PAGES = {  # one line of each, the shape a title or a name has
    name: (text.split(".")[0].split("。")[0].split("।")[0][:40] + "\n", pages) for name, (text, pages) in PROSE.items()
}


def html_of(text: str, declared: str | None = None) -> str:
    meta = f'<meta charset="{declared}">' if declared else ""
    return f"<html><head>{meta}<title>T</title></head><body><p>{text}</p></body></html>\n"


def cases():
    """(shape, file name, bytes, expected text or None for 'read the utf-8 reference')."""
    for shape, items in (("names", NAMES), ("titles", TITLES), ("csv", CSV_ROWS), ("mixed", MIXED),
                         ("english + one", ENGLISH_ONE)):
        for item in items:
            for page in LATIN_PAGES:
                for suffix in (".txt", ".html", ".csv") if shape == "csv" else (".txt", ".html"):
                    text = html_of(item.strip()) if suffix == ".html" else item
                    try:
                        yield shape + (" (host loader)" if suffix == ".csv" else ""), suffix, text.encode(page), text, page
                    except UnicodeEncodeError:
                        pass
    for label, table in (("prose", PROSE), ("short line", SHORT_PAGES)):
        for name, (text, pages) in table.items():
            for page in pages:
                for suffix in (".txt", ".html"):
                    body = text if suffix == ".txt" else html_of(text.strip())
                    try:
                        yield f"{label}", suffix, body.encode(page), body, f"{name}/{page}"
                    except UnicodeEncodeError:
                        pass
    for note in NOTES:
        for page in NOTE_PAGES:
            for suffix in (".txt", ".html"):
                text = note + "\n" if suffix == ".txt" else html_of(note)
                try:
                    yield "everyday notes", suffix, text.encode(page), text, page
                except UnicodeEncodeError:
                    pass
    for word in WIDE_WORDS:
        for codec in ("utf-16-le", "utf-16-be"):
            yield "utf-16 words, no bom", ".txt", word.encode(codec), word, codec
    ascii_text = "Quarterly report\n\nRevenue grew 12% in Q3; costs fell to $4.5M.\nid,name\n1,Smith\n"
    yield "ascii", ".txt", ascii_text.encode(), ascii_text, "ascii"
    yield "ascii", ".html", html_of("Plain page").encode(), html_of("Plain page"), "ascii"
    yield "empty", ".txt", b"", "", "empty"
    yield "empty", ".html", b"", "", "empty"
    for byte in (0xE9, 0xA3, 0xB1, 0x80, 0xFF, 0xC4):
        yield "one byte", ".txt", bytes([byte]), None, f"0x{byte:02x}"
    long_text = ("Jahresbericht: Der Umsatz stieg um 12 % auf 4,5 Mio. €, Größe und Maß. " * 20 + "\n") * 800
    yield "1 MB", ".txt", long_text.encode("cp1252"), long_text, "cp1252"
    yield "1 MB", ".txt", long_text.encode("utf-8"), long_text, "utf-8"
    yield "1 MB", ".txt", long_text.encode("utf-16-le"), long_text, "utf-16-le"
    pl_long = (PROSE["lithuanian"][0] + "Łódź, Gdańsk, Kraków.\n") * 7000
    yield "1 MB", ".txt", pl_long.encode("cp1257"), pl_long, "cp1257"
    bom_nul = "Café\0 crème\0\0 à emporter\n"
    yield "utf-8 bom + nuls", ".txt", codecs.BOM_UTF8 + bom_nul.encode(), bom_nul, "utf-8-sig"
    yield "utf-8 bom + nuls", ".txt", codecs.BOM_UTF8 + b"abc" + b"\0" * 64, "abc" + "\0" * 64, "utf-8-sig"
    for digits in ("0123456789\n", "2024\n", "12,5;13,0;14,1\n", "42"):
        yield "utf-16 digits, no bom", ".txt", digits.encode("utf-16-le"), digits, "le"
        yield "utf-16 digits, no bom", ".txt", digits.encode("utf-16-be"), digits, "be"
    for text, real, declared in (("Café, Łódź", "cp1250", "iso-8859-1"), ("Zürich, Größe", "cp1252", "utf-8"),
                                 ("Компания", "cp1251", "iso-8859-1"), ("Компания", "koi8_r", "windows-1251"),
                                 ("員工手冊", "big5", "gb2312"), ("Ærø Smørrebrød", "latin_1", "shift_jis"),
                                 ("Café", "cp1252", "utf-16"), ("Pärnu", "iso8859_15", "us-ascii")):
        page = html_of(text, declared)
        yield "html lying charset", ".html", page.encode(real), page, f"{real} says {declared}"


# ISO-8859-2 and ISO-8859-16 write Romanian's ş and ș (ţ and ț) with the same bytes.
ROMANIAN_FORMS = str.maketrans("şţŞŢ", "șțȘȚ")


def declared_reading(shape: str, stored: list[str], expected: list[str]) -> bool:
    """The readings the README declares: an HTML file's false charset believed, Romanian
    read with the other form of ş and ţ."""
    fold = lambda texts: [t.translate(ROMANIAN_FORMS) for t in texts]  # noqa: E731
    return shape == "html lying charset" or fold(stored) == fold(expected)


def sweep(folder: Path, verbose: bool) -> dict:
    counts: dict = defaultdict(Counter)
    for index, (shape, suffix, data, text, label) in enumerate(cases()):
        path = folder / f"{index}{suffix}"
        path.write_bytes(data)
        if text is None:
            expected = None
        else:
            reference = folder / f"reference{suffix}"
            reference.write_text(text, encoding="utf-8", newline="")
            expected = load(reference)
        try:
            stored = load(path)
        except Exception as failure:  # noqa: BLE001  (any other failure is counted as such)
            outcome = "refused" if names_the_file(failure, path) else "BAD ERROR"
            counts[shape][outcome] += 1
            if verbose or outcome == "BAD ERROR":
                print(outcome, f"{shape:22} {label:28} {suffix:5}", repr(text[:50] if text else data[:8]),
                      repr(failure)[-60:])
            continue
        if expected is None or stored == expected:
            counts[shape]["stored exactly" if expected is not None else f"stored {stored!r}"] += 1
        elif declared_reading(shape, stored, expected):
            counts[shape]["declared"] += 1
        else:
            counts[shape]["WRONG"] += 1
            print("WRONG  ", f"{shape:22} {label:28} {suffix:5}", repr(" ".join(stored)[:50]), "for",
                  repr(" ".join(expected)[:50]))
    return counts


def main() -> int:
    with tempfile.TemporaryDirectory() as folder:
        counts = sweep(Path(folder), "-v" in sys.argv)
    for shape, counter in counts.items():
        print(f"{shape:22}", dict(counter))
    return 1 if any(c["WRONG"] or c["BAD ERROR"] for c in counts.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
