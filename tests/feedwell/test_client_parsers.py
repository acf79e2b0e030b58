"""A client's stored parsers choose the loader for one extension."""
from __future__ import annotations

import pytest

KEY = "document_parser:42"


def parser(name, suffix=None, default_suffix=None, status=1, **extra):
    config = {}
    if suffix is not None:
        config["suffix"] = suffix
    if default_suffix is not None:
        config["defaultSuffix"] = default_suffix
    record = {"name": name, "config": config, **extra}
    if status is not None:
        record["status"] = status
    return record


# fields of the client's hash, extension, the chosen parser's name (a tuple: whichever of
# these comes first in the order the hash returns its fields, which Redis does not fix)
CHOICES = [
    ({"a": parser("A", ["pdf"], ["docx"]), "b": parser("B", ["pdf"], ["pdf"])}, "pdf", "B"),
    ({"a": parser("A", ["pdf"], ["pdf"]), "b": parser("B", ["pdf"], ["pdf"])}, "pdf", ("A", "B")),
    ({"a": parser("A", ["PDF"], ["pdf"])}, "pdf", "A"),
    ({"a": parser("A", ["PDF"], ["PDF"]), "b": parser("B", ["pdf"], ["docx"])}, "pdf", ("A", "B")),
    ({"a": parser("A", ["PDF"], ["PDF"]), "b": parser("B", ["pdf"], ["docx"]), "c": parser("C", ["pdf"], ["pdf"])},
     "pdf", "C"),
    ({"a": parser("A", ["pdf"], ["docx"])}, "PDF", "A"),
    ({"a": parser("A", ["pdf"], [])}, "pdf", None),
    ({"a": parser("A", ["pdf"])}, "pdf", None),
    ({"a": parser("A", ["pdf"], ["pdf"], status=0), "b": parser("B", ["pdf"], ["docx"], status=True)}, "pdf", "B"),
    ({"a": parser("A", ["pdf"], ["pdf"], status=False)}, "pdf", None),
    ({"a": parser("A", ["pdf"], ["pdf"], status=None)}, "pdf", None),
    ({"a": parser("A", None, ["pdf"])}, "pdf", None),
    ({"a": parser("A", ["docx"], ["docx"])}, "pdf", None),
]


@pytest.mark.parametrize("fields, extension, name", CHOICES)
def test_the_clients_preferred_parser_wins(feedwell, seed_redis, fields, extension, name):
    from utils.dbs import getall_redis_data

    seed_redis({KEY: fields})
    if isinstance(name, tuple):
        hash_order = [fields[field]["name"] for field in getall_redis_data(KEY)]
        name = min(name, key=hash_order.index)
    chosen = feedwell.get_client_loader_config(42, extension)
    assert (chosen or {}).get("name") == name
    if name is not None:
        assert chosen == next(f for f in fields.values() if f["name"] == name)


def test_the_debug_messages_say_why_nothing_was_chosen(feedwell, redis_db, logs):
    assert feedwell.get_client_loader_config(42, "pdf") is None
    redis_db.hset(KEY, "a", '{"name": "A", "status": 1, "config": {"suffix": ["docx"], "defaultSuffix": ["docx"]}}')
    assert feedwell.get_client_loader_config(42, "PDF") is None
    assert logs("debug") == ["No loader configuration found for client_id: 42",
                             "No matching loader found for extension 'PDF' for client_id: 42"]


def test_a_file_name_with_undecodable_bytes_still_routes(feedwell, redis_db, logs):
    # os.listdir gives such a name with surrogate escapes; it has no UTF-8 form
    redis_db.hset(KEY, "a", '{"name": "A", "status": 1, "config": {"suffix": ["pdf"], "defaultSuffix": ["pdf"]}}')
    inputs = {"loader_name": "auto", "file_path": "/data/report.p\udcff", "urls": None, "client_id": 42}
    assert feedwell.route(inputs) is None
    assert logs("debug") == ["No matching loader found for extension 'p\udcff' for client_id: 42"]


def test_an_empty_hash_is_no_configuration(feedwell, monkeypatch, logs):
    monkeypatch.setattr(feedwell, "redis_key_exists", lambda key: True)
    monkeypatch.setattr(feedwell, "getall_redis_data", lambda key: {})
    assert feedwell.get_client_loader_config("c1", "pdf") is None
    assert logs("debug") == ["Empty loader configuration for client_id: c1"]


def test_a_field_that_is_not_json_is_skipped_with_a_warning(feedwell, redis_db, logs):
    redis_db.hset(KEY, "broken", "{not json")
    redis_db.hset(KEY, "good", '{"name": "G", "status": 1, "config": {"suffix": ["pdf"], "defaultSuffix": ["x"]}}')
    assert feedwell.get_client_loader_config("42", "pdf")["name"] == "G"
    assert logs("warning") == ["Failed to parse loader data for field broken"]


@pytest.mark.parametrize("value, error", [
    ('["a list"]', AttributeError),
    ('{"name": "A", "status": 1}', KeyError),
    ('{"name": "A", "status": 1, "config": {"suffix": [7]}}', AttributeError),
])
def test_malformed_parsers_fail_the_call(feedwell, redis_db, value, error):
    redis_db.hset(KEY, "a", value)
    with pytest.raises(error):
        feedwell.get_client_loader_config(42, "pdf")
