"""Every loader of the name table on a real sample file, through document_loader, and
how a display name becomes a loader built with the arguments of its kind."""
from __future__ import annotations

import asyncio
import base64
import io
import shutil
import subprocess
from types import SimpleNamespace

import aiohttp
import pytest
from langchain_core.documents import Document

from services.loopback import Reply

CHUNK_IDS = [f"00000000-0000-0000-0000-{i:012x}" for i in range(8)]

# display name, sample, the documents' texts, metadata each document holds (a subset)
LOADED = [
    ("通用md(txt)解析器", "sample.txt",
     ["Quarterly report\n\nRevenue grew in the north region. Costs stayed flat in the south.\n"], [{}]),
    ("通用pdf解析器", "sample.pdf", ["Quarterly Report", "Revenue grew in the north region."],
     [{"page_number": 1}, {"page_number": 2}]),
    ("pdf解析器(图片、表格增强版)", "sample.pdf", ["Quarterly Report", "Revenue grew in the north region."],
     [{"page_number": 1}, {"page_number": 2}]),
    ("表格识别pdf解析器", "sample.pdf", ["Quarterly Report", "Revenue grew in the north region."],
     [{"page_number": 1}, {"page_number": 2}]),
    ("Morvikpdf解析器", "sample.pdf", ["Quarterly Report", "Revenue grew in the north region."],
     [{"page_number": 1}, {"page_number": 2}]),
    ("通用docx(doc)解析器", "sample.docx",
     ["Quarterly Report\nRevenue grew in the north region.\nCosts stayed flat in the south.\nRegion\tRevenue\nNorth\t1200"],
     [{}]),
    ("docx(doc)增强解析器", "sample.docx",
     ["Quarterly Report", "Revenue grew in the north region.", "Costs stayed flat in the south.",
      "Region\tRevenue\nNorth\t1200"],
     [{"is_title": True}, {"is_title": False}, {"is_title": False}, {"doc_content_type": "table"}]),
    ("docx(doc)图文混合解析器", "sample.docx",
     ["Quarterly Report", "Revenue grew in the north region.", "Costs stayed flat in the south.",
      "Region\tRevenue\nNorth\t1200", "image1.png"],
     [{}, {}, {}, {"doc_content_type": "table"}, {"doc_content_type": "image"}]),
    ("通用pptx(ppt)解析器", "sample.pptx", ["Sales Review\nRevenue grew in the north region.", "Next Steps"],
     [{"page_number": 1}, {"page_number": 2}]),
    ("通用pptx(ppt)全文本解析器", "sample.pptx", ["Sales Review\nRevenue grew in the north region.\n\nNext Steps"], [{}]),
    ("pptx(ppt)图文混合解析器", "sample.pptx", ["Sales Review\nRevenue grew in the north region.", "Next Steps", "Picture 2"],
     [{"page_number": 1}, {"page_number": 2}, {"page_number": 2, "doc_content_type": "image"}]),
    ("通用xlsx(xls)解析器", "sample.xlsx", ["Region Quarter Revenue North Q1 1200 South Q1 950"], [{}]),
    ("xlsx解析器表格增强版", "sample.xlsx", ["Region\tQuarter\tRevenue\n\n\nNorth\tQ1\t1200\nSouth\tQ1\t950"],
     [{"doc_content_type": "table", "sheet_name": "Sales"}]),
    ("通用csv解析器", "sample.csv",
     ["Region: North\nQuarter: Q1\nRevenue: 1200", "Region: South\nQuarter: Q1\nRevenue: 950"], [{"row": 1}, {"row": 2}]),
    ("通用eml解析器", "sample.eml",
     ["Hello Ben,\n\nThe quarterly figures are attached to the shared drive. Revenue grew in the north region."
      "\n\nRegards, Ana"], [{}]),
    ("通用conllu解析器", "sample.conllu", ["Revenue grew."], [{}]),
    ("通用图片解析器", "sample.png", ["A blue sales chart"],
     [{"doc_content_type": "image", "width": 24, "height": 16, "format": "PNG"}]),
]


