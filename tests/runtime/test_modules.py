"""Native functions read their own module as Python functions read their globals,
and host names are imported with the import statement's rules. Each case runs the
probe beside a Python module doing the same."""
import asyncio
import builtins
import importlib
import sys
import types

import pytest

import _velorin_runtime_probe  # noqa: F401 - imported first, so re-imports below replace it

TWIN_SOURCE = '''
import asyncio


def logged(text):
    logger.info(f"said: {text}")


async def async_logged(text):
    await asyncio.sleep(0)
    logger.info(f"said: {text}")


def call_hook(value):
    return host_hook(value)
'''


@pytest.fixture(params=["native", "python"])
def module_name(request, tmp_path, monkeypatch):
    """The name of the probe, or of its Python twin; sys.modules is restored afterwards."""
    name = "_velorin_runtime_probe"
    if request.param == "python":
        name = "velorin_runtime_twin"
        (tmp_path / f"{name}.py").write_text(TWIN_SOURCE)
        monkeypatch.syspath_prepend(str(tmp_path))
    original = sys.modules.get(name)
    yield name
    if original is None:
        sys.modules.pop(name, None)
    else:
        sys.modules[name] = original


class Recorder:
    def __init__(self, label, said):
        self.label, self.said = label, said

    def info(self, text):
        self.said.append((self.label, text))


def test_functions_of_a_module_imported_again_read_that_module(module_name):
    first = importlib.import_module(module_name)
    sys.modules.pop(module_name)
    second = importlib.import_module(module_name)
    assert second is not first
    said = []
    first.logger, second.logger = Recorder("first", said), Recorder("second", said)
    try:
        first.logged(1)
        second.logged(2)
        # resumed by the event loop, outside any call of the module's functions
        asyncio.run(first.async_logged(3))
        asyncio.run(second.async_logged(4))
    finally:
        del first.logger, second.logger
    assert said == [("first", "said: 1"), ("second", "said: 2"), ("first", "said: 3"), ("second", "said: 4")]


def test_a_global_is_read_when_used(module_name, monkeypatch):
    module = importlib.import_module(module_name)
    module.host_hook = lambda value: ("first", value)
    assert module.call_hook(1) == ("first", 1)
    module.host_hook = lambda value: ("replaced", value)
    assert module.call_hook(2) == ("replaced", 2)
    del module.host_hook
    with pytest.raises(NameError, match="^name 'host_hook' is not defined$"):
        module.call_hook(3)
    monkeypatch.setattr(builtins, "host_hook", lambda value: ("builtin", value), raising=False)
    assert module.call_hook(4) == ("builtin", 4)


# ---------------------------------------------------------------- from-import semantics

FAKE_FILE = "/srv/host/velorin_fake_host.py"


def host_module(getattr_error=None, file=FAKE_FILE, **attributes):
    """A host module named velorin_fake_host whose lookups of missing names raise `getattr_error`."""

    def setup(tmp_path):
        module = types.ModuleType("velorin_fake_host")
        if file:
            module.__file__ = file
        vars(module).update(attributes)
        if getattr_error is not None:
            def missing(name):
                raise getattr_error

            module.__getattr__ = missing
        sys.modules["velorin_fake_host"] = module
        return "velorin_fake_host"

    return setup


def host_package(submodule_source=None):
    """A package velorin_fake_pkg on disk, with a submodule `hook` holding `submodule_source`."""

    def setup(tmp_path):
        package = tmp_path / "velorin_fake_pkg"
        package.mkdir(exist_ok=True)
        (package / "__init__.py").write_text("")
        if submodule_source is not None:
            (package / "hook.py").write_text(submodule_source)
        importlib.invalidate_caches()
        return "velorin_fake_pkg"

    return setup


def python_import_from_host():
    from velorin_fake_host import hook

    return hook


def python_import_from_package():
    from velorin_fake_pkg import hook

    return hook


def in_progress_submodule(tmp_path):
    """A submodule already in sys.modules but not yet bound on its parent (a circular import)."""
    name = host_module()(tmp_path)
    sys.modules[f"{name}.hook"] = types.ModuleType(f"{name}.hook")
    return name


def outcome(run):
    try:
        value = run()
    except Exception as e:
        return (type(e).__name__, str(e))
    return ("value", value.__name__ if isinstance(value, types.ModuleType) else value)


@pytest.mark.parametrize(
    "setup, expected",
    [
        (host_module(hook=42), ("value", 42)),
        (host_module(getattr_error=AttributeError("hook")),
         ("ImportError", f"cannot import name 'hook' from 'velorin_fake_host' ({FAKE_FILE})")),
        (host_module(file=None), ("ImportError", "cannot import name 'hook' from 'velorin_fake_host' (unknown location)")),
        (host_module(getattr_error=KeyError("settings")), ("KeyError", "'settings'")),
        (host_module(getattr_error=ConnectionError("redis down")), ("ConnectionError", "redis down")),
        (in_progress_submodule, ("value", "velorin_fake_host.hook")),
        (host_package("value = 1"), ("value", "velorin_fake_pkg.hook")),
        (host_package("import velorin_not_installed"),
         ("ModuleNotFoundError", "No module named 'velorin_not_installed'")),
        (host_package(), ("ImportError", "cannot import name 'hook' from 'velorin_fake_pkg'")),
    ],
    ids=["present", "AttributeError", "no file", "KeyError", "ConnectionError", "in sys.modules",
         "submodule", "submodule fails to import", "no submodule"],
)
def test_from_import_raises_import_error_only_for_a_missing_name(setup, expected, tmp_path, monkeypatch):
    import _velorin_runtime_probe as probe

    monkeypatch.syspath_prepend(str(tmp_path))

    def clear():
        for name in [n for n in sys.modules if n.startswith(("velorin_fake_", "velorin_not_installed"))]:
            del sys.modules[name]

    try:
        clear()
        module = setup(tmp_path)
        twin = python_import_from_package if module == "velorin_fake_pkg" else python_import_from_host
        python = outcome(twin)
        clear()
        setup(tmp_path)
        native = outcome(lambda: probe.import_name(module, "hook"))
    finally:
        clear()
    assert native == python
    assert native[0] == expected[0] and str(native[1]).startswith(str(expected[1]))
