"""Text and HTML files in the encodings such files come in, loaded by feedwell's
TextLoader and BSHTMLLoader without an encoding given: texts in sixteen languages, each
in its legacy code pages and in UTF-8 and UTF-16 (with and without a mark), from one
line to six paragraphs, as `.txt` and as `.html` that declares no charset; each also
as a memo would write it (a reference with a company name and date before each
paragraph, Windows line ends, figures).

Each file is stored exactly (its text), refused (ValueError naming it) or wrong (any
other text: mojibake reported as success). Prints the counts, the refused and the wrong
files; exits 1 when any file is wrong. Run: .venv/bin/python bench/sweep_file_encodings.py [-v]
"""
from __future__ import annotations

import sys
import tempfile
from collections import Counter
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "host"))

import community.feedwell  # noqa: E402,F401  (prepares the partitioner before any loader imports it)
import velorin.feedwell as feedwell  # noqa: E402

# Six sentences per language, in the words a company's documents use.
SENTENCES = {
    "polish": [
        "Firma zakończyła budowę nowego magazynu w Łodzi.",
        "Pracownicy otrzymają dodatkowe szkolenie z zasad bezpieczeństwa.",
        "Zużycie energii spadło o dwanaście procent w porównaniu z ubiegłym rokiem.",
        "Każdy wniosek urlopowy należy złożyć co najmniej tydzień wcześniej.",
        "Źródłem opóźnień były problemy z dostawą części od zagranicznego przewoźnika.",
        "Zarząd dziękuje wszystkim za zaangażowanie i życzy udanego wypoczynku.",
    ],
    "czech": [
        "Společnost dokončila stavbu nového skladu v Brně.",
        "Zaměstnanci absolvují další školení o bezpečnosti práce.",
        "Spotřeba energie klesla o dvanáct procent oproti loňskému roku.",
        "Žádost o dovolenou je třeba podat nejméně týden předem.",
        "Příčinou zpoždění byly potíže s dodávkou součástek od zahraničního dopravce.",
        "Vedení děkuje všem za úsilí a přeje příjemnou dovolenou.",
    ],
    "hungarian": [
        "A vállalat befejezte az új raktár építését Győrben.",
        "A munkatársak további munkavédelmi oktatáson vesznek részt.",
        "Az energiafogyasztás tizenkét százalékkal csökkent az előző évhez képest.",
        "A szabadságkérelmet legalább egy héttel előre kell benyújtani.",
        "A késések oka a külföldi fuvarozó alkatrész-szállítási nehézségei voltak.",
        "A vezetőség köszöni mindenki erőfeszítését, és kellemes pihenést kíván.",
    ],
    "turkish": [
        "Şirket geçen yılın sonunda yeni depo inşaatını tamamladı.",
        "Çalışanlar iş güvenliği konusunda ek bir eğitim alacaklar.",
        "Enerji tüketimi geçen yıla göre yüzde on iki azaldı.",
        "İzin talepleri en az bir hafta önceden yapılmalıdır.",
        "Gecikmelerin nedeni yabancı taşıyıcıdan gelen parçalardaki sorunlardı.",
        "Yönetim herkese özverisi için teşekkür eder ve iyi tatiller diler.",
    ],
    "german": [
        "Die Firma hat den Bau des neuen Lagers in Köln abgeschlossen.",
        "Die Mitarbeiter erhalten eine zusätzliche Schulung zur Arbeitssicherheit.",
        "Der Energieverbrauch ist gegenüber dem Vorjahr um zwölf Prozent gesunken.",
        "Urlaubsanträge müssen mindestens eine Woche im Voraus gestellt werden.",
        "Grund für die Verzögerungen waren Lieferprobleme eines ausländischen Spediteurs.",
        "Die Geschäftsführung dankt allen für ihren Einsatz und wünscht schöne Ferien.",
    ],
    "french": [
        "L'entreprise a achevé la construction du nouvel entrepôt à Lyon.",
        "Les employés suivront une formation complémentaire sur la sécurité.",
        "La consommation d'énergie a baissé de douze pour cent par rapport à l'année dernière.",
        "Toute demande de congé doit être déposée au moins une semaine à l'avance.",
        "Les retards étaient dus à des problèmes de livraison d'un transporteur étranger.",
        "La direction remercie chacun pour son engagement et souhaite de bonnes vacances.",
    ],
    "spanish": [
        "La empresa terminó la construcción del nuevo almacén en Málaga.",
        "Los empleados recibirán una formación adicional sobre seguridad laboral.",
        "El consumo de energía bajó un doce por ciento respecto al año pasado.",
        "Las solicitudes de vacaciones deben presentarse con una semana de antelación.",
        "La causa de los retrasos fueron problemas de entrega de un transportista extranjero.",
        "La dirección agradece a todos su esfuerzo y les desea unas felices vacaciones.",
    ],
    "swedish": [
        "Företaget har slutfört bygget av det nya lagret i Göteborg.",
        "De anställda får ytterligare utbildning i arbetsmiljö och säkerhet.",
        "Energiförbrukningen minskade med tolv procent jämfört med förra året.",
        "Ansökan om semester ska lämnas minst en vecka i förväg.",
        "Förseningarna berodde på leveransproblem hos en utländsk speditör.",
        "Ledningen tackar alla för deras insats och önskar en trevlig sommar.",
    ],
    "russian": [
        "Компания завершила строительство нового склада в Казани.",
        "Сотрудники пройдут дополнительное обучение по технике безопасности.",
        "Потребление энергии снизилось на двенадцать процентов по сравнению с прошлым годом.",
        "Заявление на отпуск нужно подать не позднее чем за неделю.",
        "Причиной задержек стали проблемы с поставкой деталей от иностранного перевозчика.",
        "Руководство благодарит всех за работу и желает хорошего отдыха.",
    ],
    "ukrainian": [
        "Компанія завершила будівництво нового складу у Львові.",
        "Працівники пройдуть додаткове навчання з охорони праці.",
        "Споживання енергії зменшилося на дванадцять відсотків порівняно з минулим роком.",
        "Заяву на відпустку слід подати щонайменше за тиждень.",
        "Причиною затримок стали проблеми з постачанням деталей від іноземного перевізника.",
        "Керівництво дякує всім за їхню працю і бажає гарного відпочинку.",
    ],
    "greek": [
        "Η εταιρεία ολοκλήρωσε την κατασκευή της νέας αποθήκης στη Θεσσαλονίκη.",
        "Οι εργαζόμενοι θα παρακολουθήσουν επιπλέον εκπαίδευση για την ασφάλεια.",
        "Η κατανάλωση ενέργειας μειώθηκε κατά δώδεκα τοις εκατό σε σχέση με πέρυσι.",
        "Οι αιτήσεις άδειας πρέπει να υποβάλλονται τουλάχιστον μία εβδομάδα νωρίτερα.",
        "Αιτία των καθυστερήσεων ήταν προβλήματα στην παράδοση από ξένο μεταφορέα.",
        "Η διοίκηση ευχαριστεί όλους για την προσπάθειά τους και εύχεται καλές διακοπές.",
    ],
    "hebrew": [
        "החברה סיימה את בניית המחסן החדש בחיפה.",
        "העובדים יעברו הדרכה נוספת בנושא בטיחות בעבודה.",
        "צריכת האנרגיה ירדה בשנים עשר אחוזים לעומת השנה שעברה.",
        "יש להגיש בקשת חופשה לפחות שבוע מראש.",
        "הסיבה לעיכובים הייתה בעיות באספקת חלקים ממוביל זר.",
        "ההנהלה מודה לכולם על המאמץ ומאחלת חופשה נעימה.",
    ],
    "arabic": [
        "أنهت الشركة بناء المستودع الجديد في الدار البيضاء.",
        "سيحصل الموظفون على تدريب إضافي في مجال السلامة المهنية.",
        "انخفض استهلاك الطاقة بنسبة اثني عشر بالمئة مقارنة بالعام الماضي.",
        "يجب تقديم طلب الإجازة قبل أسبوع على الأقل.",
        "كان سبب التأخير مشاكل في توريد القطع من ناقل أجنبي.",
        "تشكر الإدارة الجميع على جهودهم وتتمنى لهم عطلة سعيدة.",
    ],
    "chinese": [
        "公司已完成新仓库的建设工作。",
        "全体员工将参加关于安全生产的补充培训。",
        "与去年相比，能源消耗下降了百分之十二。",
        "休假申请须至少提前一周提交。",
        "延误的原因是外国承运商的零件交付出现问题。",
        "管理层感谢大家的付出，祝大家假期愉快。",
    ],
    "chinese traditional": [
        "公司已完成新倉庫的建設工作。",
        "全體員工將參加關於安全生產的補充培訓。",
        "與去年相比，能源消耗下降了百分之十二。",
        "休假申請須至少提前一週提交。",
        "延誤的原因是外國承運商的零件交付出現問題。",
        "管理層感謝大家的付出，祝大家假期愉快。",
    ],
    "japanese": [
        "会社は新しい倉庫の建設を完了しました。",
        "従業員は安全衛生に関する追加研修を受けます。",
        "エネルギー消費量は前年と比べて十二パーセント減少しました。",
        "休暇の申請は少なくとも一週間前までに提出してください。",
        "遅延の原因は海外の運送業者からの部品の納入に問題があったことです。",
        "経営陣は皆様の努力に感謝し、楽しい休暇をお祈りします。",
    ],
    "korean": [
        "회사는 새 창고의 건설을 마쳤습니다.",
        "직원들은 안전에 관한 추가 교육을 받게 됩니다.",
        "에너지 소비량은 작년에 비해 12퍼센트 감소했습니다.",
        "휴가 신청은 적어도 일주일 전에 제출해야 합니다.",
        "지연의 원인은 해외 운송업체의 부품 납품 문제였습니다.",
        "경영진은 모든 분의 노력에 감사드리며 즐거운 휴가를 기원합니다.",
    ],
}

