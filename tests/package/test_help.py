"""What help() tells a host developer of each module: a paragraph of what it offers,
whose names are all there to use."""
import importlib
import pydoc
import re

import pytest

MODULES = ["protocol", "values", "notices", "mintor", "embeddings", "vaulton", "entiro", "retrievers", "relayne",
           "feedwell", "splitters", "synonyms", "sievra", "tabrix", "dialor"]

# A name of code (snake_case or CamelCase) not written as a "quoted key".
PRODUCTS = {"LangChain", "OpenSearch"}
CODE_NAME = re.compile(r'(?<!["\w.])([a-z][a-z0-9]*(?:_[a-z0-9]+)+|[A-Z][a-z]+(?:[A-Z][a-z0-9]*)+)\b(?!")')


@pytest.mark.parametrize("name", MODULES)
def test_help_says_what_the_module_offers_in_names_it_has(name):
    module = importlib.import_module(f"velorin.{name}")
    doc = module.__doc__
    assert doc and len(doc.split()) >= 15, doc
    assert doc.strip() in " ".join(pydoc.render_doc(module, renderer=pydoc.plaintext).split())
    named = set(CODE_NAME.findall(doc)) - PRODUCTS
    assert named, doc
    assert sorted(n for n in named if not hasattr(module, n)) == []


@pytest.mark.parametrize("name", MODULES)
def test_every_public_function_has_a_docstring(name):
    module = importlib.import_module(f"velorin.{name}")
    functions = {attribute: value for attribute, value in vars(module).items()
                 if not attribute.startswith("_") and type(value).__name__ == "native_function"
                 and value.__module__ == module.__name__}
    assert sorted(attribute for attribute, value in functions.items() if not value.__doc__) == []


def own_doc(value) -> str | None:
    """The docstring help() shows as the object's own: not the one of its class (LangChain's text)."""
    doc = value.__doc__
    if isinstance(value, type) or callable(value) and type(value).__name__ == "native_function":
        return doc
    return None if doc == type(value).__doc__ else doc


def module_runnables() -> dict[str, object]:
    """Every runnable a module builds, by "module.name" (one name each, where first defined);
    the host's runnables a module takes in (sievra's prompt) are not velorin's."""
    from langchain_core.runnables import Runnable
    from velorin import prompts

    found, seen = {}, {id(prompts.chain)}
    for name in MODULES:
        module = importlib.import_module(f"velorin.{name}")
        for attribute, value in vars(module).items():
            if isinstance(value, Runnable) and not attribute.startswith("_") and id(value) not in seen:
                seen.add(id(value))
                found[f"{name}.{attribute}"] = value
    return found


def test_every_runnable_a_module_builds_has_a_docstring_of_its_own():
    runnables = module_runnables()
    assert len(runnables) >= 30
    assert sorted(name for name, value in runnables.items() if not own_doc(value)) == []


def is_velorins(value, runnables: set[int]) -> bool:
    """A runnable a module built, or a function or class of one of its modules (not of
    the host's modules that join the package: models, prompts, utils)."""
    if id(value) in runnables:
        return True
    module = getattr(value, "__module__", None) or ""
    return callable(value) and module.partition(".")[::2] in {("velorin", name) for name in MODULES}


def readme_names() -> dict[str, object]:
    """What the README tells a host to call: each module.name its host code uses, each
    `name` it writes that a module has, the runnables its code takes out of a module's
    mappings, and the public methods of the classes among them."""
    from pathlib import Path

    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")
    modules = {name: importlib.import_module(f"velorin.{name}") for name in MODULES}
    runnables = {id(value) for value in module_runnables().values()}
    found = {"retrievers.retrievers['vs_retriever']": modules["retrievers"].retrievers["vs_retriever"],
             "embeddings.bm25_embedding['runnable']": modules["embeddings"].bm25_embedding["runnable"]}
    runnables.update(id(value) for value in found.values())
    for module_name, attribute in re.findall(r"\b(?:velorin\.)?(" + "|".join(MODULES) + r")\.([A-Za-z_]\w*)", readme):
        value = getattr(modules[module_name], attribute, None)
        if is_velorins(value, runnables):
            found[f"{module_name}.{attribute}"] = value
    for attribute in set(re.findall(r"`([A-Za-z_]\w*)(?:\(.*?\))?`", readme)):
        for module_name, module in modules.items():
            value = getattr(module, attribute, None)
            if is_velorins(value, runnables):
                found.setdefault(f"{module_name}.{attribute}", value)
    for name, value in list(found.items()):
        if isinstance(value, type):
            found.update({f"{name}.{method}": function for method, function in vars(value).items()
                          if callable(function) and (not method.startswith("_") or method == "__init__")})
    return found


def test_everything_the_readme_tells_a_host_to_call_has_a_docstring_of_its_own():
    named = readme_names()
    for expected in ("feedwell.document_loader", "vaulton.save_to_vs", "vaulton.save_to_os", "relayne.charge",
                     "relayne.astreaming_parser", "synonyms.chain", "sievra.chain", "tabrix.SelfSQLDatabase.run",
                     "dialor.SelfMetricService.metric_query", "feedwell.AsyncHtmlLoader",
                     "feedwell.AsyncHtmlLoader.fetch_all", "tabrix.post_handle_add_agent_id"):
        assert expected in named
    assert sorted(name for name, value in named.items() if not own_doc(value)) == []


def test_help_on_a_runnable_shows_velorins_text_and_the_runnable_still_runs():
    from velorin import vaulton

    shown = pydoc.render_doc(vaulton.save_to_os, renderer=pydoc.plaintext)
    assert "Stores a document's full text in OpenSearch" in shown
    record = {"kb_id": "kb", "doc_id": "d", "docs": []}  # no "to_opensearch": passed through untouched
    assert vaulton.save_to_os.invoke(record) is record
    assert vaulton.save_to_os.with_config(run_name="x").invoke(record) is record


def test_the_package_says_its_version():
    from importlib.metadata import version

    import velorin

    assert velorin.__version__ == version("velorin") and re.fullmatch(r"\d+\.\d+\.\d+.*", velorin.__version__)
