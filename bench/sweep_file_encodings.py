"""Text files in the encodings such files come in, loaded through document_loader by the
loader the host configures for their type, without an encoding given: texts in 37 sets
of 35 languages, each in every code page it is written in (Windows, ISO, DOS, Mac, KOI8,
East Asian) and in UTF-8 and UTF-16 (with and without a mark), from one line to six
paragraphs and a report of about 60 KB; as `.txt`, as `.html` that declares no charset,
as a memo would write them (a reference with a company name and date before each
paragraph, Windows line ends, figures), as `.md` whose heading repeats the first line,
and as `.csv` read by the host's CSV loader.

Each file is stored exactly (its text), refused (ValueError naming it), declared (Romanian
read with ş for ș, which ISO-8859-2 and ISO-8859-16 write alike) or wrong (any other text:
mojibake reported as success). Prints the wrong files (with -v the refused ones too) and
the counts by page family, form and length; exits 1 when any file is wrong.
Run: .venv/bin/python bench/sweep_file_encodings.py [-v] [language ...]
"""
from __future__ import annotations

import csv
import io
import logging
import sys
import tempfile
import unicodedata
from collections import Counter
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "host"))

import community.feedwell  # noqa: E402,F401  (prepares the partitioner before any loader imports it)
import velorin.feedwell as feedwell  # noqa: E402
from community.feedwell import TessaroCSVLoader  # noqa: E402

