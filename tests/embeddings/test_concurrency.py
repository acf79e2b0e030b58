"""16 threads read the registry while the registration version changes step by step."""
import os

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
