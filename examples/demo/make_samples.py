"""Writes the demo's PDF sample, the "Time off" chapter of the employee handbook
(run it after changing the text; needs fpdf2==2.8.9, which the demo itself does not):

    python examples/demo/make_samples.py

The other samples are text written by hand; the SQLite database is built from
samples/shop.sql each time the demo starts.
"""
from __future__ import annotations

from datetime import datetime, timezone
from pathlib import Path

SAMPLES = Path(__file__).resolve().parent / "samples"

TITLE = "Orbel Cycles employee handbook: time off"
PAGES = [
    ("Annual leave", [
        "Every full-time employee has 28 days of annual leave per calendar year.",
        "New employees get the full 28 days in their first year, counted pro rata from their start date.",
        "Up to 5 unused days can be carried over to the next year; they must be taken by 31 March.",
        "Request annual leave in the HR portal at least two weeks ahead.",
    ]),
    ("Sick leave and parental leave", [
        "If you are ill, tell your team lead before 10:00 on the first day.",
        "From the fourth day of illness a doctor's note is needed.",
        "Parents get 20 days of paid parental leave on top of the statutory leave.",
    ]),
]


def write_handbook_pdf(path: Path) -> None:
    from fpdf import FPDF

    pdf = FPDF(format="A4")
    pdf.set_title(TITLE)
    pdf.set_author("Orbel Cycles HR")
    pdf.set_creation_date(datetime(2024, 1, 15, tzinfo=timezone.utc))  # the same bytes on every run
    for heading, paragraphs in PAGES:
        pdf.add_page()
        pdf.set_font("Helvetica", "B", 16)
        pdf.multi_cell(0, 10, heading, new_x="LMARGIN", new_y="NEXT")
        pdf.ln(2)
        pdf.set_font("Helvetica", size=11)
        for paragraph in paragraphs:
            pdf.multi_cell(0, 6, paragraph, new_x="LMARGIN", new_y="NEXT")
            pdf.ln(2)
    pdf.output(str(path))


if __name__ == "__main__":
    write_handbook_pdf(SAMPLES / "handbook-time-off.pdf")
