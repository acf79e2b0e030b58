"""The runtime tests share the Python twins of the probe's functions (runtime_twins.py)."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
