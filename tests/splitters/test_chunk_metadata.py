"""update_metadata / post_processes: chunk numbering, chunk metadata and the
spreadsheet header repeated on every later chunk."""
from __future__ import annotations

import pytest
from langchain_core.documents import Document


def chunks(*texts, source="book.xlsx", **metadata):
    return [Document(page_content=text, metadata={"source": source, **metadata}) for text in texts]


@pytest.mark.parametrize("docs, texts", [
    (chunks("H1\tH2\n\n\nr1", "r2", "H1\tH2\n\n\nr3"), ["H1\tH2\n\n\nr1", "H1\tH2\n\n\nr2", "H1\tH2\n\n\nH1\tH2\n\n\nr3"]),
    (chunks("H1\tH2", "r2", source="book.xls"), ["H1\tH2", "H1\tH2\n\n\nr2"]),
    (chunks("H\n\n\nr1", "r2", source="book.XLSX"), ["H\n\n\nr1", "r2"]),
    (chunks("H\n\n\nr1", "r2", source="book.csv"), ["H\n\n\nr1", "r2"]),
    (chunks("\n\n\nr1", "r2"), ["\n\n\nr1", "r2"]),
    (chunks("H\n\n\nr1") + chunks("r2", source="other.pdf"), ["H\n\n\nr1", "H\n\n\nr2"]),
])
def test_the_spreadsheet_header_heads_every_later_chunk(splitters, docs, texts):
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