logging.disable(logging.INFO)  # the loader's line per file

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
    "slovak": [
        "Spoločnosť dokončila stavbu nového skladu v Žiline.",
        "Zamestnanci absolvujú ďalšie školenie o bezpečnosti práce.",
        "Spotreba energie klesla o dvanásť percent oproti minulému roku.",
        "Žiadosť o dovolenku treba podať najmenej týždeň vopred.",
        "Príčinou meškaní boli ťažkosti s dodávkou súčiastok od zahraničného prepravcu.",
        "Vedenie ďakuje všetkým za úsilie a želá príjemnú dovolenku.",
    ],
    "croatian": [
        "Tvrtka je završila izgradnju novog skladišta u Zagrebu.",
        "Zaposlenici će proći dodatnu obuku o sigurnosti na radu.",
        "Potrošnja energije smanjila se za dvanaest posto u odnosu na prošlu godinu.",
        "Zahtjev za godišnji odmor treba podnijeti najmanje tjedan dana ranije.",
        "Uzrok kašnjenja bili su problemi s isporukom dijelova od stranog prijevoznika.",
        "Uprava zahvaljuje svima na trudu i želi ugodan odmor.",
    ],
    "slovenian": [
        "Podjetje je končalo gradnjo novega skladišča v Mariboru.",
        "Zaposleni bodo opravili dodatno usposabljanje o varnosti pri delu.",
        "Poraba energije se je v primerjavi z lanskim letom zmanjšala za dvanajst odstotkov.",
        "Zahtevek za dopust je treba oddati vsaj teden dni prej.",
        "Vzrok za zamude so bile težave pri dobavi delov tujega prevoznika.",
        "Vodstvo se vsem zahvaljuje za trud in želi prijeten dopust.",
    ],
    "romanian": [
        "Compania a finalizat construcția noului depozit din Timișoara.",
        "Angajații vor urma un curs suplimentar de siguranță în muncă.",
        "Consumul de energie a scăzut cu doisprezece la sută față de anul trecut.",
        "Cererile de concediu trebuie depuse cu cel puțin o săptămână înainte.",
        "Cauza întârzierilor au fost problemele de livrare ale unui transportator străin.",
        "Conducerea mulțumește tuturor pentru efort și vă urează o vacanță plăcută.",
    ],
    "italian": [
        "L'azienda ha completato la costruzione del nuovo magazzino a Torino.",
        "I dipendenti seguiranno un corso aggiuntivo sulla sicurezza sul lavoro.",
        "Il consumo di energia è calato del dodici per cento rispetto all'anno scorso.",
        "Le richieste di ferie vanno presentate almeno una settimana prima.",
        "Il ritardo è stato causato da problemi di consegna di un vettore straniero, già risolti.",
        "La direzione ringrazia tutti per l'impegno: è stato un anno più difficile del previsto.",
    ],
    "portuguese": [
        "A empresa concluiu a construção do novo armazém em Coimbra.",
        "Os funcionários receberão formação adicional sobre segurança no trabalho.",
        "O consumo de energia diminuiu doze por cento em relação ao ano passado.",
        "Os pedidos de férias devem ser apresentados com uma semana de antecedência.",
        "Os atrasos deveram-se a problemas na entrega de peças por uma transportadora estrangeira.",
        "A direção agradece a todos o empenho e deseja umas ótimas férias.",
    ],
    "catalan": [
        "L'empresa ha acabat la construcció del nou magatzem a Girona.",
        "Els treballadors rebran una formació addicional sobre seguretat laboral.",
        "El consum d'energia ha baixat un dotze per cent respecte a l'any passat.",
        "Les sol·licituds de vacances s'han de presentar amb una setmana d'antelació.",
        "La causa dels retards van ser problemes de lliurament d'un transportista estranger.",
        "La direcció agraeix a tothom l'esforç i els desitja unes bones vacances.",
    ],
    "dutch": [
        "Het bedrijf heeft de bouw van het nieuwe magazijn in Utrecht afgerond.",
        "De medewerkers krijgen een extra cursus over veiligheid op het werk.",
        "Het energieverbruik is met twaalf procent gedaald ten opzichte van vorig jaar.",
        "Een verlofaanvraag moet minstens een week van tevoren worden ingediend.",
        "De vertragingen kwamen door leveringsproblemen; de coördinatie met de vervoerder wordt verbeterd.",
        "De directie bedankt iedereen voor de inzet, ook de collega's in België, en wenst een fijne vakantie.",
    ],
    "danish": [
        "Virksomheden har afsluttet byggeriet af det nye lager i Århus.",
        "Medarbejderne får yderligere uddannelse i sikkerhed på arbejdspladsen.",
        "Energiforbruget faldt med tolv procent i forhold til sidste år.",
        "Ansøgning om ferie skal indsendes mindst en uge før.",
        "Forsinkelserne skyldtes leveringsproblemer hos en udenlandsk fragtmand.",
        "Ledelsen takker alle for indsatsen og ønsker en god sommerferie.",
    ],
    "norwegian": [
        "Selskapet har fullført byggingen av det nye lageret i Trondheim.",
        "De ansatte får ekstra opplæring i sikkerhet på arbeidsplassen.",
        "Energiforbruket gikk ned med tolv prosent sammenlignet med i fjor.",
        "Søknad om ferie må leveres minst én uke på forhånd.",
        "Forsinkelsene skyldtes problemer med leveransen av deler fra en utenlandsk transportør.",
        "Ledelsen takker alle for innsatsen og ønsker god sommer.",
    ],
    "icelandic": [
        "Fyrirtækið hefur lokið byggingu nýja vöruhússins á Akureyri.",
        "Starfsmenn fá viðbótarþjálfun í öryggismálum á vinnustað.",
        "Orkunotkun minnkaði um tólf prósent miðað við síðasta ár.",
        "Sækja þarf um orlof að minnsta kosti viku fyrirfram.",
        "Tafirnar stöfuðu af vandræðum með afhendingu varahluta frá erlendum flutningsaðila.",
        "Stjórnin þakkar öllum fyrir framlagið og óskar þeim góðs sumarfrís.",
    ],
    "finnish": [
        "Yritys on saanut valmiiksi uuden varaston rakentamisen Tampereella.",
        "Työntekijät saavat lisäkoulutusta työturvallisuudesta.",
        "Energiankulutus laski kaksitoista prosenttia edellisvuoteen verrattuna.",
        "Lomahakemus on jätettävä vähintään viikkoa etukäteen.",
        "Viivästysten syynä olivat ulkomaisen kuljetusliikkeen toimitusongelmat.",
        "Johto kiittää kaikkia työpanoksesta ja toivottaa hyvää lomaa.",
    ],
    "estonian": [
        "Ettevõte lõpetas uue lao ehitamise Tartus.",
        "Töötajad läbivad täiendava tööohutuse koolituse.",
        "Energiatarbimine vähenes eelmise aastaga võrreldes kaksteist protsenti.",
        "Puhkuseavaldus tuleb esitada vähemalt nädal ette.",
        "Viivituste põhjuseks olid välismaise vedaja tarneprobleemid.",
        "Juhatus tänab kõiki pingutuste eest ja soovib meeldivat puhkust.",
    ],
    "latvian": [
        "Uzņēmums pabeidza jaunās noliktavas būvniecību Rīgā.",
        "Darbinieki apmeklēs papildu apmācības par darba drošību.",
        "Enerģijas patēriņš salīdzinājumā ar pagājušo gadu samazinājās par divpadsmit procentiem.",
        "Atvaļinājuma pieteikums jāiesniedz vismaz nedēļu iepriekš.",
        "Kavējumu iemesls bija problēmas ar detaļu piegādi no ārvalstu pārvadātāja.",
        "Vadība pateicas visiem par ieguldīto darbu un novēl jauku atvaļinājumu.",
    ],
    "lithuanian": [
        "Įmonė baigė statyti naują sandėlį Šiauliuose.",
        "Darbuotojai dalyvaus papildomuose darbo saugos mokymuose.",
        "Energijos suvartojimas, palyginti su praėjusiais metais, sumažėjo dvylika procentų.",
        "Prašymą atostogoms reikia pateikti bent savaitę iš anksto.",
        "Vėlavimų priežastis buvo užsienio vežėjo dalių tiekimo problemos.",
        "Vadovybė dėkoja visiems už pastangas ir linki malonių atostogų.",
    ],
    "vietnamese": [
        "Công ty đã hoàn thành việc xây dựng kho mới tại Hà Nội.",
        "Nhân viên sẽ tham gia khóa đào tạo bổ sung về an toàn lao động.",
        "Mức tiêu thụ năng lượng đã giảm mười hai phần trăm so với năm ngoái.",
        "Đơn xin nghỉ phép phải nộp trước ít nhất một tuần.",
        "Nguyên nhân của sự chậm trễ là do vấn đề giao hàng từ một hãng vận tải nước ngoài.",
        "Ban giám đốc cảm ơn mọi người vì những nỗ lực và chúc mọi người kỳ nghỉ vui vẻ.",
    ],
    "bulgarian": [
        "Компанията завърши строителството на новия склад в Пловдив.",
        "Служителите ще преминат допълнително обучение по безопасност на труда.",
        "Потреблението на енергия е намаляло с дванадесет процента спрямо миналата година.",
        "Молбата за отпуск трябва да се подаде поне една седмица предварително.",
        "Причина за закъсненията бяха проблеми с доставката на части от чуждестранен превозвач.",
        "Ръководството благодари на всички за усилията и пожелава приятна почивка.",
    ],
    "serbian": [
        "Компанија је завршила изградњу новог складишта у Новом Саду.",
        "Запослени ће проћи додатну обуку о безбедности на раду.",
        "Потрошња енергије смањена је за дванаест процената у односу на прошлу годину.",
        "Захтев за годишњи одмор треба поднети најмање недељу дана унапред.",
        "Узрок кашњења били су проблеми са испоруком делова од страног превозника.",
        "Управа захваљује свима на труду и жели пријатан одмор.",
    ],
    "thai": [
        "บริษัทได้สร้างคลังสินค้าแห่งใหม่ที่เชียงใหม่เสร็จเรียบร้อยแล้ว",
        "พนักงานจะได้รับการฝึกอบรมเพิ่มเติมเรื่องความปลอดภัยในการทำงาน",
        "การใช้พลังงานลดลงร้อยละสิบสองเมื่อเทียบกับปีที่แล้ว",
        "ต้องยื่นใบลาล่วงหน้าอย่างน้อยหนึ่งสัปดาห์",
        "สาเหตุของความล่าช้าคือปัญหาการส่งชิ้นส่วนจากบริษัทขนส่งต่างประเทศ",
        "ฝ่ายบริหารขอขอบคุณทุกคนสำหรับความทุ่มเทและขอให้พักผ่อนอย่างมีความสุข",
    ],
    "persian": [
        "شرکت ساخت انبار جدید را در اصفهان به پایان رساند.",
        "کارکنان آموزش تکمیلی ایمنی کار را خواهند گذراند.",
        "مصرف انرژی نسبت به سال گذشته دوازده درصد کاهش یافت.",
        "درخواست مرخصی باید دست‌کم یک هفته زودتر ارائه شود.",
        "علت تأخیرها مشکلات تحویل قطعات از سوی یک شرکت حمل‌ونقل خارجی بود.",
        "مدیریت از همه برای تلاششان سپاسگزاری می‌کند و تعطیلات خوشی آرزو می‌کند.",
    ],
}

