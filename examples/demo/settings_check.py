"""The other settings a reader may give (VELORIN_CONFIG, LOG_LEVEL, QDRANT_PATH) and the
sample files, checked before the demo writes anything: one line for each problem,
naming the variable or the file. Nothing here reads the host's configuration for
good: the host reads it once per process, after these checks."""
from __future__ import annotations

import contextlib
import os
from pathlib import Path
from typing import Mapping, Optional

from demo import settings


def _one_line(error: BaseException) -> str:
    return "; ".join(line.strip() for line in str(error).splitlines() if line.strip()) or type(error).__name__


def config_problem(env: Mapping[str, str]) -> Optional[str]:
    """The file VELORIN_CONFIG names must be a configuration the host can read."""
    from configs import load_config_file

    name = env.get("VELORIN_CONFIG", "")
    if not name:
        return None
    path = Path(name)
    if not path.is_file():
        kind = "a directory" if path.is_dir() else "no such file"
        return f"VELORIN_CONFIG: {name!r} is not a configuration file ({kind})"
    try:
        sections = load_config_file(path)
    except Exception as error:  # noqa: BLE001 - any reason it cannot be read is the reader's to fix
        return f"VELORIN_CONFIG: {name!r} cannot be read: {_one_line(error)}"
    connections = sections.get("connections")
    if not (isinstance(connections, dict) and "opensearch_url" in connections):
        return (f"VELORIN_CONFIG: {name!r} gives no opensearch_url in its connections section "
                "(write it as opensearch_url: ${OPENSEARCH_URL:-}, which the demo fills)")
    return None


def log_level_problem(env: Mapping[str, str]) -> Optional[str]:
    from configs import log_level_number

    value = env.get("LOG_LEVEL", "")
    if not value:
        return None
    try:
        log_level_number(value)
    except ValueError:
        return (f"LOG_LEVEL: {value!r} is not a log level: use DEBUG, INFO, WARNING, ERROR or CRITICAL "
                "(any letter case), or a number")
    return None


def qdrant_path_problem(env: Mapping[str, str]) -> Optional[str]:
    """The on-disk store (used when QDRANT_URL is empty) must be a directory no other
    process holds: qdrant-client's local store takes an exclusive lock on its .lock file."""
    import portalocker

    name = env.get("QDRANT_PATH", "")
    if not name or env.get("QDRANT_URL", "").strip():
        return None
    path = Path(name)
    try:
        exists = path.exists()
    except OSError as error:  # a name too long, a directory it may not look into
        return f"QDRANT_PATH: {name!r} cannot be made a directory for the vector store ({error.strerror})"
    if not exists:
        problem = _creation_problem(path)
        return problem and f"QDRANT_PATH: {name!r} cannot be made a directory for the vector store ({problem})"
    if not path.is_dir():
        return f"QDRANT_PATH: {name!r} is a file, not a directory for the vector store"
    lock = path / ".lock"
    if not lock.exists():
        return None
    try:
        with open(lock, "r+") as held:
            portalocker.lock(held, portalocker.LockFlags.EXCLUSIVE | portalocker.LockFlags.NON_BLOCKING)
            portalocker.unlock(held)
    except portalocker.exceptions.LockException:
        return f"QDRANT_PATH: the vector store in {name!r} is in use by another process (another run of the demo?)"
    except OSError as error:
        return f"QDRANT_PATH: the vector store in {name!r} cannot be opened ({error.strerror})"
    return None


def _creation_problem(path: Path) -> Optional[str]:
    """Why the directory `path` cannot be made (as the vector store makes it), or None.
    What the trial makes is removed again: nothing is left before the demo runs."""
    made = []  # the deepest first
    try:
        probe = path.absolute()
        while not probe.exists():
            made.append(probe)
            probe = probe.parent
        os.makedirs(path)
    except OSError as error:
        return error.strerror or type(error).__name__
    finally:
        for directory in made:
            with contextlib.suppress(OSError):  # one the trial did not get to make
                directory.rmdir()
    return None


def sample_problems() -> list[str]:
    """Every sample file the demo reads must be there."""
    wanted = [document.path for document in settings.DOCUMENTS] + [settings.SHOP_SQL]
    return [f"the sample file {_shown_path(path)} is missing: restore it with git checkout -- {_shown_path(path)}"
            for path in wanted if not path.is_file()]


def _shown_path(path: Path) -> str:
    try:
        return os.path.relpath(path)
    except ValueError:
        return str(path)


def problems(env: Mapping[str, str]) -> list[str]:
    found = [config_problem(env), log_level_problem(env), qdrant_path_problem(env)]
    return [problem for problem in found if problem] + sample_problems()
