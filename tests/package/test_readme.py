"""The host code of the README's "Calling it from a host" section runs as written, block
after block in one interpreter, on the platform the demo sets up, and shows what the
README says comes back."""
import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SECTION = "## Calling it from a host"

# What the reader is told the platform holds: the demo's services and records.
PLATFORM = '''\
from demo import platform_services

platform = platform_services.start_services()
platform_services.remove_previous_run()
platform_services.seed_records(platform)
platform_services.prepare_stores()
platform_services.register_scripted_models()
'''


def host_blocks() -> list[str]:
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = readme.split(SECTION, 1)[1].split("\n## ", 1)[0]
    return re.findall(r"^```python\n(.*?)^```$", section, re.S | re.M)


def test_the_host_sections_run_as_written(tmp_path):
    blocks = host_blocks()
    assert len(blocks) == 4
    script = tmp_path / "host.py"
    script.write_text(PLATFORM + "\n\n".join(blocks) + "\nplatform.stop()\n", encoding="utf-8")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(ROOT / "examples"), os.environ.get("PYTHONPATH", "")])}
    env.pop("OPENSEARCH_URL", None)  # the demo's platform starts its own
    result = subprocess.run([sys.executable, "-W", "ignore", str(script)], cwd=ROOT, env=env, capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "chunks stored under ['orbel-embedding']" in out
    assert "A full charge of the Volt 2 battery takes about 4 hours" in out  # the retrieved passage
    assert "about 4 hours with the standard 4 A charger.<sup>1</sup>\n ['faq.html']" in out  # streamed, then cited
    assert "| Aero helmet | 26 |" in out
    assert "'Revenue': {'name': 'Revenue', 'directory': 'Sales'}" in out
    assert "{'metric': 'Revenue', 'date': '2024-01-07', 'value': 11020.0}" in out