UNICODE = ["utf-8", "utf-16", "utf-16-le", "utf-16-be"]
CODE_PAGES = {
    "polish": ["cp1250", "iso8859_2"],
    "czech": ["cp1250", "iso8859_2"],
    "hungarian": ["cp1250", "iso8859_2"],
    "turkish": ["cp1254", "iso8859_9"],
    "german": ["cp1252", "latin_1", "cp850"],
    "french": ["cp1252", "latin_1"],
    "spanish": ["cp1252", "latin_1"],
    "swedish": ["cp1252", "latin_1"],
    "russian": ["cp1251", "koi8_r", "iso8859_5", "cp866"],
    "ukrainian": ["cp1251", "koi8_u"],
    "greek": ["cp1253", "iso8859_7"],
    "hebrew": ["cp1255", "iso8859_8"],
    "arabic": ["cp1256", "iso8859_6"],
    "chinese": ["gbk", "gb18030"],
    "chinese traditional": ["big5"],
    "japanese": ["shift_jis", "euc_jp", "iso2022_jp"],
    "korean": ["euc_kr", "iso2022_kr"],
}


def texts(sentences: list[str]) -> dict[str, list[str]]:
    """Paragraphs of the lengths tried: one line, then one, two, three and six paragraphs."""
    rotate = lambda k: sentences[k:] + sentences[:k]  # noqa: E731
    paragraph = lambda k: " ".join(rotate(k)[:4])  # noqa: E731
    return {
        "1 line": [sentences[0]],
        "1 paragraph": [paragraph(0)],
        "2 paragraphs": [paragraph(k) for k in range(2)],
        "3 paragraphs": [paragraph(k) for k in range(3)],
        "6 paragraphs": [paragraph(k) for k in range(6)],
    }


