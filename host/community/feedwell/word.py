"""Word (.docx) readers on python-docx."""
from __future__ import annotations

from typing import Iterator

import docx
from langchain_core.documents import Document

from community.feedwell.base import FileLoader, table_text

IMAGE_RELATION = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image"


class TessaroDocLoader(FileLoader):
    """The whole text: paragraphs, then tables, one line each."""

    def lazy_load(self) -> Iterator[Document]:
        document = docx.Document(self.file_path)
        lines = [paragraph.text for paragraph in document.paragraphs if paragraph.text.strip()]
        lines += [table_text(table_rows(table)) for table in document.tables]
        yield self.node("\n".join(lines))


class TessaroDocxLoader(FileLoader):
    """One node per paragraph (headings marked as titles) and per table."""

    def lazy_load(self) -> Iterator[Document]:
        document = docx.Document(self.file_path)
        for paragraph in document.paragraphs:
            if paragraph.text.strip():
                is_title = paragraph.style.name.startswith(("Heading", "Title"))
                yield self.node(paragraph.text, is_title=is_title)
        for table in document.tables:
            yield self.node(table_text(table_rows(table)), doc_content_type="table")


class TessaroDocMixedLoader(TessaroDocxLoader):
    """Paragraphs and tables, then every image of the document as its own node."""

    def lazy_load(self) -> Iterator[Document]:
        yield from super().lazy_load()
        document = docx.Document(self.file_path)
        for relation in document.part.rels.values():
            if relation.reltype == IMAGE_RELATION and not relation.is_external:
                yield self.image_node(relation.target_part.blob, relation.target_part.partname.split("/")[-1])


def table_rows(table) -> list[list[str]]:
    return [[cell.text for cell in row.cells] for row in table.rows]
