"""One bounded call of a service client against a Python twin doing the same work.

The call is `SelfMetricService.metric_time_query` on a loopback service; its twin
sends the same request with requests, logs the same lines and reads the reply as a
stream under the same size limit (without the whole-call deadline, which requests
cannot keep by itself: the native call does more). Rows: a small reply and a 4 MB one.
The time is the calling thread's CPU time, so the service's own thread and the waits
for the network do not count; native and Python batches alternate, each round the
other one first (a batch that follows another finds warmer caches), and each row prints
the median of the per-round ratios native / Python (above 1: the native call costs
more), to three decimals.
"""
from __future__ import annotations

import json
import logging
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "host"))

import requests  # noqa: E402
from services.loopback import LoopbackServer, Reply  # noqa: E402

ROUNDS = 21
BATCH = 20
GOAL = 1.0
LIMIT_BYTES = 32 * 1024 * 1024
logger = logging.getLogger("velorin")


def twin(base_url: str, token: str, timeout: float, metric_id: str):
    """metric_time_query written in Python."""
    logger.debug("metric query to run:{} ".format(metric_id))
    url = base_url + "/api/metrics/" + requests.utils.quote(str(metric_id), safe="") + "/dates"
    logger.debug("metric query url:{}".format(url))
    response = requests.get(url, headers={"zel-api-key": token}, timeout=(timeout, timeout), verify=True,
                            allow_redirects=False, stream=True)
    pieces, size = [], 0
    for piece in response.iter_content(64 * 1024):
        size += len(piece)
        if size > LIMIT_BYTES:
            raise ValueError("too large")
        pieces.append(piece)
    response._content = b"".join(pieces)
    if response.status_code != 200:
        raise RuntimeError(response.status_code)
    result = response.json()
    if not isinstance(result, dict):
        raise TypeError(result)
    logger.debug("metric run result:{}".format(str(result)[:30]))
    return result.get("data") or []


def cpu_per_call(call) -> float:
    started = time.thread_time()
    for _ in range(BATCH):
        call()
    return (time.thread_time() - started) / BATCH


def main() -> None:
    logging.basicConfig(level=logging.WARNING)
    import velorin.dialor as dialor

    rows = {"small reply": {"data": ["2024-01-01", "2024-01-02"]},
            "4 MB reply": {"data": ["2024-01-01"] * 300_000}}
    print(f"{'reply':<14}{'native µs':>12}{'Python µs':>12}{'ratio':>8}")
    with LoopbackServer() as service:
        for name, body in rows.items():
            payload = json.dumps(body).encode()
            service.handle = lambda request, payload=payload: Reply(200, payload,
                                                                   {"Content-Type": "application/json"})
            client = dialor.SelfMetricService("token", service.url, 5)
            native = lambda: client.metric_time_query("m1")  # noqa: E731
            python = lambda: twin(service.url, "token", 5, "m1")  # noqa: E731
            assert native() == python()
            natives, pythons, ratios = [], [], []
            for round_number in range(ROUNDS):
                if round_number % 2:
                    pythons.append(cpu_per_call(python))
                    natives.append(cpu_per_call(native))
                else:
                    natives.append(cpu_per_call(native))
                    pythons.append(cpu_per_call(python))
                ratios.append(natives[-1] / pythons[-1])
            print(f"{name:<14}{statistics.median(natives) * 1e6:>12.0f}{statistics.median(pythons) * 1e6:>12.0f}"
                  f"{statistics.median(ratios):>8.3f}")
    print(f"goal: ratio at most {GOAL:.3f}")


if __name__ == "__main__":
    main()
