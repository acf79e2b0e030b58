"""The small English language models the host ships for the document partitioner
(NLTK's Punkt sentence splitter and part-of-speech tagger), built from
tagged_sentences.txt by ``build.py``; nothing is downloaded at run time."""
from __future__ import annotations

import os
import sys
from pathlib import Path

DATA_DIR = Path(__file__).resolve().parent / "nltk_data"


def register_language_models() -> None:
    """Makes NLTK find the shipped models after any data the machine has of its own."""
    data_dir = str(DATA_DIR)
    nltk_data = sys.modules.get("nltk.data")
    if nltk_data is not None:
        if data_dir not in nltk_data.path:
            nltk_data.path.append(data_dir)
        return
    configured = [entry for entry in os.environ.get("NLTK_DATA", "").split(os.pathsep) if entry]
    if data_dir not in configured:
        os.environ["NLTK_DATA"] = os.pathsep.join([*configured, data_dir])