UNICODE = ["utf-8", "utf-16", "utf-16-le", "utf-16-be"]
CENTRAL = ["cp1250", "iso8859_2", "cp852", "mac_latin2"]
WESTERN = ["cp1252", "latin_1", "iso8859_15", "cp850", "mac_roman"]
BALTIC = ["cp1257", "iso8859_13", "iso8859_4", "cp775"]
CYRILLIC = ["cp1251", "iso8859_5", "cp866", "cp855", "mac_cyrillic"]
# Every code page each language is written in: Windows, ISO, DOS, Mac, KOI8, East Asian.
CODE_PAGES = {
    "polish": CENTRAL,
    "czech": CENTRAL,
    "slovak": CENTRAL,
    "hungarian": CENTRAL,
    "croatian": CENTRAL + ["mac_croatian"],
    "slovenian": CENTRAL + ["mac_croatian"],
    # with ș and ț only ISO-8859-16 (and Unicode) writes; the cedilla forms below
    "romanian": ["iso8859_16"],
    "romanian cedilla": ["cp1250", "iso8859_2", "mac_romanian"],
    "turkish": ["cp1254", "iso8859_9", "cp857", "mac_turkish"],
    "german": WESTERN + ["cp437"],
    "french": WESTERN + ["cp863"],
    "spanish": WESTERN + ["cp437"],
    "italian": WESTERN,
    "portuguese": WESTERN + ["cp860"],
    "catalan": WESTERN,
    "dutch": WESTERN + ["cp437"],
    "swedish": WESTERN + ["cp437"],
    "finnish": WESTERN,
    "danish": WESTERN + ["cp865"],
    "norwegian": WESTERN + ["cp865"],
    "icelandic": ["cp1252", "latin_1", "iso8859_10", "cp861", "mac_iceland"],
    "estonian": BALTIC + ["iso8859_15"],
    "latvian": BALTIC,
    "lithuanian": BALTIC,
    "vietnamese": ["cp1258"],
    "russian": CYRILLIC + ["koi8_r"],
    "ukrainian": ["cp1251", "koi8_u", "cp1125", "mac_cyrillic"],
    "bulgarian": CYRILLIC + ["koi8_r"],
    "serbian": CYRILLIC,
    "greek": ["cp1253", "iso8859_7", "cp737", "cp869", "mac_greek"],
    "hebrew": ["cp1255", "iso8859_8", "cp862"],
    "arabic": ["cp1256", "iso8859_6", "cp720"],
    "persian": ["cp1256", "mac_farsi"],
    "thai": ["cp874", "tis_620", "iso8859_11"],
    "chinese": ["gbk", "gb18030", "gb2312"],
    "chinese traditional": ["big5", "big5hkscs", "cp950"],
    "japanese": ["shift_jis", "cp932", "euc_jp", "iso2022_jp"],
    "korean": ["euc_kr", "cp949", "iso2022_kr"],
}
SENTENCES["romanian cedilla"] = [s.translate(str.maketrans("șțȘȚ", "şţŞŢ")) for s in SENTENCES["romanian"]]
# ISO-8859-2 and ISO-8859-16 write Romanian's ş and ș (ţ and ț) with the same bytes: a
# text read with the other form of these letters is the declared reading, not a wrong one.
ROMANIAN_FORMS = str.maketrans("şţŞŢ", "șțȘȚ")


