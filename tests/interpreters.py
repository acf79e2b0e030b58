"""Scripts run side by side in fresh interpreters, for what a process does at its end
(a crash there fails the test, not the run)."""
from __future__ import annotations

import subprocess
import sys


def exits(scripts: list[str], timeout: float = 120) -> list[tuple[int, str]]:
    """The exit status and the end of the error output of each script."""
    processes = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  text=True) for code in scripts]
    ends = []
    for process in processes:
        _, errors = process.communicate(timeout=timeout)
        ends.append((process.returncode, errors[-2000:]))
    return ends
