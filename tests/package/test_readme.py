"""The host code of the README's "Calling it from a host" section runs as written: its
blocks, copied into one file exactly as the README prints them, run in a fresh
interpreter as the README says to run them, show what the README says comes back, and
leave in every store what each road stores."""
import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SECTION = "## Calling it from a host"
INDEX = "velorin_documents"  # host/config.yaml's full-text index
DOC_IDS = ("doc-volt2-faq", "doc-volt2-indicator")  # the documents the README's document block stores


def host_blocks() -> list[str]:
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = readme.split(SECTION, 1)[1].split("\n## ", 1)[0]
    return re.findall(r"^```python\n(.*?)^```$", section, re.S | re.M)


def run_as_the_readme_says(script: Path, env: dict) -> subprocess.CompletedProcess:
    """`PYTHONPATH=examples .venv/bin/python host.py`, from the top of the repository."""
    return subprocess.run([sys.executable, str(script)], cwd=ROOT, env={**env, "PYTHONPATH": "examples"},
                          capture_output=True, text=True, timeout=300)


def stored_points(path: Path) -> dict[str, list]:
    """The points of each collection of the on-disk vector store the script left."""
    from qdrant_client import QdrantClient

    client = QdrantClient(path=str(path))
    try:
        return {collection.name: client.scroll(collection.name, limit=1000)[0]
                for collection in client.get_collections().collections}
    finally:
        client.close()


def test_the_host_sections_run_as_written_and_fill_every_store(tmp_path, opensearch_server):
    blocks = host_blocks()
    assert len(blocks) == 5 and blocks[0].startswith("from demo import platform_services")
    script = tmp_path / "host.py"
    script.write_text("\n\n".join(blocks), encoding="utf-8")
    env = {**os.environ, "QDRANT_PATH": str(tmp_path / "vectors"), "OPENSEARCH_URL": opensearch_server.url}
    env.pop("REDIS_URL", None)  # the embedded Redis, as a reader's first run has

    result = run_as_the_readme_says(script, env)

    assert result.returncode == 0, result.stderr
    out = result.stdout
    for doc_id in DOC_IDS:
        assert re.search(rf"^{doc_id} \d+ chunks stored under \['orbel-embedding'\] \| summary: \S", out, re.M), out
    assert "| summary: Orbel Volt 2: frequently asked questions" in out  # what the summary chain kept
    assert "A full charge of the Volt 2 battery takes about 4 hours" in out  # the retrieved passage
    assert "about 4 hours with the standard 4 A charger.<sup>1</sup>\n ['faq.html']" in out  # streamed, then cited
    assert "| Aero helmet | accessory | 26 |" in out  # the sales joined with the products as they stand
    assert "'Revenue': {'name': 'Revenue', 'directory': 'Sales'}" in out
    assert "{'metric': 'Revenue', 'date': '2024-01-07', 'value': 11020.0}" in out

    points = stored_points(tmp_path / "vectors")
    chunks = [p.payload for p in points["kb_orbel"]]
    printed = sum(int(n) for n in re.findall(r"^\S+ (\d+) chunks stored under", out, re.M))
    assert len(chunks) == printed and any("about 4 hours" in c["page_content"] for c in chunks)
    images = [c["metadata"]["image_url"] for c in chunks if c["metadata"].get("image_url")]
    assert images and all(url != ["-1"] for url in images)  # the picture reached the upload service
    nodes = [p.payload for p in points["kb_orbel_document_nodes"]]
    assert {n["metadata"].get("doc_id") for n in nodes} == {"doc-volt2-indicator"}  # the picture's paragraph node
    for doc_id, shown in (("doc-volt2-faq", "about 4 hours with the standard 4 A charger"),
                          ("doc-volt2-indicator", "")):
        full_text = opensearch_server.document(INDEX, f"document_{doc_id}")
        assert full_text["kb_id"] == "kb_orbel" and "document_plaintext" in full_text and shown in full_text[
            "document_plaintext"]
