"""A read of the registrations that fails: the registry read last keeps serving, the
failure is logged once per try, and the read is tried again at a bounded pace."""
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor

import pytest

INTERNAL_MODEL_NAME = "Tessaro_Text_Embedding_Model"
FAILED_READ = "error when read embedding registrations of version:"


def new_version():
    return f"v-{uuid.uuid4().hex[:8]}"  # a version no earlier test's failure was paced on


@pytest.fixture
def scans(registry_restored, monkeypatch):
    """The registration scans the module makes from now on."""
    made = []
    scan = registry_restored.hscan_redis_data

    def counting(name, pattern):
        made.append(name)
        return scan(name, pattern)

    monkeypatch.setattr(registry_restored, "hscan_redis_data", counting)
    return made


def test_an_unreadable_field_leaves_the_last_registry_serving_every_knowledge_base(
        registry_restored, scans, redis_db, seed_redis, registration, make_kb, logs):
    import velorin.vaulton as vaulton

    emb = registry_restored
    first, second = new_version(), new_version()
    seed_redis({"models_register_params": {"embedding:m": registration("emb-m", "m")},
                "model_version": {"embedding": first}})
    assert "emb-m" in emb.get_embedding_runnables()
    redis_db.hset("models_register_params", "embedding:broken", "{not json")
    seed_redis({"model_version": {"embedding": second}})

    served = [emb.get_embedding_runnables() for _ in range(3)]
    assert all(registry is emb.embedding_runnables and "emb-m" in registry for registry in served)
    assert len(scans) == 2  # the first version's read, then one try of the second
    assert emb.version == first
    [line] = logs("error")
    assert line.startswith(f"{FAILED_READ}{second}, still serving version:{first}, error: ValueError: ")
    assert "embedding:broken" in line and "{not json" not in line  # the stored text is not shown

    [store] = vaulton.create_vs.invoke({"kb_id": make_kb()})
    assert store.vector_name == INTERNAL_MODEL_NAME


def test_a_failed_read_is_tried_again_at_the_set_pace(registry_restored, registration_params, monkeypatch, logs):
    emb = registry_restored
    stored, registered, reads = [new_version()], [["emb-a"]], []

    def fetch():
        reads.append(stored[0])
        if registered[0] is None:
            raise ConnectionError("redis is down")
        return [registration_params(model_id) for model_id in registered[0]]

    monkeypatch.setattr(emb, "get_redis_data", lambda name, field: stored[0])
    monkeypatch.setattr(emb, "fetch_embedding_params", fetch)

    def set_version():
        stored[0] = new_version()

    def set_registered(ids):
        return lambda: registered.__setitem__(0, ids)

    def set_interval(seconds):
        return lambda: setattr(emb, "registration_retry_seconds", seconds)

    steps = [
        # (change before the call, reads so far, registered ids, error lines so far)
        (None, 1, ["emb-a"], 0),
        (set_registered(None), 1, ["emb-a"], 0),
        (set_version, 2, ["emb-a"], 1),        # the read fails: the last registry serves
        (None, 2, ["emb-a"], 1),               # not read again before the interval
        (set_registered(["emb-b"]), 2, ["emb-a"], 1),
        (set_interval(0), 3, ["emb-b"], 1),    # the next try reads the repaired records
        (None, 3, ["emb-b"], 1),
        (set_registered(None), 3, ["emb-b"], 1),
        (set_version, 4, ["emb-b"], 2),
        (None, 5, ["emb-b"], 3),               # a lasting failure: one line per try
        (set_interval(60), 5, ["emb-b"], 3),
        (None, 5, ["emb-b"], 3),
        (set_version, 6, ["emb-b"], 4),        # a new version is read at once
    ]
    monkeypatch.setattr(emb, "registration_retry_seconds", 60, raising=False)
    for number, (change, read_count, ids, lines) in enumerate(steps):
        if change:
            change()
        registry = emb.get_embedding_runnables()
        seen = sorted(key for key in registry if key.startswith("emb-"))
        assert (len(reads), seen, len(logs("error"))) == (read_count, ids, lines), f"step {number}"
    assert all(line.startswith(FAILED_READ) and line.endswith("ConnectionError: redis is down")
               for line in logs("error"))


