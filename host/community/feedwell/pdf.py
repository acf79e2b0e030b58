"""PDF readers on pypdf: one node per page."""
from __future__ import annotations

from typing import Iterator

from langchain_core.documents import Document
from pypdf import PdfReader

from community.feedwell.base import FileLoader


class TessaroGeneralPDFLoader(FileLoader):
    """The text of every page, page by page."""

    extraction_mode = "plain"

    def lazy_load(self) -> Iterator[Document]:
        reader = PdfReader(self.file_path)
        for number, page in enumerate(reader.pages, start=1):
            yield self.node(page.extract_text(extraction_mode=self.extraction_mode), page_number=number)


class MorvikPdfLoader(TessaroGeneralPDFLoader):
    """Page text laid out as printed, so columns and tables keep their places."""

    extraction_mode = "layout"


class TessaroPDFLoader(TessaroGeneralPDFLoader):
    """Page text followed by the page's images, each its own node."""

    def lazy_load(self) -> Iterator[Document]:
        reader = PdfReader(self.file_path)
        for number, page in enumerate(reader.pages, start=1):
            yield self.node(page.extract_text(), page_number=number)
            for image in page.images:
                yield self.image_node(image.data, image.name, page_number=number)