def encoded(text: str, codec: str) -> tuple[str, bytes]:
    """The text as the code page writes it, and its bytes: Vietnamese in cp1258 keeps its
    tone marks as combining characters, as Windows writes it."""
    if codec != "cp1258":
        return text, text.encode(codec)
    written = "".join(cp1258_form(char) for char in text)
    return written, written.encode(codec)


def cp1258_form(char: str) -> str:
    try:
        char.encode("cp1258")
        return char
    except UnicodeEncodeError:
        pass
    base, *marks = unicodedata.normalize("NFD", char)
    for kept in [None, *marks]:
        form = unicodedata.normalize("NFC", base + (kept or "")) + "".join(m for m in marks if m != kept)
        try:
            form.encode("cp1258")
            return form
        except UnicodeEncodeError:
            continue
    raise UnicodeEncodeError("cp1258", char, 0, 1, "no form")


def texts(sentences: list[str]) -> dict[str, list[str]]:
    """Paragraphs of the lengths tried: one line, then one, two, three and six paragraphs,
    and a report of about 60 KB."""
    rotate = lambda k: sentences[k:] + sentences[:k]  # noqa: E731
    paragraph = lambda k: " ".join(rotate(k)[:4])  # noqa: E731
    page = [paragraph(k) for k in range(6)]
    report = page * max(1, 60_000 // len(" ".join(page).encode()))
    return {
        "1 line": [sentences[0]],
        "1 paragraph": [paragraph(0)],
        "2 paragraphs": [paragraph(k) for k in range(2)],
        "3 paragraphs": [paragraph(k) for k in range(3)],
        "6 paragraphs": page,
        "report": report,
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


def as_markdown(paragraphs: list[str]) -> str:
    """A note whose heading repeats its first line."""
    first = paragraphs[0].split(". ")[0]
    return f"# {first}\n\n" + "\n\n".join(paragraphs) + "\n"


def as_csv(paragraphs: list[str]) -> str:
    """A sheet of the sentences, one row each, as spreadsheets save it (quoted, Windows line ends)."""
    out = io.StringIO()
    writer = csv.writer(out)
    writer.writerow(["nr", "text", "amount"])
    sentences = [s for p in paragraphs for s in p.split(". ")]
    for number, sentence in enumerate(sentences, start=1):
        writer.writerow([number, sentence, f"{number * 12.5:.2f}"])
    return out.getvalue()


# suffix, render, form name, lengths it is tried at (the report as plain text only)
FORMS = [(".txt", as_txt, ""), (".html", as_html, ""), (".txt", as_memo_txt, "memo"), (".html", as_memo_html, "memo"),
         (".md", as_markdown, ""), (".csv", as_csv, "")]


def load(path: Path) -> list[str]:
    """The texts that the loader document_loader picks for the file's type stores (built as
    it builds them; going through the whole chain would cost a tenth of a second a file)."""
    if path.suffix == ".html":
        loader = feedwell.BSHTMLLoader(str(path))
    elif path.suffix == ".csv":
        loader = TessaroCSVLoader(str(path))
    else:
        loader = feedwell.TextLoader(str(path), autodetect_encoding=True)
    return [d.page_content for d in loader.load()]


def names_the_file(failure: Exception, path: Path) -> bool:
    """A refusal as users should meet it: one ValueError line naming the file, not a
    codec's or the csv module's own error."""
    return (type(failure) is ValueError and str(path) in str(failure) and "\n" not in str(failure))


def page_family(codec: str) -> str:
    if codec.startswith("utf"):
        return "utf"
    if codec.startswith("mac"):
        return "mac"
    if codec in ("cp437", "cp850", "cp852", "cp775", "cp857", "cp860", "cp861", "cp863", "cp865", "cp866", "cp855",
                 "cp1125", "cp737", "cp869", "cp862", "cp720"):
        return "dos"
    if codec.startswith("cp12") or codec in ("cp874",):
        return "windows"
    if codec.startswith(("iso8859", "latin", "tis")):
        return "iso"
    if codec.startswith("koi8"):
        return "koi8"
    return "east asian"


def sweep(folder: Path, verbose: bool, only: set[str]) -> Counter:
    counts: Counter = Counter()
    for language, sentences in SENTENCES.items():
        if only and language not in only:
            continue
        for length, paragraphs in texts(sentences).items():
            for suffix, render, form in FORMS:
                if length == "report" and (suffix != ".txt" or form):
                    continue
                for codec in UNICODE + CODE_PAGES[language]:
                    try:
                        text, data = encoded(render(paragraphs), codec)
                    except UnicodeEncodeError:
                        counts["not encodable"] += 1
                        continue
                    reference = folder / f"reference{suffix}"
                    reference.write_text(text, encoding="utf-8", newline="")
                    expected = load(reference)
                    path = folder / f"{language}-{codec}-{length}-{form}{suffix}".replace(" ", "_")
                    path.write_bytes(data)
                    counts["files"] += 1
                    family = page_family(codec)
                    case = f"{language:20} {codec:12} {length:13} {form:4} {suffix}"
                    try:
                        stored = load(path)
                    except Exception as failure:  # noqa: BLE001  (any other failure is counted as such)
                        outcome = "refused" if names_the_file(failure, path) else "bad error"
                        if verbose or outcome == "bad error":
                            print(outcome, case, repr(failure)[-80:])
                    else:
                        if stored == expected:
                            outcome = "exact"
                        elif [t.translate(ROMANIAN_FORMS) for t in stored] == [t.translate(ROMANIAN_FORMS) for t in expected]:
                            outcome = "declared"
                        else:
                            outcome = "wrong"
                            print("WRONG  ", case, repr(" ".join(stored)[:60]))
                    counts[outcome] += 1
                    counts[(family, outcome)] += 1
                    counts[(suffix + (" " + form if form else ""), outcome)] += 1
                    counts[(length, outcome)] += 1
    return counts


def table(counts: Counter, rows: list[str]) -> None:
    outcomes = ("exact", "refused", "wrong", "declared", "bad error")
    print(f"{'':16}" + "".join(f"{o:>10}" for o in outcomes))
    for row in rows:
        print(f"{row:16}" + "".join(f"{counts[(row, o)]:>10}" for o in outcomes))


def main() -> int:
    only = {arg for arg in sys.argv[1:] if not arg.startswith("-")}
    with tempfile.TemporaryDirectory() as folder:
        counts = sweep(Path(folder), "-v" in sys.argv, only)
    print({key: counts[key] for key in ("files", "exact", "refused", "wrong", "declared", "bad error", "not encodable")})
    table(counts, ["utf", "windows", "iso", "dos", "mac", "koi8", "east asian"])
    table(counts, [".txt", ".html", ".txt memo", ".html memo", ".md", ".csv"])
    table(counts, ["1 line", "1 paragraph", "2 paragraphs", "3 paragraphs", "6 paragraphs", "report"])
    return 1 if counts["wrong"] or counts["bad error"] else 0


if __name__ == "__main__":
    sys.exit(main())
