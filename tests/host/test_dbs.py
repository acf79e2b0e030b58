import os

import fakeredis
import pytest

from utils import dbs


def test_backing_follows_redis_url(redis_db):
    redis_db.ping()
    assert isinstance(redis_db, fakeredis.FakeRedis) == (not os.environ.get("REDIS_URL"))


@pytest.mark.parametrize("value", [
    {"embedding_id": "emb-1", "nested": {"list": [1, 2.5, None, True]}},
    ["a", "中文"],
    "3",
    3,
    0,
    False,
])
def test_records_round_trip_as_json(redis_db, value):
    dbs.set_redis_data("h", "f", value)
    assert dbs.get_redis_data("h", "f") == value
    assert type(dbs.get_redis_data("h", "f")) is type(value)


def test_missing_field_gives_the_default(redis_db):
    dbs.set_redis_data("h", "present", {"a": 1})
    assert dbs.get_redis_data("h", "absent") is None
    assert dbs.get_redis_data("h", "absent", {}) == {}
    assert dbs.get_redis_data("no-hash", "f", "d") == "d"
    redis_db.hset("h", "empty", "")  # a field written without a value holds nothing either
    assert dbs.get_redis_data("h", "empty", {}) == {}


def test_value_that_is_not_json_is_an_error_naming_it(redis_db):
    redis_db.hset("h", "f", "not json")
    with pytest.raises(ValueError, match="h field f"):
        dbs.get_redis_data("h", "f")


def test_hash_reads(redis_db):
    dbs.set_redis_data("models_register_params", "embedding:a", {"id": "a"})
    dbs.set_redis_data("models_register_params", "embedding:b", {"id": "b"})
    dbs.set_redis_data("models_register_params", "llm:c", {"id": "c"})
    scanned = dbs.hscan_redis_data("models_register_params", "embedding*")
    assert scanned == {"embedding:a": {"id": "a"}, "embedding:b": {"id": "b"}}
    del scanned["embedding:a"]  # the caller owns the mapping
    assert len(dbs.hscan_redis_data("models_register_params", "embedding*")) == 2
    assert dbs.hscan_redis_data("missing", "*") == {}
    assert dbs.getall_redis_data("models_register_params")["llm:c"] == '{"id": "c"}'
    assert dbs.redis_key_exists("models_register_params") and not dbs.redis_key_exists("missing")


def test_set_thought_and_delete(redis_db):
    dbs.set_thought("s1", "end", 1)
    assert dbs.get_redis_data("thought:s1", "end") == 1
    dbs.delete_redis_data("thought:s1", "end")
    assert not dbs.redis_key_exists("thought:s1")


def test_records_are_shared_with_a_fresh_interpreter_through_the_server(redis_db, run_scenario):
    if not os.environ.get("REDIS_URL"):
        pytest.skip("needs a redis-server (REDIS_URL)")
    dbs.set_redis_data("knowledge_base:k", "embedding_model", {"embedding_id": "e"})

    def scenario():
        import json
        from utils.dbs import get_redis_data, set_redis_data
        set_redis_data("back", "f", ["from", "child"])
        print(json.dumps(get_redis_data("knowledge_base:k", "embedding_model")))

    assert run_scenario(scenario).json() == {"embedding_id": "e"}
    assert dbs.get_redis_data("back", "f") == ["from", "child"]


def test_without_redis_url_one_fake_server_serves_the_process(run_scenario):
    def scenario():
        import json
        from utils import dbs
        other = dbs.connect_redis("")
        other.hset("h", "f", json.dumps("seen"))
        print(json.dumps([type(dbs.redis_client).__name__, dbs.get_redis_data("h", "f")]))

    assert run_scenario(scenario, env={"REDIS_URL": ""}).json() == ["FakeRedis", "seen"]
