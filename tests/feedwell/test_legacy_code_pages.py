"""Files in legacy code pages whose readings in other pages also look like text: each is
stored as the text it holds or refused with one line naming it, never stored as another
page's reading; the everyday notes, sentences and words such pages hold load."""
from __future__ import annotations

import codecs
import unicodedata
from concurrent.futures import ThreadPoolExecutor

import pytest

from services.loopback import Reply


def page(text: str) -> str:
    return f"<html><head><title>T</title></head><body><p>{text}</p></body></html>\n"


def markdown(line: str) -> str:
    """A note whose heading repeats its first line."""
    return f"# {line}\n\n{line}\n"


def cp1258(text: str) -> bytes:
    """Vietnamese as Windows writes it in cp1258: tone marks as combining characters."""
    written = []
    for char in text:
        try:
            char.encode("cp1258")
            written.append(char)
            continue
        except UnicodeEncodeError:
            pass
        base, *marks = unicodedata.normalize("NFD", char)
        for kept in [None, *marks]:
            form = unicodedata.normalize("NFC", base + (kept or "")) + "".join(m for m in marks if m != kept)
            try:
                form.encode("cp1258")
                written.append(form)
                break
            except UnicodeEncodeError:
                continue
    return "".join(written).encode("cp1258")


def load(feedwell, path: str) -> str:
    (doc,) = feedwell.document_loader.invoke({"file_path": path, "urls": []})["docs"]
    return doc.page_content


SLOVAK = "Spoločnosť dokončila stavbu nového skladu v Žiline."
HUNGARIAN = "A vállalat befejezte az új raktár építését Győrben."
CROATIAN = "Tvrtka je završila izgradnju novog skladišta u Zagrebu."
SPANISH = "La empresa terminó la construcción del nuevo almacén en Málaga."
GERMAN = "Die Firma hat das neue Lager in Köln früher als geplant eröffnet."
UKRAINIAN = "Компанія завершила будівництво нового складу у Львові."
CAFE = "The café on the corner serves résumé-writing workshops every Thursday."
VIETNAMESE = "Công ty đã hoàn thành việc xây dựng kho mới tại Hà Nội. Nhân viên sẽ tham gia khóa đào tạo bổ sung."

# Files whose other pages' readings fit a language too, or show as control characters:
# file name, bytes, the text stored (None: refused, naming the file)
ITALIAN = ("L'azienda ha completato la costruzione del nuovo magazzino a Torino. I dipendenti seguiranno un corso "
           "aggiuntivo sulla sicurezza sul lavoro. Il consumo di energia è calato del dodici per cento rispetto "
           "all'anno scorso. Le richieste di ferie vanno presentate almeno una settimana prima.\n")
