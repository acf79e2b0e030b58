"""What telling a file's encoding costs feedwell's TextLoader, beside reading the file
with its encoding given.

- A 10 MB UTF-8 report (mostly ASCII, an accented word or a Cyrillic name in every few
  lines, Windows line ends): TextLoader(path) beside TextLoader(path, encoding="utf-8").
  The two alternate round after round; the row prints the medians and the median of
  the per-round differences. Goal: at most +5 ms.
- Legacy reports (cp1250 Czech, cp1251 Russian, cp1252 German with one accented word a
  line) of 1, 2, 4 and 8 MB: the time to load each without an encoding, per MB. Goal:
  linear in size, the 8 MB report at most 1.5 times the 1 MB one's cost per MB.

Prints the rows; exits 1 when a goal is missed.
Run: .venv/bin/python bench/bench_file_encodings.py
"""
from __future__ import annotations

import logging
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "host"))

import community.feedwell  # noqa: E402,F401  (prepares the partitioner before any loader imports it)
import velorin.feedwell as feedwell  # noqa: E402

logging.disable(logging.INFO)

ROUNDS = 9
UTF8_GOAL_MS = 5.0
LINEAR_GOAL = 1.5
MB = 1024 * 1024

UTF8_LINES = [
    "Quarterly report, region north: revenue grew 12 % on the previous quarter.\r\n",
    "The café on the corner of the station opens at eight; coffee costs 2.50 €.\r\n",
    "Meeting with Ivan Petrov (Иван Петров) moved to Tuesday, 10:00, room 4.\r\n",
    "Costs stayed flat in the south; freight rose by 3 % on the new routes.\r\n",
]
LEGACY = {
    "cp1250 Czech": ("Společnost dokončila stavbu nového skladu v Brně a zaměstnanci absolvují školení.\r\n", "cp1250"),
    "cp1251 Russian": ("Компания завершила строительство нового склада, сотрудники пройдут обучение.\r\n", "cp1251"),
    "cp1252 German": ("Die Firma hat den Bau des neuen Lagers in Köln abgeschlossen, wie geplant.\r\n", "cp1252"),
}


def report(lines: list[str], size: int) -> str:
    block = "".join(lines)
    return block * (size // len(block.encode("utf-8")) + 1)


def seconds(loader) -> float:
    started = time.perf_counter()
    loader.load()
    return time.perf_counter() - started


def utf8_row(folder: Path) -> bool:
    path = folder / "report.txt"
    path.write_bytes(report(UTF8_LINES, 10 * MB).encode("utf-8"))
    told, given, extra = [], [], []
    for _ in range(ROUNDS):
        with_encoding = seconds(feedwell.TextLoader(str(path), encoding="utf-8"))
        telling = seconds(feedwell.TextLoader(str(path)))
        told.append(telling)
        given.append(with_encoding)
        extra.append(telling - with_encoding)
    added = statistics.median(extra) * 1000
    print(f"10 MB UTF-8: encoding given {statistics.median(given) * 1000:7.1f} ms, "
          f"told {statistics.median(told) * 1000:7.1f} ms, added {added:+6.1f} ms (goal <= +{UTF8_GOAL_MS:g} ms)")
    return added <= UTF8_GOAL_MS


def legacy_rows(folder: Path) -> bool:
    met = True
    for name, (line, codec) in LEGACY.items():
        per_mb = {}
        for size in (1, 2, 4, 8):
            path = folder / f"{codec}-{size}.txt"
            path.write_bytes(report([line], size * MB).encode(codec))
            per_mb[size] = statistics.median(seconds(feedwell.TextLoader(str(path))) for _ in range(3)) / size
        growth = per_mb[8] / per_mb[1]
        met = met and growth <= LINEAR_GOAL
        print(f"{name:15} per MB: " + ", ".join(f"{size} MB {cost * 1000:6.1f} ms" for size, cost in per_mb.items()) +
              f"; 8 MB / 1 MB {growth:4.2f} (goal <= {LINEAR_GOAL:g})")
    return met


def main() -> int:
    with tempfile.TemporaryDirectory() as folder:
        met = utf8_row(Path(folder))
        met = legacy_rows(Path(folder)) and met
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
