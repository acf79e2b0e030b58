"""16 threads read the registry while the registration version changes step by step;
rebuilds as other threads see them; a child of fork() during a rebuild."""
import os
import threading
import time
import uuid

import pytest

READERS = 16
STEPS = 12


def readers_during_changes():
    import threading
    import time

    import velorin.embeddings as emb

    readers, steps = int(os.environ["READERS"]), int(os.environ["STEPS"])
    counting_scan, read_version = emb.hscan_redis_data, emb.get_redis_data

    # Round trips as a network would take them widen the windows between reading a
    # change and recording it, and between starting a rebuild and finishing it.
    def slow_scan(name, pattern):
        time.sleep(0.02)
        return counting_scan(name, pattern)

    def slow_read(name, field):
        value = read_version(name, field)
        time.sleep(0.001)  # the answer may be stale by the time it arrives
        return value

    emb.hscan_redis_data, emb.get_redis_data = slow_scan, slow_read
    template = dbs.get_redis_data("models_register_params", "embedding:step")
    problems, reads, stop = [], [0] * readers, threading.Event()

    def check(snapshot):
        for key in ("internal_embedding", "default_embedding", "emb-stable"):
            if key not in snapshot:
                return f"missing {key}"
        empty = [key for key, entries in snapshot.items() if not entries]
        if empty:
            return f"empty lists {empty}"
        step_ids = [key for key in snapshot if key.startswith("emb-step-")]
        if len(step_ids) != 1:
            return f"step ids {step_ids}"
        return None

    def reader(number):
        while not stop.is_set():
            try:
                problem = check(dict(emb.get_embedding_runnables()))
            except Exception as error:
                problem = repr(error)
            if problem:
                problems.append(problem)
            reads[number] += 1

    threads = [threading.Thread(target=reader, args=(n,)) for n in range(readers)]
    for thread in threads:
        thread.start()
    for step in range(1, steps + 1):
        template["public_params"]["id"] = f"emb-step-{step}"
        dbs.set_redis_data("models_register_params", "embedding:step", template)
        dbs.set_redis_data("model_version", "embedding", step)
        deadline = time.monotonic() + 20
        while f"emb-step-{step}" not in emb.embedding_runnables and time.monotonic() < deadline:
            time.sleep(0.002)
        time.sleep(0.05)  # readers keep reading the settled version
    stop.set()
    for thread in threads:
        thread.join()
    print(json.dumps({"problems": problems[:10], "scans": len(scans), "reads": reads,
                      "ids": sorted(emb.embedding_runnables), "version": emb.version}))


def test_readers_never_see_a_partial_registry_and_each_change_is_read_once(embeddings_scenario, registration,
                                                                           monkeypatch):
    local = {"openai_api_base": os.environ["VELORIN_EMBEDDING_URL"], "openai_api_key": "k"}
    records = {
        "models_register_params": {"embedding:stable": registration("emb-stable", "stable", **local),
                                   "embedding:step": registration("emb-step-0", "step", **local)},
        "model_version": {"embedding": "0"},
    }
    monkeypatch.setenv("READERS", str(READERS))
    monkeypatch.setenv("STEPS", str(STEPS))
    result = embeddings_scenario(readers_during_changes, records=records)
    assert result["problems"] == []
    assert result["scans"] == 1 + STEPS  # the import's, then one per change
    assert all(count > 0 for count in result["reads"])
    assert result["ids"] == sorted(["default_embedding", "internal_embedding", "emb-stable", f"emb-step-{STEPS}"])
    assert result["version"] == STEPS


# ---------------------------------------------------------------- rebuilds seen from other threads, in-process

def in_thread(fn, results, label):
    def run():
        try:
            results.append((label, fn()))
        except Exception as error:
            results.append((label, repr(error)))

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def test_a_caller_arriving_during_a_rebuild_waits_for_its_result(registry_restored, registration_params,
                                                                  monkeypatch):
    emb = registry_restored
    started, release = threading.Event(), threading.Event()

    def slow_read():
        started.set()
        release.wait(10)
        return [registration_params("emb-new")]

    monkeypatch.setattr(emb, "fetch_embedding_params", slow_read)
    monkeypatch.setattr(emb, "get_redis_data", lambda name, field: "next")
    results = []
    rebuilding = in_thread(lambda: "emb-new" in emb.get_embedding_runnables(), results, "rebuilding")
    assert started.wait(5)
    arriving = in_thread(lambda: "emb-new" in dict(emb.get_embedding_runnables()), results, "arriving")
    arriving.join(0.3)
    waited = arriving.is_alive()  # it must not hand out the registry being replaced
    release.set()
    rebuilding.join(5)
    arriving.join(5)
    assert waited
    assert sorted(results) == [("arriving", True), ("rebuilding", True)]