def as_txt(paragraphs: list[str]) -> str:
    return "\n\n".join(paragraphs) + "\n"


def as_html(paragraphs: list[str]) -> str:
    body = "".join(f"<p>{p}</p>\n" for p in paragraphs)
    return f"<html><head><title>Info</title></head><body>\n{body}</body></html>\n"


def as_memo_txt(paragraphs: list[str]) -> str:
    return "\r\n\r\n".join("Ref. 2024-07 (ACME GmbH): " + p for p in paragraphs) + "\r\n"


def as_memo_html(paragraphs: list[str]) -> str:
    return as_html([f"{p} <b>ACME</b> 15 %" for p in paragraphs])


FORMS = [(".txt", as_txt, ""), (".html", as_html, ""), (".txt", as_memo_txt, "memo"), (".html", as_memo_html, "memo")]


def load(path: Path, html: bool) -> str:
    loader = feedwell.BSHTMLLoader(str(path)) if html else feedwell.TextLoader(str(path))
    (doc,) = loader.load()
    return doc.page_content


def sweep(folder: Path, verbose: bool) -> Counter:
    counts: Counter = Counter()
    for language, sentences in SENTENCES.items():
        for length, paragraphs in texts(sentences).items():
            for suffix, render, form in FORMS:
                text = render(paragraphs)
                reference = folder / f"reference{suffix}"
                reference.write_text(text, encoding="utf-8")
                expected = load(reference, suffix == ".html")
                for codec in UNICODE + CODE_PAGES[language]:
                    try:
                        data = text.encode(codec)
                    except UnicodeEncodeError:
                        counts["not encodable"] += 1
                        continue
                    path = folder / f"{language}-{codec}-{length}-{form}{suffix}".replace(" ", "_")
                    path.write_bytes(data)
                    counts["files"] += 1
                    case = f"{language:20} {codec:11} {length:13} {form:4} {suffix}"
                    try:
                        stored = load(path, suffix == ".html")
                    except ValueError as refusal:
                        counts["refused"] += 1
                        counts[f"refused {codec}"] += 1
                        print("refused", case, "" if not verbose else str(refusal)[:80])
                        continue
                    if stored == expected:
                        counts["stored exactly"] += 1
                    else:
                        counts["wrong"] += 1
                        print("WRONG  ", case, repr(stored[:60]))
    return counts


def main() -> int:
    with tempfile.TemporaryDirectory() as folder:
        counts = sweep(Path(folder), "-v" in sys.argv)
    print({key: counts[key] for key in ("files", "stored exactly", "refused", "wrong", "not encodable")})
    print({key: value for key, value in sorted(counts.items()) if key.startswith("refused ")})
    return 1 if counts["wrong"] else 0


if __name__ == "__main__":
    sys.exit(main())
