"""Saves' turns at a process's end and across fork(): a host that exits while a daemon
thread holds or waits for a document's turn exits as a Python program does (status 0,
nothing on stderr), and a child of fork() starts with every turn free."""
from __future__ import annotations

import json
import textwrap

import pytest

from interpreters import exits

RUNS = 3

# A client whose upsert of the text "held" stops there (`hold()`); every other upsert goes through.
HOLDING_CLIENT = """
import json, os, threading, time
import velorin.entiro as entiro

client = entiro.plexa_client
holding = threading.Event()

class HoldingClient:
    def __getattr__(self, name):
        return getattr(client, name)

    def upsert(self, collection_name, points):
        result = client.upsert(collection_name, points=points)
        if points[0]["payload"]["page_content"] == "held":
            holding.set()
            hold()
        return result

entiro.plexa_client = HoldingClient()

def save(text, daemon=False):
    thread = threading.Thread(target=entiro.save_entiro_as_payload_to_vs, args=("kb", "f", "s", text), daemon=daemon)
    thread.start()
    return thread

def texts():
    return sorted(p.payload["page_content"] for p in client.scroll("kb_entiro", limit=100)[0])
"""

# How the holder holds, and whether a second save waits for the turn when the host exits.
# A holder that never wakes leaves the waiting save the only thread to take the GIL back.
AT_EXIT = {
    "holding a turn": ("def hold():\n    while True:\n        time.sleep(0.001)\n", False),
    "waiting for a turn": ("def hold():\n    threading.Event().wait()\n", True),
}


def exit_script(hold: str, with_waiter: bool) -> str:
    script = hold + textwrap.dedent(HOLDING_CLIENT) + 'save("held", daemon=True)\nassert holding.wait(timeout=60)\n'
    if with_waiter:
        script += 'save("waiting", daemon=True)\ntime.sleep(0.3)  # the wait takes the GIL back every 50 ms\n'
    return script


@pytest.mark.parametrize("hold, with_waiter", AT_EXIT.values(), ids=AT_EXIT.keys())
def test_exit_while_a_daemon_thread_holds_or_waits_for_a_turn(hold, with_waiter):
    assert exits([exit_script(hold, with_waiter)] * RUNS) == [(0, "")] * RUNS


# The child's saves must finish while the parent's turns are held; the parent's finish after.
FORK_WHILE_ANOTHER_THREAD_HOLDS = """
released = threading.Event()

def hold():
    released.wait()

holder = save("held")
assert holding.wait(timeout=60)
waiter = save("waited")
time.sleep(0.2)
threads = [holder, waiter]
pid = os.fork()
if pid == 0:
    entiro.save_entiro_as_payload_to_vs("kb", "f", "s", "child")
    entiro.save_entiro_as_payload_to_vs("kb", "f", "s", "child again")
    os._exit(0 if texts() == ["child again"] else 3)
"""

# The forking thread holds the turn itself (a client forking inside the save): in the
# child that save finishes, and a later one takes the turn after it.
FORK_WITHIN_THE_SAVE = """
forked = []

def hold():
    forked.append(os.fork())

entiro.save_entiro_as_payload_to_vs("kb", "f", "s", "held")
if forked[0] == 0:
    entiro.save_entiro_as_payload_to_vs("kb", "f", "s", "child")
    os._exit(0 if texts() == ["child"] else 3)
pid = forked[0]
released, threads = threading.Event(), [save("parent")]
"""

PARENT_WAITS = """
deadline = time.monotonic() + 30
while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
    time.sleep(0.01)
if ended[0] == 0:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
released.set()
for thread in threads:
    thread.join()
print(json.dumps({"child": os.waitstatus_to_exitcode(ended[1]) if ended[0] else "hung", "parent": texts()}))
"""

FORKS = {
    "another thread holds the turn, a third waits": (FORK_WHILE_ANOTHER_THREAD_HOLDS, ["waited"]),
    "the forking thread holds the turn": (FORK_WITHIN_THE_SAVE, ["parent"]),
}


@pytest.mark.parametrize("fork, parent_texts", FORKS.values(), ids=FORKS.keys())
def test_a_child_of_fork_starts_with_every_turn_free(run_scenario, fork, parent_texts):
    for _ in range(RUNS):
        result = run_scenario(textwrap.dedent(HOLDING_CLIENT) + textwrap.dedent(fork) + textwrap.dedent(PARENT_WAITS),
                              timeout=90).json()
        assert result == {"child": 0, "parent": parent_texts}
