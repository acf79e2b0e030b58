"""update_metadata / post_processes: chunk numbering, chunk metadata and each sheet's
header repeated on that sheet's later chunks."""
from __future__ import annotations

import pytest
from langchain_core.documents import Document


def chunks(*texts, source="book.xlsx", **metadata):
    return [Document(page_content=text, metadata={"source": source, **metadata}) for text in texts]


@pytest.mark.parametrize("docs, texts", [
    (chunks("H1\tH2\n\n\nr1", "r2", "H1\tH2\n\n\nr3"), ["H1\tH2\n\n\nr1", "H1\tH2\n\n\nr2", "H1\tH2\n\n\nH1\tH2\n\n\nr3"]),
    (chunks("H1\tH2\n\n\nr1", "r2", source="book.xls"), ["H1\tH2\n\n\nr1", "H1\tH2\n\n\nr2"]),
    # a workbook read as one text: its first chunk is rows, no header
    (chunks("r1 r2", "r3"), ["r1 r2", "r3"]),
    # each sheet its own header, before the marker or cut off alone by the splitter
    (chunks("A\n\n\na1", "a2", sheet_name="S1") + chunks("B\n\n\nb1", "b2", sheet_name="S2"),
     ["A\n\n\na1", "A\n\n\na2", "B\n\n\nb1", "B\n\n\nb2"]),
    (chunks("A", "a1", sheet_name="S1") + chunks("B", "b1", "b2", sheet_name="S2"),
     ["A", "A\n\n\na1", "B", "B\n\n\nb1", "B\n\n\nb2"]),
    (chunks("A\n\n\na1", "a2", sheet_name="S1") + chunks("b1", "b2"), ["A\n\n\na1", "A\n\n\na2", "b1", "b2"]),
    (chunks("H\n\n\nr1", "r2", source="book.XLSX"), ["H\n\n\nr1", "r2"]),
    (chunks("H\n\n\nr1", "r2", source="book.csv"), ["H\n\n\nr1", "r2"]),
    (chunks("\n\n\nr1", "r2"), ["\n\n\nr1", "r2"]),
    (chunks("H\n\n\nr1") + chunks("r2", source="other.pdf"), ["H\n\n\nr1", "H\n\n\nr2"]),
])
def test_each_sheet_header_heads_the_later_chunks_of_its_sheet(splitters, docs, texts):
    assert splitters.post_processes.invoke(docs) is docs
    assert [d.page_content for d in docs] == texts


# metadata before -> after, for the third chunk of a list
METADATA = [
    ({}, {"data_type": "doc-chunk", "doc_content": "", "show_content": "", "doc_content_type": "text", "source": "",
          "summary": ""}),
    ({"data_type": "table", "doc_content_type": "image", "source": "a.pdf", "doc_content": "d", "show_content": "s",
      "summary": "t", "node_id": "n"},
     {"data_type": "table", "doc_content": "", "show_content": "", "doc_content_type": "image", "source": "a.pdf",
      "summary": "", "node_id": "n"}),
    ({"data_type": "", "doc_content_type": None},
     {"data_type": "doc-chunk", "doc_content": "", "show_content": "", "doc_content_type": "text", "source": "",
      "summary": ""}),
]


@pytest.mark.parametrize("before, after", METADATA)
def test_chunk_metadata(splitters, before, after):
    docs = [Document(page_content=f"c{i}", metadata=dict(before)) for i in range(3)]
    splitters.update_metadata(docs)
    assert docs[2].metadata == {"chunk_id": "00000000-0000-0000-0000-000000000002",
                                "groupby_id": "00000000-0000-0000-0000-000000000002", **after}


def test_every_list_is_numbered_from_zero(splitters, logs):
    assert splitters.update_metadata([]) == []
    first, second = chunks("a", "b"), chunks("c")
    splitters.update_metadata(first)
    splitters.update_metadata(second)
    assert [d.metadata["chunk_id"][-1] for d in first + second] == ["0", "1", "0"]
    assert logs("info") == ["update metadata after splitter."] * 3


@pytest.mark.parametrize("docs, error", [
    (chunks("a") + ["not a document"], AttributeError),
    ([Document(page_content="a", metadata={"source": None})], AttributeError),
])
def test_bad_chunks_fail(splitters, docs, error):
    with pytest.raises(error):
        splitters.update_metadata(docs)


@pytest.fixture
def two_sheet_workbook(tmp_path) -> str:
    from openpyxl import Workbook

    book = Workbook()
    sales = book.active
    sales.title = "Sales"
    sales.append(["Region", "Quarter", "Revenue"])
    for row in range(60):
        sales.append([f"North{row}", "Q1", 1200 + row])
    staff = book.create_sheet("Staff")
    staff.append(["Name", "Team"])
    for row in range(60):
        staff.append([f"Person{row}", f"Team{row % 3}"])
    path = tmp_path / "book.xlsx"
    book.save(path)
    return str(path)


SHEET_WORDS = [{"Region", "North"}, {"Name", "Person"}]  # what each sheet's rows hold


@pytest.mark.parametrize("loader_name", ["通用xlsx(xls)解析器", "xlsx解析器表格增强版"])
def test_no_chunk_of_a_workbook_holds_another_sheets_rows(splitters, two_sheet_workbook, loader_name):
    import community.feedwell  # noqa: F401  (prepares the partitioner before any loader imports it)
    from velorin import feedwell

    loaded = feedwell.document_loader.invoke({"file_path": two_sheet_workbook, "urls": []},
                                             {"configurable": {"loader_name": loader_name}})
    split = splitters.splitter.invoke(loaded, {"configurable": {"chunk_size": 100, "chunk_overlap": 0}})["docs"]
    docs = splitters.post_processes.invoke(split)

    assert len(docs) > 3
    for doc in docs:
        held = {word for words in SHEET_WORDS for word in words if word in doc.page_content}
        assert any(held <= words for words in SHEET_WORDS), doc.page_content
    headers = {"Sales": "Region\tQuarter\tRevenue", "Staff": "Name\tTeam"}
    for doc in docs:  # the table loader's sheets: every chunk under its own sheet's header
        if "sheet_name" in doc.metadata:
            assert doc.page_content.startswith(headers[doc.metadata["sheet_name"]])
