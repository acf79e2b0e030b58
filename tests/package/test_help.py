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