def test_threads_during_a_failing_read_wait_for_it_and_none_reads_again(registry_restored, monkeypatch, logs):
    emb = registry_restored
    reads = []

    def slow_failing_read():
        reads.append(threading.get_ident())
        time.sleep(0.2)
        raise ConnectionError("redis is down")

    stored = new_version()
    monkeypatch.setattr(emb, "get_redis_data", lambda name, field: stored)
    monkeypatch.setattr(emb, "fetch_embedding_params", slow_failing_read)
    start, results = threading.Barrier(8), []

    def call():
        start.wait()
        try:
            results.append(emb.get_embedding_runnables() is emb.embedding_runnables)
        except Exception as error:
            results.append(repr(error))

    threads = [threading.Thread(target=call) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(10)
    assert results == [True] * 8
    assert len(reads) == 1 and len(logs("error")) == 1


def import_with_an_unreadable_field():
    dbs.redis_client.hset("models_register_params", "embedding:broken", "{not json")
    dbs.set_redis_data("model_version", "embedding", "1")
    import velorin.embeddings  # noqa: F401


def test_the_import_with_nothing_to_serve_yet_fails_with_the_read_error(embeddings_scenario):
    result = embeddings_scenario(import_with_an_unreadable_field, check=False)
    assert result.returncode != 0
    assert result.stderr.strip().splitlines()[-1].startswith(
        "ValueError: Redis hash models_register_params field embedding:broken does not hold JSON")


class UnprintableError(Exception):
    def __str__(self):
        raise RuntimeError("no text for this error")


@pytest.mark.parametrize("error, shown", [(UnprintableError(), "UnprintableError: <unprintable error>"),
                                          (ConnectionError("redis is down"), "ConnectionError: redis is down")])
def test_a_failed_read_whose_error_has_no_text_still_serves_and_is_logged(
        registry_restored, registration_params, monkeypatch, logs, error, shown):
    emb = registry_restored
    stored, failing = [new_version()], [False]

    def fetch():
        if failing[0]:
            raise error
        return [registration_params("emb-a")]

    monkeypatch.setattr(emb, "get_redis_data", lambda name, field: stored[0])
    monkeypatch.setattr(emb, "fetch_embedding_params", fetch)
    assert "emb-a" in emb.get_embedding_runnables()
    stored[0], failing[0] = new_version(), True
    for _ in range(2):
        assert "emb-a" in emb.get_embedding_runnables()
    [line] = logs("error")
    assert line.startswith(f"{FAILED_READ}{stored[0]}") and line.endswith(shown)


# An interval the host sets -> how many of three calls read a version that keeps failing
INTERVAL_CASES = {"never again": (float("inf"), 1), "a very long while": (1e300, 1), "at once": (0, 3),
                  "below zero": (-5, 3), "a whole number past any float": (10**400, 1),
                  "far below zero": (-10**400, 3)}


@pytest.fixture
def failing_reads(registry_restored, monkeypatch) -> list:
    """The reads of a new stored version, every one of which fails."""
    reads, stored = [], new_version()

    def fetch():
        reads.append(stored)
        raise ConnectionError("redis is down")

    monkeypatch.setattr(registry_restored, "get_redis_data", lambda name, field: stored)
    monkeypatch.setattr(registry_restored, "fetch_embedding_params", fetch)
    return reads


@pytest.mark.parametrize("seconds, read_count", INTERVAL_CASES.values(), ids=INTERVAL_CASES.keys())
def test_the_retry_interval_holds_at_any_length(registry_restored, failing_reads, monkeypatch, seconds, read_count):
    emb = registry_restored
    monkeypatch.setattr(emb, "registration_retry_seconds", seconds)
    for _ in range(3):
        assert emb.get_embedding_runnables() is emb.embedding_runnables
    assert len(failing_reads) == read_count


def test_a_client_built_during_a_rebuild_that_reads_the_registry_gets_the_one_being_replaced(
        registry_restored, registration_params, monkeypatch, logs):
    emb = registry_restored
    seen_during_build = []

    def build_client(cls, params):
        seen_during_build.append(sorted(key for key in emb.get_embedding_runnables() if key.startswith("emb-")))
        return object()

    monkeypatch.setattr(emb, "get_embedding_instance_by_class", build_client)
    monkeypatch.setattr(emb, "get_redis_data", lambda name, field: stored)
    monkeypatch.setattr(emb, "fetch_embedding_params", lambda: [registration_params("emb-a")])
    stored = new_version()
    assert "emb-a" in emb.get_embedding_runnables()
    monkeypatch.setattr(emb, "fetch_embedding_params", lambda: [registration_params("emb-b")])
    stored = new_version()
    assert sorted(key for key in emb.get_embedding_runnables() if key.startswith("emb-")) == ["emb-b"]
    assert seen_during_build == [[], ["emb-a"]]
    assert emb.version == stored and logs("error") == []


def test_a_retry_interval_that_is_no_number_falls_back_to_the_default_with_one_warning(
        registry_restored, failing_reads, monkeypatch, logs):
    """Read only while a failed read is on record: raising then would stop every knowledge
    base instead of serving the last registry."""
    emb = registry_restored
    for setting in (None, "abc", None):  # each a value set anew
        monkeypatch.setattr(emb, "registration_retry_seconds", setting)
        with ThreadPoolExecutor(4) as pool:
            served = list(pool.map(lambda _: emb.get_embedding_runnables(), range(12)))
        assert all(registry is emb.embedding_runnables for registry in served)
    assert len(failing_reads) == 1  # the default interval (5 s) has not passed
    assert logs("warning") == [f"registration_retry_seconds {value!r} is not a number of seconds: the default, 5 s, "
                               "is used" for value in (None, "abc", None)]
    assert len(logs("error")) == 1
