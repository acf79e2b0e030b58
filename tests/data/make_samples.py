"""Writes the binary sample documents of this folder (run it after changing them):
python tests/data/make_samples.py. The text samples are written by hand."""
from __future__ import annotations

import io
from pathlib import Path

HERE = Path(__file__).resolve().parent


def picture() -> bytes:
    from PIL import Image, PngImagePlugin

    image = Image.new("RGB", (24, 16), (30, 120, 200))
    info = PngImagePlugin.PngInfo()
    info.add_text("Description", "A blue sales chart")
    out = io.BytesIO()
    image.save(out, format="PNG", pnginfo=info)
    return out.getvalue()


def write_png() -> None:
    (HERE / "sample.png").write_bytes(picture())


def write_docx() -> None:
    import docx
    from docx.shared import Inches

    document = docx.Document()
    document.add_heading("Quarterly Report", level=1)
    document.add_paragraph("Revenue grew in the north region.")
    document.add_paragraph("Costs stayed flat in the south.")
    table = document.add_table(rows=2, cols=2)
    for row, values in zip(table.rows, [("Region", "Revenue"), ("North", "1200")]):
        for cell, value in zip(row.cells, values):
            cell.text = value
    document.add_picture(io.BytesIO(picture()), width=Inches(1))
    document.core_properties.created = document.core_properties.modified = _fixed_time()
    document.save(HERE / "sample.docx")


def write_pptx() -> None:
    from pptx import Presentation
    from pptx.util import Inches

    presentation = Presentation()
    first = presentation.slides.add_slide(presentation.slide_layouts[1])
    first.shapes.title.text = "Sales Review"
    first.placeholders[1].text = "Revenue grew in the north region."
    second = presentation.slides.add_slide(presentation.slide_layouts[5])
    second.shapes.title.text = "Next Steps"
    second.shapes.add_picture(io.BytesIO(picture()), Inches(1), Inches(2))
    presentation.core_properties.created = presentation.core_properties.modified = _fixed_time()
    presentation.save(HERE / "sample.pptx")


def write_xlsx() -> None:
    from openpyxl import Workbook

    workbook = Workbook()
    sheet = workbook.active
    sheet.title = "Sales"
    for row in [("Region", "Quarter", "Revenue"), ("North", "Q1", 1200), ("South", "Q1", 950)]:
        sheet.append(row)
    workbook.properties.created = workbook.properties.modified = _fixed_time()
    workbook.save(HERE / "sample.xlsx")


def write_pdf() -> None:
    """Two pages of text in a hand-written PDF (Helvetica, one text object per page)."""
    pages = ["Quarterly Report", "Revenue grew in the north region."]
    objects = ["<< /Type /Catalog /Pages 2 0 R >>",
               "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join(f"{3 + 2 * i} 0 R" for i in range(len(pages))),
                                                             len(pages))]
    font = 3 + 2 * len(pages)
    for i, text in enumerate(pages):
        stream = f"BT /F1 14 Tf 72 720 Td ({text}) Tj ET"
        objects.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents {4 + 2 * i} 0 R "
                       f"/Resources << /Font << /F1 {font} 0 R >> >> >>")
        objects.append(f"<< /Length {len(stream)} >>\nstream\n{stream}\nendstream")
    objects.append("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    out = io.BytesIO()
    out.write(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(out.tell())
        out.write(f"{number} 0 obj\n{body}\nendobj\n".encode("latin-1"))
    xref = out.tell()
    out.write(f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode("latin-1"))
    for offset in offsets:
        out.write(f"{offset:010d} 00000 n \n".encode("latin-1"))
    out.write(f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode("latin-1"))
    (HERE / "sample.pdf").write_bytes(out.getvalue())


def _fixed_time():
    import datetime

    return datetime.datetime(2025, 3, 3, 10, 0, 0)


if __name__ == "__main__":
    for write in (write_png, write_docx, write_pptx, write_xlsx, write_pdf):
        write()