@pytest.mark.parametrize("loader_name, file_name, texts, metadata", LOADED, ids=[row[0] for row in LOADED])
def test_each_loader_reads_its_sample_with_chunk_metadata(feedwell, sample, loader_name, file_name, texts, metadata):
    path = sample(file_name)
    result = feedwell.document_loader.invoke({"file_path": path, "urls": []},
                                             {"configurable": {"loader_name": loader_name}})

    docs = result["docs"]
    assert list(result) == ["docs"]
    assert [d.page_content for d in docs] == texts
    for index, (doc, expected) in enumerate(zip(docs, metadata)):
        assert doc.metadata.items() >= expected.items()
        assert doc.metadata["chunk_id"] == doc.metadata["groupby_id"] == CHUNK_IDS[index]
        assert doc.metadata["data_type"] == "doc-chunk"
        assert doc.metadata["doc_content_type"] == expected.get("doc_content_type", "text")
        assert doc.metadata["source"] == path
        assert doc.metadata["summary"] == "" and doc.metadata["show_content"] == ""


@pytest.mark.parametrize("encoding", ["utf-8", "gbk", "utf-16"])
def test_text_files_are_read_in_their_own_encoding(feedwell, tmp_path, encoding):
    text = "季度报告\n\n北区收入增长，南区成本持平。第二季度的收入比第一季度高出两成。\n"
    path = tmp_path / "report.txt"
    path.write_bytes(text.encode(encoding))

    docs = feedwell.document_loader.invoke({"file_path": str(path), "urls": []})["docs"]

    assert [d.page_content for d in docs] == [text]


def test_html_and_json_loaders(feedwell, sample):
    html = feedwell.document_loader.invoke({"file_path": sample("sample.html"), "urls": []})["docs"]
    assert len(html) == 1 and "Revenue grew in the north region." in html[0].page_content
    assert html[0].metadata["title"] == "Sales Review"

    json_docs = feedwell.document_loader.invoke({"file_path": sample("sample.json"), "urls": []})["docs"]
    assert [d.page_content for d in json_docs] == [
        '{"title": "Sales Review", "regions": [{"name": "North", "revenue": 1200}, '
        '{"name": "South", "revenue": 950}]}']
    assert json_docs[0].metadata["seq_num"] == 1


SALES = "地区,季度,收入\n北区,第一季度,1200\n南区,第一季度,950\n"
POLISH = "firma,miasto\nFirma zakończyła budowę,Łódź\nZużycie energii spadło,Gdańsk\n"
TURKISH = "şirket,şehir\nŞirket geçen yıl büyüdü,İstanbul\nÇalışanlar eğitim aldı,İzmir\n"


def rows_of(text: str) -> list[str]:
    header, *rows = [line.split(",") for line in text.splitlines()]
    return ["\n".join(f"{column}: {value}" for column, value in zip(header, row)) for row in rows]


# the CSV's text, its bytes: read as velorin's text loader reads a file
CSV_FILES = [
    ("utf-8", SALES, SALES.encode("utf-8")),
    ("utf-8 with its mark", SALES, SALES.encode("utf-8-sig")),
    ("gbk", SALES, SALES.encode("gbk")),
    ("utf-16 without a mark", SALES, SALES.encode("utf-16-le")),
    ("polish in cp1250", POLISH, POLISH.encode("cp1250")),
    ("polish in iso-8859-2", POLISH, POLISH.encode("iso8859_2")),
    ("turkish in cp1254", TURKISH, TURKISH.encode("cp1254")),
    ("windows line ends", POLISH, POLISH.replace("\n", "\r\n").encode("cp1250")),
]


@pytest.mark.parametrize("text, data", [row[1:] for row in CSV_FILES], ids=[row[0] for row in CSV_FILES])
def test_csv_files_are_read_in_their_own_encoding(feedwell, tmp_path, text, data):
    path = tmp_path / "sales.csv"
    path.write_bytes(data)

    for _ in range(2):
        docs = feedwell.document_loader.invoke({"file_path": str(path), "urls": []})["docs"]
        assert [d.page_content for d in docs] == rows_of(text)


# a CSV the loader cannot read: its bytes, what the one line naming it says
UNREADABLE_CSV = [
    ("an encoding nothing tells", "公司\n".encode("gbk"), "cannot tell the encoding of {path} for sure"),
    ("a NUL in a row", b"id,name\n1,Ma\x00rk\n", "cannot read {path} as CSV: line contains NUL"),
]


@pytest.mark.parametrize("data, says", [row[1:] for row in UNREADABLE_CSV], ids=[row[0] for row in UNREADABLE_CSV])
def test_a_csv_file_that_cannot_be_read_fails_with_one_line_naming_it(feedwell, tmp_path, data, says):
    path = tmp_path / "sales.csv"
    path.write_bytes(data)

    with pytest.raises(ValueError) as failure:
        feedwell.document_loader.invoke({"file_path": str(path), "urls": []})

    assert type(failure.value) is ValueError
    assert str(failure.value).startswith(says.format(path=path)) and "\n" not in str(failure.value)