READINGS = [
    # ť and Ž read as cp1250's "»" and "®" at a word's edge
    ("slovak.txt", (SLOVAK + "\n").encode("iso8859_2"), SLOVAK + "\n"),
    ("slovak.html", page(SLOVAK).encode("iso8859_2"), "T" + SLOVAK + "\n"),
    # the detector's one match is Mac Central European ("vŠllalat")
    ("hungarian.md", markdown(HUNGARIAN).encode("cp1250"), markdown(HUNGARIAN)),
    # ISO-8859-16 reads š as č ("zavrčila"), a page for Romanian's ș and ț
    ("croatian.md", markdown(CROATIAN).encode("iso8859_2"), markdown(CROATIAN)),
    ("spanish.html", page(SPANISH).encode("cp850"), "T" + SPANISH + "\n"),
    # windows-1252 reads it as "Kšln frŸher"
    ("german.txt", (GERMAN + "\n").encode("mac_roman"), GERMAN + "\n"),
    ("ukrainian.txt", (UKRAINIAN + "\n").encode("mac_cyrillic"), UKRAINIAN + "\n"),
    # with Windows line ends, Mac Central European reads it as "cafť … rťsumť"
    ("cafe.txt", (CAFE + "\r\n").encode("cp1252"), CAFE + "\n"),
    # UTF-16 without a mark whose UTF-8 reading is a control character in every other byte
    ("moscow.txt", "Москва".encode("utf-16-le"), "Москва"),
    ("moscow-be.txt", "Москва".encode("utf-16-be"), "Москва"),
    ("report.txt", "Отчёт готов".encode("utf-16-le"), "Отчёт готов"),
    ("arabic.txt", "تقرير جاهز".encode("utf-16-be"), "تقرير جاهز"),
    ("thai.txt", "รายงานประจำปี".encode("utf-16-le"), "รายงานประจำปี"),
    # UTF-16 without a mark of Latin letters no one language writes together, or of two letters
    ("letters.txt", "ab".encode("utf-16-le"), "ab"),
    ("street.txt", "Grünerløkka, Oslo\n".encode("utf-16-le"), "Grünerløkka, Oslo\n"),
    ("guests.txt", "Guests: Renée, Seán and Chloë; dessert: crème brûlée, £8.\n".encode("utf-16-be"),
     "Guests: Renée, Seán and Chloë; dessert: crème brûlée, £8.\n"),
    # no UTF-8 at all, and read as ideographs the other way round ("鄃렃긃봃넃")
    ("athens.txt", "Αθήνα".encode("utf-16-le"), "Αθήνα"),
    ("athens-be.txt", "Αθήνα 2024".encode("utf-16-be"), "Αθήνα 2024"),
    # everyday notes whose à and è cp1250 reads as Slovak ŕ and Czech č
    ("merci.txt", "Merci à tous pour votre aide.".encode("cp1252"), "Merci à tous pour votre aide."),
    ("reunion.txt", "Réunion à Paris demain.".encode("latin_1"), "Réunion à Paris demain."),
    ("prix.txt", "Prix : 25 € TTC, livraison à domicile.".encode("cp1252"), "Prix : 25 € TTC, livraison à domicile."),
    # ISO-8859-15's euro sign is windows-1252's "¤"
    ("prix-15.txt", "Prix : 25 € TTC, livraison à domicile.".encode("iso8859_15"),
     "Prix : 25 € TTC, livraison à domicile."),
    ("citta.txt", "La città è bella.".encode("iso8859_15"), "La città è bella."),
    ("vietnamese.txt", cp1258(VIETNAMESE), cp1258(VIETNAMESE).decode("cp1258")),
    ("vietnamese-page.txt", cp1258((VIETNAMESE + "\n") * 60), cp1258((VIETNAMESE + "\n") * 60).decode("cp1258")),
    # a German sentence whose only accent is a Mac "ö": windows-1252's "Kšln" fits Czech too
    ("cologne.txt", "Die Firma hat den Bau des neuen Lagers in Köln abgeschlossen.\n".encode("mac_roman"), None),
    # a Danish name in Mac Roman: cp1250 reads "Sżren Żrsted", cp1257 "Særen Ærsted"
    ("contact.txt", "Contact: Søren Ørsted, phone +45 12 34 56 78\n".encode("mac_roman"), None),
    # one word of another script than Latin, its heading repeating it: Korean read as
    # Cyrillic "ОШГЛ", Thai and Bulgarian as three ideographs
    ("notice.md", markdown("안내").encode("euc_kr"), None),
    ("hello.md", markdown("สวัสดี").encode("cp874"), None),
    ("stork.md", markdown("Щъркел").encode("iso8859_5"), None),
    # Mac Cyrillic, whose capitals cp1251 reads as quotes and whose "я" as "Я" ("‘толична
    # … лЯто"), and whose Bulgarian or Serbian line KOI8-R reads as capitals: refused
    ("sofia.txt", "Столична община ще ремонтира това лято тротоарите.\n".encode("mac_cyrillic"), None),
    ("novi-sad.txt", "Доћи ћу касније, вечера је у фрижидеру.\n".encode("mac_cyrillic"), None),
    # a DOS line no byte 0x80-0x9F of which tells its page: cp850's Icelandic is cp775's
    # Polish "Vegagerąin", cp861's ð cp437's "î" ("lokaî"); refused
    ("roads.md", markdown("Vegagerðin hefur lokað þjóðveginum um Hellisheiði.").encode("cp850"), None),
    ("home.txt", "Ég kem heim um sexleytið, ekki gleyma að gefa kettinum.\n".encode("cp861"), None),
    # a DOS word that no Windows page reads as letters: cp852's Croatian is no four ideographs
    # of UTF-16 ("텵狐敶慣"), cp852's Czech no Turkish "Pıihl\u00A0çka"
    ("town.txt", "Đurđevac".encode("cp852"), None),
    ("form.txt", "Přihláška".encode("cp852"), "Přihláška"),
    # á in cp850 is windows-1252's no-break space ("tr\u00A0fico"), ç and ã in cp860 its
    # "‡„" ("Aten‡„o"), ü in cp437 a superscript ("Stadtbⁿcherei")
    ("traffic.txt", "El ayuntamiento cortará el tráfico en la calle Mayor.\n".encode("cp850"),
     "El ayuntamiento cortará el tráfico en la calle Mayor.\n"),
    ("notice.html", page("Atenção").encode("cp860"), None),
    ("library.md", markdown("Die Stadtbücherei bleibt im August geschlossen.").encode("cp1252"),
     markdown("Die Stadtbücherei bleibt im August geschlossen.")),
    # a Latvian word its heading repeats: windows-1254 reads "Ûdens"
    ("water.md", markdown("Ūdens").encode("cp1257"), None),
    # two Chinese characters of GB2312 that are UTF-8 too, an accent on no letter ("\u0368\u05AA")
    ("notice.txt", "通知".encode("gb2312"), None),
    # everyday notes of one accented word, the other words showing their language
    ("keys.txt", "Ho lasciato le chiavi sul tavolo, torno più tardi.\n".encode("cp1252"),
     "Ho lasciato le chiavi sul tavolo, torno più tardi.\n"),
    ("party.txt", "Ik ben om half zes thuis, de ideeën voor het feest bespreken we dan.\n".encode("latin_1"),
     "Ik ben om half zes thuis, de ideeën voor het feest bespreken we dan.\n"),
    # ISO-8859-6 reads ë as an Arabic vowel sign on a Latin letter ("idee\u064Bn")
    ("party.html", page("Ik ben om half zes thuis, de ideeën voor het feest bespreken we dan.").encode("cp1252"),
     "TIk ben om half zes thuis, de ideeën voor het feest bespreken we dan.\n"),
    ("meeting.txt", "Demà a les nou hi ha reunió d'escala, no hi faltis.\n".encode("iso8859_15"),
     "Demà a les nou hi ha reunió d'escala, no hi faltis.\n"),
    # Italian in DOS's page: cp1125 reads its "è" as a Cyrillic letter, KOI8-R as a sign; no
    # Cyrillic page is a rival for it
    ("energy.txt", ITALIAN.encode("cp850"), ITALIAN),
    # English whose bytes beyond ASCII are signs alone: no DOS or Mac page reading them as
    # other signs ("21∞C" in Mac Roman, "╕" in cp437) is a rival
    ("hall.txt", "The temperature stays at 21°C in the hall.\n".encode("cp1252"),
     "The temperature stays at 21°C in the hall.\n"),
    ("costs.txt", "The cost is ¼ of last year's and the hall stays at 21°C. Copyright © 2024 ACME Ltd.\n".encode("cp850"),
     "The cost is ¼ of last year's and the hall stays at 21°C. Copyright © 2024 ACME Ltd.\n"),
    # a Lithuanian name in the Nordic ISO page: ISO-8859-2 reads "Źalgiris"
    ("club.html", page("Žalgiris Kaunas").encode("iso8859_10"), None),
]


