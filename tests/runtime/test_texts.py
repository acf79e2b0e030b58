"""Texts built from fixed pieces and caller values, logged or raised: each equals the
Python twin's text for any str, lone surrogates included (file names decoded with
"surrogateescape", JSON "\\ud800" escapes)."""
import enum

import pytest

import _velorin_runtime_probe as probe


class Colour(str, enum.Enum):
    RED = "red"


class Shown:
    def __str__(self):
        return "shown \udc80"


VALUES = [
    pytest.param("plain", id="plain"),
    pytest.param("a\ud800b", id="lone-high-surrogate"),
    pytest.param("report\udcff.pdf", id="surrogate-escaped-byte"),
    pytest.param("\ud83d\ude00", id="split-pair"),
    pytest.param(Shown(), id="str-gives-surrogate"),
    pytest.param(Colour.RED, id="str-enum"),  # str() and format() differ: each form keeps its own
]


@pytest.fixture
def said(monkeypatch):
    lines = []

    class Logger:
        def info(self, text):
            lines.append(text)

    monkeypatch.setattr(probe, "logger", Logger(), raising=False)
    return lines


@pytest.mark.parametrize("value", VALUES)
def test_logged_text_is_the_python_text(said, value):
    probe.logged(value)  # vrt::log("info", vrt::text("said: ", value))
    probe.logged_format(value)  # vrt::log(info, "said: {}", value)
    assert said == ["said: " + str(value), "said: {}".format(value)]


@pytest.mark.parametrize("value", VALUES)
def test_raised_message_is_the_python_text(value):
    with pytest.raises(ValueError) as raised:
        probe.raise_text(value)
    assert raised.value.args == ("said: " + str(value),)


def test_a_failing_str_still_raises_its_own_error(said):
    class Broken:
        def __str__(self):
            raise LookupError("no text")

    with pytest.raises(LookupError, match="no text"):
        probe.logged(Broken())
    assert said == []


@pytest.mark.parametrize("text", ["", "set_value", "0123456789", "0123456789abc", "日本語のテキストです、長い", "a\ud800b" * 5,
                                  "😀" * 12])
@pytest.mark.parametrize("length", [0, 1, 10])
def test_head_is_the_texts_start(text, length):
    assert probe.head(text, length) == text[:length]