@pytest.fixture
def grouped_slide(tmp_path, sample):
    """One slide: a text box and a picture inside a group (inside a group), and a text box below."""
    from pptx import Presentation
    from pptx.util import Inches

    presentation = Presentation()
    slide = presentation.slides.add_slide(presentation.slide_layouts[6])
    inner = slide.shapes.add_group_shape().shapes.add_group_shape()
    inner.shapes.add_textbox(Inches(1), Inches(1), Inches(3), Inches(1)).text_frame.text = "Pressure stays low"
    inner.shapes.add_picture(sample("sample.png"), Inches(5), Inches(1))
    slide.shapes.add_textbox(Inches(1), Inches(3), Inches(3), Inches(1)).text_frame.text = "Valves weekly"
    path = tmp_path / "grouped.pptx"
    presentation.save(path)
    return str(path)


@pytest.mark.parametrize("loader_name, texts", [
    ("通用pptx(ppt)解析器", ["Pressure stays low\nValves weekly"]),
    ("通用pptx(ppt)全文本解析器", ["Pressure stays low\nValves weekly"]),
    ("pptx(ppt)图文混合解析器", ["Pressure stays low\nValves weekly", "Picture 4"]),
])
def test_slides_keep_the_text_and_pictures_of_grouped_shapes(feedwell, grouped_slide, loader_name, texts):
    docs = feedwell.loader({"loader_name": "auto", "file_path": grouped_slide}, loader_name)
    assert [d.page_content for d in docs] == texts


def test_image_nodes_carry_the_png_for_the_image_store(feedwell, sample):
    from PIL import Image

    docs = feedwell.loader({"loader_name": "auto", "file_path": sample("sample.pptx")}, "pptx(ppt)图文混合解析器")
    (image_node,) = [d for d in docs if d.metadata.get("doc_content_type") == "image"]
    with Image.open(io.BytesIO(base64.b64decode(image_node.metadata["image"][0]))) as picture:
        assert (picture.format, picture.size) == ("PNG", (24, 16))


def test_a_print_jpeg_becomes_a_png_image_node(feedwell, tmp_path):
    from PIL import Image

    path = tmp_path / "brochure.jpg"
    Image.new("CMYK", (12, 8), (0, 128, 255, 0)).save(path)  # CMYK, as print material is; PNG has no such mode

    (node,) = feedwell.loader({"loader_name": "auto", "file_path": str(path)}, "通用图片解析器")

    with Image.open(io.BytesIO(base64.b64decode(node.metadata["image"][0]))) as picture:
        assert (picture.format, picture.mode, picture.size) == ("PNG", "RGB", (12, 8))


class Recorder:
    """A loader class that records how it was built and loads one document."""

    built: list[dict] = []

    def __init__(self, **kwargs):
        Recorder.built.append(kwargs)

    def load(self):
        return [Document(page_content="recorded")]


@pytest.fixture
def recorder(monkeypatch, feedwell):
    Recorder.built = []
    package = SimpleNamespace(Recorder=Recorder, TextLoader=Recorder, TessaroPDFLoader=Recorder)
    monkeypatch.setattr(feedwell, "tessaro_loaders", package)
    monkeypatch.setattr(feedwell, "loader_types", ["Recorder", "TextLoader", "TessaroPDFLoader"])
    return Recorder


@pytest.mark.parametrize("loader_name, kwargs", [
    ("表格识别pdf解析器", {"file_path": "/data/a.pdf"}),
    ("pdf解析器(图片、表格增强版)", {"file_path": "/data/a.pdf"}),
    ("通用md(txt)解析器", {"file_path": "/data/a.pdf", "autodetect_encoding": True}),
])
def test_a_display_name_builds_its_class_with_the_arguments_of_its_kind(feedwell, recorder, loader_name, kwargs):
    inputs = {"loader_name": "auto", "file_path": "/data/a.pdf", "urls": ["u"], "parse_method": "ocr"}

    docs = feedwell.loader(inputs, loader_name)

    assert [d.page_content for d in docs] == ["recorded"]
    assert recorder.built == [kwargs]
    assert inputs == {"urls": ["u"], "parse_method": "ocr"}


def test_json_loader_arguments(feedwell, monkeypatch):
    Recorder.built = []
    monkeypatch.setattr(feedwell, "JSONLoader", Recorder)
    feedwell.loader({"loader_name": "auto", "file_path": "/data/a.json"}, "通用json解析器")
    assert Recorder.built == [{"file_path": "/data/a.json", "jq_schema": ".", "text_content": False}]