@pytest.mark.parametrize("name, data, text", READINGS, ids=[row[0] for row in READINGS])
def test_a_file_is_stored_as_its_text_or_refused_never_as_another_pages_reading(feedwell, tmp_path, name, data, text):
    path = tmp_path / name
    path.write_bytes(data)

    if text is None:
        with pytest.raises(ValueError) as failure:
            load(feedwell, str(path))
        assert str(failure.value).startswith(f"cannot tell the encoding of {path} for sure")
        assert "\n" not in str(failure.value)
    else:
        assert load(feedwell, str(path)) == text


def test_the_same_files_from_several_threads_read_alike(feedwell, tmp_path):
    paths = []
    for name, data, _ in READINGS:
        (tmp_path / name).write_bytes(data)
        paths.append(str(tmp_path / name))

    def outcome(path: str) -> str | None:
        try:
            return load(feedwell, path)
        except ValueError:
            return None

    with ThreadPoolExecutor(8) as pool:
        for _ in range(2):
            assert list(pool.map(outcome, paths[::-1] * 2)) == [row[2] for row in READINGS][::-1] * 2


# Latvian and Lithuanian in their pages: windows-1252 reads ī as î ("Rîga"), ė as ë
BALTIC = ["Meeting in Rīga", "Rīga", "Visit to Klaipėda port on Monday", "Šiauliai, Vilniaus g. 5", "Jūrmala beach",
          "Liepāja", "Kaunas, Laisvės al. 12", "Ķemeri", "Daugavpils un Rēzekne", "Panevėžys", "Ogre, Brīvības iela 3",
          "Office in Rīga, Latvia", "Our partner in Kėdainiai", "Ventspils ostā", "Užupis"]


