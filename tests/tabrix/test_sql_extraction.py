"""SQL taken out of the model's answer: fenced blocks, bare statements, failures."""
from __future__ import annotations

import pytest
from utils.exceptions import DBInfoError, NoRetrivalError


@pytest.mark.parametrize(
    "text, expected",
    [
        (" \n\tselect 1", True),
        ("SELECTED rows", True),
        ("revoke all", True),
        ("", False),
        ("WITH a AS (SELECT 1) SELECT * FROM a", False),
        ("-- note\nSELECT 1", False),
    ],
)
def test_is_sql_statement(tabrix, text, expected):
    assert tabrix.is_sql_statement(text) is expected


@pytest.mark.parametrize(
    "answer, expected",
    [
        ("<<<SELECT * FROM t>>>", "SELECT * FROM t"),
        ("   SELECT * FROM t;  ", "SELECT * FROM t;"),
        ("\nSELECT 1\n", "\nSELECT 1\n"),
        ("Here:\n```SQL\n  SELECT a FROM t;\n```\nDone", "  SELECT a FROM t;"),
        ("```sql\nSELECT 1\n```\nor\n```sql\nSELECT 2\n```", "SELECT 1"),
        ("'''sql\nSELECT 3\nFROM t\n'''", "SELECT 3\nFROM t"),
        ("```\nSELECT 1\n```", ""),
        ("```sql \nSELECT 1\n```", ""),
        ("```sql\nSELECT 1", ""),
        # an apostrophe fence without a block hides a valid backtick block
        ("'''x''' and ```sql\nSELECT 1\n```", ""),
        ("<<<```sql\nSELECT <<<1>>>\n```>>>", "SELECT 1"),
    ],
    ids=["angle-marks", "blanks-and-semicolon", "line-breaks-kept", "upper-case-tag", "first-of-two",
         "apostrophe-fence", "untagged", "blank-after-tag", "unclosed", "apostrophe-fence-wins", "marks-anywhere"],
)
def test_sql_extract(tabrix, logs, answer, expected):
    assert tabrix.sql_extract(answer) == expected
    assert logs("info") == [f"sql from llm result:{answer}"]


def test_answer_without_sql(tabrix):
    answer = "  I cannot answer that.  "
    with pytest.raises(NoRetrivalError) as raised:
        tabrix.sql_extract(sql_llm=answer)
    assert raised.value.message == answer


def test_answer_that_is_not_text(tabrix, logs):
    with pytest.raises(DBInfoError):
        tabrix.sql_extract(None)
    assert logs("info") == ["sql from llm result:None"]