def test_loader_failures(feedwell, monkeypatch, logs):
    with pytest.raises(KeyError, match="no such parser"):
        feedwell.loader({"loader_name": "auto", "file_path": "/a.txt"}, "no such parser")
    assert logs("info")[-1] == "file loading, loader name is no such parser"

    monkeypatch.setitem(feedwell.loader_name_mapping, "新解析器", "NoSuchLoader")
    with pytest.raises(NotImplementedError, match="^error loader type for NoSuchLoader$"):
        feedwell.loader({"loader_name": "auto", "file_path": "/a.txt"}, "新解析器")

    with pytest.raises(KeyError, match="file_path"):
        feedwell.loader({"loader_name": "auto"}, "通用md(txt)解析器")
    with pytest.raises(FileNotFoundError):
        feedwell.loader({"loader_name": "auto", "file_path": "/missing/a.pdf"}, "通用pdf解析器")


PAGE = ("<html><head><title>Pumps</title><style>p {color: red}</style></head><body>"
        "<p>Keep the pressure low.</p><script>track()</script><p>Check the valves weekly.</p></body></html>")


@pytest.mark.parametrize("loader_name", ["AsyncHtmlLoader", "AsyncChromiumLoader"])
def test_web_loaders_fetch_the_given_pages_and_keep_their_text(feedwell, web_site, loader_name):
    web_site.pages = {"/pumps": PAGE, "/valves": PAGE.replace("Pumps", "Valves")}
    urls = [web_site.url + "/pumps", web_site.url + "/valves"]

    result = feedwell.document_loader.invoke({"file_path": None, "urls": urls},
                                             {"configurable": {"loader_name": loader_name}})

    docs = result["docs"]
    assert [d.metadata["source"] for d in docs] == urls
    assert [d.page_content for d in docs] == ["Keep the pressure low. Check the valves weekly."] * 2
    assert sorted(r.path for r in web_site.requests) == ["/pumps", "/valves"]
    assert [d.metadata["chunk_id"] for d in docs] == CHUNK_IDS[:2]


# a reply that is not the page itself: the load fails, and no other address is fetched
@pytest.mark.parametrize("loader_name", ["AsyncHtmlLoader", "AsyncChromiumLoader"])
@pytest.mark.parametrize("reply", [
    Reply(302, "", headers={"Location": "/inside"}),
    Reply(301, "", headers={"Location": "http://127.0.0.1:9/elsewhere"}),
    Reply(404, "<p>Not Found</p>", headers={"Content-Type": "text/html"}),
    Reply(500, "<p>Server Error</p>", headers={"Content-Type": "text/html"}),
], ids=["302", "301", "404", "500"])
def test_web_loaders_fail_on_a_redirect_or_an_error_reply(feedwell, web_site, loader_name, reply):
    web_site.pages = {"/inside": PAGE}
    web_site.script(reply)

    with pytest.raises(Exception, match=str(reply.status)):
        feedwell.document_loader.invoke({"file_path": None, "urls": [web_site.url + "/moved"]},
                                        {"configurable": {"loader_name": loader_name}})
    assert [r.path for r in web_site.requests] == ["/moved"]


def load_by_hand(loader, how: str):
    return loader.load() if how == "load" else asyncio.run(loader.aload())


# The exported class as a host builds it, with options of its own: a page is still the
# 2xx reply of its own address, and its error names no token of the address.
@pytest.mark.parametrize("how", ["load", "aload"])
@pytest.mark.parametrize("requests_kwargs", [None, {"allow_redirects": True, "raise_for_status": False}],
                         ids=["default", "asking for redirects"])
def test_the_web_loader_built_by_hand_follows_no_redirect(feedwell, web_site, how, requests_kwargs):
    web_site.pages = {"/inside": PAGE}
    web_site.script(Reply(302, "", headers={"Location": "/inside"}))
    loader = feedwell.AsyncHtmlLoader([web_site.url + "/moved?token=S3CRET"], requests_kwargs=requests_kwargs)

    with pytest.raises(aiohttp.ClientResponseError, match="302") as caught:
        load_by_hand(loader, how)
    assert "S3CRET" not in f"{caught.value} {caught.value!r}" and "token=***" in str(caught.value)
    assert [r.path for r in web_site.requests] == ["/moved"]


