"""Spreadsheet readers: Excel (.xlsx) on openpyxl and CSV on the standard library."""
from __future__ import annotations

import csv
import io
from pathlib import Path
from typing import Iterator

import chardet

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
    """One node per data row, each value labelled with its column."""

    def lazy_load(self) -> Iterator[Document]:
        with io.StringIO(decoded_text(Path(self.file_path).read_bytes()), newline="") as file:
            for number, row in enumerate(csv.DictReader(file), start=1):
                text = "\n".join(f"{column}: {value}" for column, value in row.items())
                yield self.node(text, row=number)


# Detected Chinese encodings are read as their superset, which also holds the rarer characters.
WIDER_ENCODING = {"gb2312": "gb18030", "gbk": "gb18030"}


def decoded_text(data: bytes) -> str:
    """The file's text: UTF-8 (with or without its mark), else the encodings that
    detection proposes, most likely first; a file that none decodes fails the load."""
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError as error:
        failure = error
    for guess in chardet.detect_all(data):
        if guess["encoding"]:
            encoding = guess["encoding"].lower()
            try:
                return data.decode(WIDER_ENCODING.get(encoding, encoding))
            except (UnicodeDecodeError, LookupError):
                continue
    raise failure