@pytest.mark.parametrize("codec", ["cp1257", "iso8859_13"])
@pytest.mark.parametrize("suffix", [".txt", ".html"])
def test_short_baltic_texts_are_never_read_in_a_western_page(feedwell, tmp_path, codec, suffix):
    stored = []
    for index, text in enumerate(BALTIC):
        path = tmp_path / f"{index}{suffix}"
        path.write_bytes((page(text) if suffix == ".html" else text + "\n").encode(codec))
        try:
            stored.append(load(feedwell, str(path)))
        except ValueError:
            stored.append(None)

    assert [(text, s) for text, s in zip(BALTIC, stored) if s not in (None, ("T" if suffix == ".html" else "") + text + "\n")] == []
    assert stored[BALTIC.index("Panevėžys")]  # letters only Lithuanian writes: read so


# Honest legacy files holding what a detector takes for binary: file name, bytes, text stored
CONTROLS = [
    ("pages split by form feeds", "letter.txt", "Müller GmbH\fStraße 5\fGröße: 40\fKöln".encode("cp1252"),
     "Müller GmbH\fStraße 5\fGröße: 40\fKöln"),
    ("a short report in pages", "report.txt", "Seite 1: Übersicht\f\nSeite 2: Maßnahmen für Öl\f\n".encode("cp1252"),
     "Seite 1: Übersicht\f\nSeite 2: Maßnahmen für Öl\f\n"),
    # shorter than the twenty characters a stray control is allowed in
    ("one line ending in a DOS end-of-file byte", "note.txt", "Réunion à 9 h".encode("cp1252") + b"\x1a",
     "Réunion à 9 h\x1a"),
    ("one line holding a NUL", "note.txt", "Grüße\0 aus Köln".encode("latin_1"), "Grüße\0 aus Köln"),
]


@pytest.mark.parametrize("name, data, text", [row[1:] for row in CONTROLS], ids=[row[0] for row in CONTROLS])
def test_a_legacy_text_with_a_form_feed_eof_byte_or_nul_is_stored_as_itself(feedwell, tmp_path, name, data, text):
    path = tmp_path / name
    path.write_bytes(data)

    assert load(feedwell, str(path)) == text


# Declared charsets and reply headers: the label, the bytes, the page's text
LABELS = [
    # Windows wrote windows-1252 under Latin-1's name: its quotes and dash
    ("iso-8859-1", "“Café” – 5 €".encode("cp1252"), "“Café” – 5 €"),
    ("us-ascii", "“Café” – 5 €".encode("cp1252"), "“Café” – 5 €"),
    # labels browsers know and Python's codecs do not
    ("x-mac-cyrillic", "Компания".encode("mac_cyrillic"), "Компания"),
    ("x-mac-ce", "Společnost v Brně".encode("mac_latin2"), "Společnost v Brně"),
    ("ibm737", "Εταιρεία".encode("cp737"), "Εταιρεία"),
    ("windows-874", "บริษัท".encode("cp874"), "บริษัท"),
]


@pytest.mark.parametrize("label, body, text", LABELS, ids=[row[0] for row in LABELS])
def test_a_declared_charset_is_read_as_browsers_read_its_label(feedwell, tmp_path, label, body, text):
    path = tmp_path / "page.html"
    path.write_bytes(f'<html><head><meta charset="{label}"></head><body><p>'.encode() + body + b"</p></body></html>")

    assert load(feedwell, str(path)) == text


@pytest.mark.parametrize("label, body, text", LABELS, ids=[row[0] for row in LABELS])
def test_a_reply_header_charset_is_read_as_browsers_read_its_label(feedwell, web_site, label, body, text):
    web_site.script(lambda request: Reply(200, b"<html><body><p>" + body + b"</p></body></html>",
                                          headers={"Content-Type": f"text/html; charset={label}"}))

    (doc,) = feedwell.AsyncHtmlLoader([web_site.url + "/page"]).load()

    assert doc.page_content == f"<html><body><p>{text}</p></body></html>"


# Pages saved with a byte-order mark and served under a charset: the reply's header and body
PAGE = "<html><body><p>Zażółć, crème brûlée</p></body></html>"
MARKED_REPLIES = [
    ("utf-8", codecs.BOM_UTF8 + PAGE.encode("utf-8")),
    ("utf-16le", codecs.BOM_UTF16_LE + PAGE.encode("utf-16-le")),
    ("iso-8859-1", codecs.BOM_UTF8 + PAGE.encode("utf-8")),
]


@pytest.mark.parametrize("label, body", MARKED_REPLIES, ids=[row[0] for row in MARKED_REPLIES])
def test_a_reply_beginning_with_a_byte_order_mark_is_read_as_the_mark_says_without_it(feedwell, web_site, label, body):
    web_site.script(lambda request: Reply(200, body, headers={"Content-Type": f"text/html; charset={label}"}))

    (doc,) = feedwell.AsyncHtmlLoader([web_site.url + "/page"]).load()

    assert doc.page_content == PAGE
