"""The conversation history as the transcript the prompt shows."""
from __future__ import annotations

import pydantic
import pytest
from velorin.protocol import ConversationHistory


def turn(role: str, content) -> dict:
    return {"role": role, "content": content}


FIVE = [turn("human", "q1"), turn("ai", "a1"), turn("human", "q2"), turn("ai", "a2"), turn("human", "q3")]


@pytest.mark.parametrize("history, rounds, expected", [
    (FIVE, 0, "用户：q1\n助手：a1\n用户：q2\n助手：a2\n用户：q3"),   # 0 keeps everything
    (FIVE, 1, "助手：a2\n用户：q3"),                                  # the last two messages
    (FIVE[:3], 2, "用户：q1\n助手：a1\n用户：q2"),                     # shorter than 2·N: whole
    (FIVE, -2, "用户：q3"),                                           # negative: all but the first 2·|N|
    ([turn("file", "报告.pdf"), turn("ai", "收到")], 1, "用户：我上传了一个文件《报告.pdf》。\n助手：好的。\n助手：收到"),
    ([turn("user", "q"), turn("assistant", "a"), turn("Human", "q")], 0, ""),  # only the three roles render
    ([], 3, ""),
    ([turn("human", 7)], 1, "用户：7"),                                 # validated into text
    ([ConversationHistory(role="human", content="rec"), turn("ai", "map")], 1, "用户：rec\n助手：map"),
])
def test_transcript(sievra, history, rounds, expected):
    assert sievra.format_history(history, rounds) == expected
    assert sievra.format_history(multi_round_num=rounds, history=history) == expected


class TurnLike:
    """Not a plain mapping: used as it is, through its attributes."""
    role = "human"
    content = "attr"


class MappingSubclass(dict):
    pass


@pytest.mark.parametrize("item, expected", [
    (TurnLike(), "用户：attr"),
    (None, AttributeError),
    (turn("human", None), pydantic.ValidationError),
    ({"role": "human"}, pydantic.ValidationError),
    (MappingSubclass(role="human", content="x"), AttributeError),  # only an exact dict is validated
])
def test_items_that_are_not_plain_turns(sievra, item, expected):
    if isinstance(expected, str):
        assert sievra.format_history([item], 1) == expected
    else:
        with pytest.raises(expected):
            sievra.format_history([item], 1)
