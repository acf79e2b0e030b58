"""Spreadsheet readers: Excel (.xlsx) on openpyxl and CSV on the standard library."""
from __future__ import annotations

import csv
import io
from typing import Iterator

from langchain_core.documents import Document
from openpyxl import load_workbook

from community.feedwell.base import FileLoader, table_text

# Ends a sheet's header block; the splitter repeats the block on every chunk of the sheet.
HEADER_MARKER = "\n\n\n"


class TessaroXlsxLoader(FileLoader):
    """One table node per sheet: its first row as the header block, then the other rows."""

    def lazy_load(self) -> Iterator[Document]:
        workbook = load_workbook(self.file_path, read_only=True, data_only=True)
        try:
            for sheet in workbook.worksheets:
                rows = [["" if value is None else str(value) for value in row] for row in sheet.iter_rows(values_only=True)]
                rows = [row for row in rows if any(cell.strip() for cell in row)]
                if not rows:
                    continue
                text = table_text(rows[:1]) + HEADER_MARKER + table_text(rows[1:])
                yield self.node(text, doc_content_type="table", sheet_name=sheet.title)
        finally:
            workbook.close()


class TessaroCSVLoader(FileLoader):
    """One node per data row, each value labelled with its column. The file's text is read
    as velorin's text loader reads a file (byte-order mark, UTF-8, else the code page its
    bytes show); a file whose encoding cannot be told, or that is no CSV text, fails with
    one ValueError naming it."""

    def lazy_load(self) -> Iterator[Document]:
        with io.StringIO(file_text(self.file_path), newline="") as file:
            try:
                for number, row in enumerate(csv.DictReader(file), start=1):
                    text = "\n".join(f"{column}: {value}" for column, value in row.items())
                    yield self.node(text, row=number)
            except csv.Error as error:
                raise ValueError(f"cannot read {self.file_path} as CSV: {error}") from None


def file_text(path: str) -> str:
    """The text of the file at `path`, as velorin's TextLoader reads it."""
    # imported when a file is read: velorin.feedwell imports this package when it is imported
    from velorin.feedwell import TextLoader

    (document,) = TextLoader(path).load()
    return document.page_content
