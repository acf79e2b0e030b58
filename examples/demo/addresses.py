"""The service addresses a reader may set (REDIS_URL, QDRANT_URL, OPENSEARCH_URL),
checked before the demo writes anything with the host's own checks (service_addresses),
within a time limit for the whole check of each. Each problem is one line naming the
variable; addresses are shown without their password or query values."""
from __future__ import annotations

import threading
from typing import Callable, Mapping, Optional

from service_addresses import FORMS, form_problem, opensearch_problem, qdrant_problem, redis_problem, shown

CHECK_SECONDS = 15  # for the whole check of one address, however slowly the server answers

Check = Callable[[str, Mapping[str, str]], Optional[str]]

# variable -> the check of the server
SERVER_CHECKS: dict[str, Check] = {
    "REDIS_URL": lambda address, env: redis_problem(address),
    "QDRANT_URL": lambda address, env: qdrant_problem(address, env.get("QDRANT_API_KEY")),
    "OPENSEARCH_URL": lambda address, env: opensearch_problem(address),
}


def within_time(check: Check, address: str, env: Mapping[str, str], service: str) -> Optional[str]:
    """check(address, env), or a problem when it takes longer than CHECK_SECONDS: a server
    that sends its answer a little at a time meets no single time-out. The check is left to
    finish on its own (a daemon thread): the demo does not go on with that address."""
    outcome: dict = {}

    def run() -> None:
        try:
            outcome["problem"] = check(address, env)
        except BaseException as error:  # noqa: B036 - raised again below, in the caller's thread
            outcome["error"] = error

    worker = threading.Thread(target=run, name=f"the check of {service}", daemon=True)
    worker.start()
    worker.join(CHECK_SECONDS)
    if worker.is_alive():
        return f"{service} did not answer at {shown(address)} within {CHECK_SECONDS:g} s"
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("problem")


def problems(env: Mapping[str, str]) -> list[str]:
    """One line per address set in `env` that the demo cannot use: `VARIABLE: what is wrong`."""
    found = []
    for variable, check in SERVER_CHECKS.items():
        service, schemes, example = FORMS[variable]
        address = env.get(variable, "").strip()
        if not address:
            continue  # unset: the embedded stand-in
        problem = form_problem(address, service, schemes, example) or within_time(check, address, env, service)
        if problem:
            found.append(f"{variable}: {problem}")
    return found
