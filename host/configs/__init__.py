"""Service configuration: one YAML (or JSON) file, with environment references.

The file is host/config.yaml unless VELORIN_CONFIG names another. Text values may
hold ``${NAME}`` or ``${NAME:-default}``; they are filled from the environment when
the file is loaded, so URLs and keys can be pointed elsewhere without editing it.
"""
from __future__ import annotations

import json
import logging
import os
import re
import threading
from collections.abc import KeysView, Mapping
from pathlib import Path
from typing import Any, Iterator

import yaml

from service_addresses import shown

DEFAULT_CONFIG_PATH = Path(__file__).resolve().parent.parent / "config.yaml"

_SECRET_NAME = re.compile(r"api_key|_key$|token|secret|password", re.IGNORECASE)
_URL = re.compile(r"\b[A-Za-z][A-Za-z0-9+.-]*://\S*")
_ENV_REFERENCE = re.compile(r"\$\{([A-Za-z_][A-Za-z0-9_]*)(?::-([^}]*))?\}")
_lock = threading.Lock()
_sections: dict | None = None


def config_path() -> Path:
    return Path(os.environ.get("VELORIN_CONFIG") or DEFAULT_CONFIG_PATH)


def _fill_from_environment(text: str) -> str:
    def replace(match: re.Match) -> str:
        name, default = match.group(1), match.group(2)
        value = os.environ.get(name)
        if value is not None:
            return value
        if default is not None:
            return default
        raise KeyError(f"configuration refers to environment variable {name}, which is not set")

    return _ENV_REFERENCE.sub(replace, text)


def _shown(key: Any, value: Any) -> Any:
    if value and _SECRET_NAME.search(str(key)):
        return "***"
    if isinstance(value, list):  # a list of addresses (a cluster's hosts) shows each as one
        return [_shown(key, item) for item in value]
    if isinstance(value, str):  # a value that is an address is shown whole as one, else each address in it
        if _URL.match(value):
            return shown(value)
        return _URL.sub(lambda address: shown(address.group()), value)
    return value


def masked(mapping: Mapping) -> dict:
    """A copy for display: values of keys that name secrets, and passwords written
    into URLs, are replaced by "***"."""
    return {key: _shown(key, value) for key, value in mapping.items()}


class ConfigSection(dict):
    """A configuration mapping whose repr hides secrets (see ``masked``), so that
    logging a section never writes a key, token or password in the clear."""

    def __repr__(self) -> str:
        return repr(masked(self))

    __str__ = __repr__


yaml.SafeDumper.add_representer(ConfigSection, yaml.representer.SafeRepresenter.represent_dict)


def _resolve(value: Any) -> Any:
    if isinstance(value, str):
        return _fill_from_environment(value)
    if isinstance(value, list):
        return [_resolve(item) for item in value]
    if isinstance(value, dict):
        return ConfigSection((key, _resolve(item)) for key, item in value.items())
    return value


def log_level_number(value: Any) -> int:
    """The logging threshold of a level given by name (any letter case) or by number;
    ValueError for anything else."""
    if isinstance(value, int) or str(value).strip().isdigit():
        return int(value)
    level = logging.getLevelName(str(value).strip().upper())
    if not isinstance(level, int):
        raise ValueError(f"unknown log level {value!r}")
    return level


def load_config_file(path: Path) -> dict:
    text = path.read_text(encoding="utf-8")
    data = json.loads(text) if path.suffix == ".json" else yaml.safe_load(text)
    if data is None:
        return {}
    if not isinstance(data, dict):
        raise ValueError(f"configuration file {path} must hold a mapping of sections")
    return _resolve(data)


def _loaded() -> dict:
    global _sections
    with _lock:
        if _sections is None:
            _sections = load_config_file(config_path())
        return _sections


def get_configs(section: str) -> dict:
    """The live mapping of one section; an absent section is an empty mapping."""
    sections = _loaded()
    value = sections.get(section)
    return {} if value is None else value


def set_configs(section: str, mapping: dict) -> dict | None:
    """Replace one section in this process; returns the mapping it replaced."""
    sections = _loaded()
    with _lock:
        previous = sections.get(section)
        sections[section] = mapping
    return previous


def reload_configs() -> None:
    """Forget every in-process change and read the file again on next use."""
    global _sections
    with _lock:
        _sections = None


class _Keys(KeysView):
    """The wrapped mapping's keys: callers iterate the member ``keys`` itself, and
    calling it, as on any mapping, gives the same view."""

    def __call__(self) -> "_Keys":
        return self


class Parameters(Mapping):
    """Read-only wrapper around one configuration mapping, extended by keywords."""

    @property
    def keys(self) -> _Keys:
        return _Keys(self)

    def __init__(self, value: Mapping | None = None, **kwargs: Any) -> None:
        if value is not None and not isinstance(value, Mapping):
            raise TypeError(f"Parameters wraps a mapping, not {type(value).__name__}")
        self._data = dict(value or {})
        self._data.update(kwargs)

    def __getitem__(self, key: str) -> Any:
        return self._data[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self._data)

    def __len__(self) -> int:
        return len(self._data)

    def __repr__(self) -> str:
        return f"Parameters({masked(self._data)!r})"