@pytest.mark.parametrize("how", ["load", "aload"])
@pytest.mark.parametrize("preserve_order", [True, False])
def test_the_web_loader_built_by_hand_loads_each_page(feedwell, web_site, how, preserve_order):
    web_site.pages = {f"/{name}": PAGE.replace("Pumps", name) for name in ("a", "b", "c")}
    urls = [web_site.url + path for path in web_site.pages]
    loader = feedwell.AsyncHtmlLoader(urls, preserve_order=preserve_order)

    for _ in range(2):  # a loader loads again as it did
        docs = load_by_hand(loader, how)
        by_source = {d.metadata["source"]: d.metadata["title"] for d in docs}
        assert by_source == {url: url.rsplit("/", 1)[1] for url in urls}
        if how == "load" or preserve_order:
            assert [d.metadata["source"] for d in docs] == urls


def test_a_page_that_cannot_be_reached_is_an_empty_page_with_ignore_load_errors(feedwell, refused_url, monkeypatch,
                                                                                 logs):
    import asyncio as asyncio_module
    monkeypatch.setattr(asyncio_module, "sleep", _no_wait)  # the pauses between attempts
    loader = feedwell.AsyncHtmlLoader([refused_url.replace("://", "://T0KEN@") + "/a?k=S3CRET"],
                                      ignore_load_errors=True)

    assert [d.page_content for d in loader.load()] == [""]
    warned = logs("warning")
    assert len(warned) == 3 and "attempt 1 of 3" in warned[0] and "after 3 attempts" in warned[2]
    assert all("://***@127.0.0.1" in line and "k=***" in line for line in warned)
    assert not any("T0KEN" in line or "S3CRET" in line for line in warned)


GBK_PAGE = ('<html><head><meta charset="gbk"><title>泵</title></head>'
            '<body><p>保持低压。</p><p>每周检查阀门。</p></body></html>').encode("gbk")


# the charset in the reply's header, or only in the page's <meta>
@pytest.mark.parametrize("loader_name", ["AsyncHtmlLoader", "AsyncChromiumLoader"])
@pytest.mark.parametrize("content_type", ["text/html; charset=gbk", "text/html"])
def test_a_page_in_another_encoding_keeps_its_text(feedwell, web_site, loader_name, content_type):
    web_site.script(Reply(200, GBK_PAGE, headers={"Content-Type": content_type}))
    inputs = {"file_path": None, "urls": [web_site.url + "/pumps"]}
    config = {"configurable": {"loader_name": loader_name}}

    docs = feedwell.document_loader.invoke(inputs, config)["docs"]
    assert [d.page_content for d in docs] == ["保持低压。 每周检查阀门。"]


def test_the_chromium_loader_is_the_hosts_with_a_five_second_time_out(feedwell, monkeypatch):
    from community.feedwell.tessaro_chromium_loader import AsyncChromiumLoader

    assert feedwell.AsyncChromiumLoader is AsyncChromiumLoader
    built = []
    monkeypatch.setattr(AsyncChromiumLoader, "__init__", lambda self, **kw: built.append(kw) or None)
    monkeypatch.setattr(AsyncChromiumLoader, "lazy_load", lambda self: iter([]))
    assert feedwell.loader({"loader_name": "auto", "file_path": None, "urls": ["http://127.0.0.1:9/a"]},
                           "AsyncChromiumLoader") == []
    assert built == [{"urls": ["http://127.0.0.1:9/a"], "timeout": 5000}]


@pytest.fixture
def tls_site(tmp_path, web_site):
    """The web site again, behind TLS with a certificate no authority signed."""
    import ssl
    import threading
    from http.server import ThreadingHTTPServer

    from services.loopback import _handler_for

    if shutil.which("openssl") is None:
        pytest.skip("openssl is needed to make a certificate")
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-days", "1", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
    server = ThreadingHTTPServer(("127.0.0.1", 0), _handler_for(web_site))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    web_site.pages = {"/pumps": PAGE}
    yield f"https://127.0.0.1:{server.server_address[1]}/pumps"
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("loader_name", ["AsyncHtmlLoader", "AsyncChromiumLoader"])
def test_web_loaders_verify_certificates(feedwell, tls_site, web_site, loader_name, monkeypatch):
    import asyncio
    monkeypatch.setattr(asyncio, "sleep", _no_wait)  # the HTML loader retries with pauses
    with pytest.raises(Exception, match="(?i)certificate"):
        feedwell.loader({"loader_name": "auto", "file_path": None, "urls": [tls_site]}, loader_name)
    assert web_site.requests == []


async def _no_wait(*args, **kwargs):
    return None
