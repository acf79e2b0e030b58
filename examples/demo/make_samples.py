"""Writes the demo's binary samples: the PDF "Time off" chapter of the employee
handbook and the picture of the Volt 2's charge indicator (run it after changing
them; the PDF needs fpdf2==2.8.9, which the demo itself does not):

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


# The picture's text is its embedded description: the image reader does no OCR.
INDICATOR_DESCRIPTION = ("Volt 2 charge indicator on the top tube: five green lights. "
                         "Each light stands for 20 percent of a full charge; a blinking light means charging.")


def write_charge_indicator_png(path: Path) -> None:
    from PIL import Image, ImageDraw, PngImagePlugin

    picture = Image.new("RGB", (200, 80), "white")
    draw = ImageDraw.Draw(picture)
    draw.rounded_rectangle((10, 20, 180, 60), radius=8, outline="black", width=3)
    for light in range(5):
        left = 22 + light * 31
        draw.ellipse((left, 30, left + 20, 50), fill="green")
    text = PngImagePlugin.PngInfo()
    text.add_text("Description", INDICATOR_DESCRIPTION)
    picture.save(path, pnginfo=text, optimize=True)


if __name__ == "__main__":
    write_handbook_pdf(SAMPLES / "handbook-time-off.pdf")
    write_charge_indicator_png(SAMPLES / "volt2-charge-indicator.png")
