"""Builds the small English language models that the document partitioner needs
(a Punkt sentence splitter and an averaged-perceptron part-of-speech tagger) from
the tagged sentences beside this file, with NLTK's own trainers.

The host service ships these models instead of downloading NLTK's data at run
time. Run ``python -m community.feedwell.language.build`` after changing the
sentences; the result is written to nltk_data/ beside this file.
"""
from __future__ import annotations

import random
import shutil
from pathlib import Path

HERE = Path(__file__).resolve().parent
SENTENCES = HERE / "tagged_sentences.txt"
DATA_DIR = HERE / "nltk_data"
LANGUAGE = "eng"
PUNKT_LANGUAGE = "english"
TRAINING_ITERATIONS = 8


def tagged_sentences(path: Path = SENTENCES) -> list[list[tuple[str, str]]]:
    sentences = []
    for line in path.read_text(encoding="utf-8").splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        sentences.append([tuple(token.rsplit("/", 1)) for token in line.split()])
    return sentences


def plain_text(sentences: list[list[tuple[str, str]]]) -> str:
    lines = []
    for sentence in sentences:
        text = " ".join(word for word, _ in sentence)
        lines.append(text.replace(" .", ".").replace(" ,", ",").replace(" ?", "?"))
    return "\n".join(lines)


def build_tagger(sentences, target: Path) -> None:
    from nltk.tag.perceptron import PerceptronTagger

    random.seed(0)  # the trainer shuffles: a fixed seed keeps the model reproducible
    tagger = PerceptronTagger(load=False, lang=LANGUAGE)
    tagger.train(sentences, nr_iter=TRAINING_ITERATIONS)
    target.mkdir(parents=True, exist_ok=True)
    tagger.save_to_json(lang=LANGUAGE, loc=str(target))


def build_sentence_splitter(text: str, target: Path) -> None:
    from nltk.tokenize.punkt import PunktTrainer, save_punkt_params

    trainer = PunktTrainer()
    trainer.train(text, finalize=True)
    target.parent.mkdir(parents=True, exist_ok=True)
    save_punkt_params(trainer.get_params(), dir=str(target))


def build(data_dir: Path = DATA_DIR) -> Path:
    import nltk

    sentences = tagged_sentences()
    shutil.rmtree(data_dir, ignore_errors=True)
    data_dir.mkdir(parents=True)
    if str(data_dir) not in nltk.data.path:  # NLTK writes only below its data roots
        nltk.data.path.append(str(data_dir))
    build_tagger(sentences, data_dir / "taggers" / f"averaged_perceptron_tagger_{LANGUAGE}")
    build_sentence_splitter(plain_text(sentences), data_dir / "tokenizers" / "punkt_tab" / PUNKT_LANGUAGE)
    return data_dir


if __name__ == "__main__":
    print(build())