def test_a_failed_rebuild_leaves_the_next_change_to_any_thread(registry_restored, registration_params,
                                                               monkeypatch):
    emb = registry_restored
    stored = [f"broken-{uuid.uuid4()}"]
    monkeypatch.setattr(emb, "get_redis_data", lambda name, field: stored[0])
    monkeypatch.setattr(emb, "fetch_embedding_params", lambda: (_ for _ in ()).throw(ConnectionError("redis down")))
    assert "emb-after" not in emb.get_embedding_runnables()  # the registry it had keeps serving
    stored[0] = f"repaired-{uuid.uuid4()}"
    monkeypatch.setattr(emb, "fetch_embedding_params", lambda: [registration_params("emb-after")])
    results = []
    other = in_thread(lambda: "emb-after" in emb.get_embedding_runnables(), results, "other thread")
    other.join(5)
    assert not other.is_alive(), "the rebuild lock was left held"
    assert results == [("other thread", True)]


# ---------------------------------------------------------------- a child of fork() during a rebuild

def exit_status_within(pid: int, seconds: float):
    """The child's exit status, or "hung" (the child is killed) once `seconds` have passed."""
    deadline = time.monotonic() + seconds
    while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    if ended[0] == 0:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        return "hung"
    return os.waitstatus_to_exitcode(ended[1])


def in_child(check) -> None:
    """Ends the child of a fork: 0 when `check()` holds."""
    status = 4  # check() raised
    try:
        status = 0 if check() else 3
    finally:
        os._exit(status)


def fork_while_another_thread_rebuilds(emb, registration_params, monkeypatch):
    started, release = threading.Event(), threading.Event()

    def slow_read():
        started.set()
        release.wait(10)
        return [registration_params("emb-parent")]

    monkeypatch.setattr(emb, "fetch_embedding_params", slow_read)
    results = []
    rebuilding = in_thread(lambda: "emb-parent" in emb.get_embedding_runnables(), results, "parent")
    assert started.wait(5)
    pid = os.fork()
    if pid == 0:  # the other thread is gone here, and with it the rebuild it held the lock for
        emb.fetch_embedding_params = lambda: [registration_params("emb-child")]
        in_child(lambda: "emb-child" in emb.get_embedding_runnables())
    child = exit_status_within(pid, 10)
    release.set()
    rebuilding.join(5)
    return child, results


def fork_within_the_rebuild(emb, registration_params, monkeypatch):
    forked = []

    def forking_constructor(cls, params):  # a client constructor that forks
        if not forked:
            forked.append(os.fork())
        return object()

    monkeypatch.setattr(emb, "get_embedding_instance_by_class", forking_constructor)
    monkeypatch.setattr(emb, "fetch_embedding_params", lambda: [registration_params("emb-parent")])
    found = "emb-parent" in emb.get_embedding_runnables()
    if forked[0] == 0:  # the child finishes the rebuild its forking thread began, then rebuilds again
        emb.fetch_embedding_params = lambda: [registration_params("emb-child")]
        emb.get_redis_data = lambda name, field: "after"
        in_child(lambda: found and "emb-child" in emb.get_embedding_runnables())
    return exit_status_within(forked[0], 10), [("parent", found)]


@pytest.mark.parametrize("fork", [fork_while_another_thread_rebuilds, fork_within_the_rebuild])
def test_a_child_of_fork_during_a_rebuild_rebuilds_its_own_registry(registry_restored, registration_params,
                                                                    monkeypatch, fork):
    monkeypatch.setattr(registry_restored, "get_redis_data", lambda name, field: f"next-{uuid.uuid4()}")
    child, parent = fork(registry_restored, registration_params, monkeypatch)
    assert child == 0
    assert parent == [("parent", True)]
