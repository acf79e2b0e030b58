"""Fixtures for splitting: the module and a splitter configuration of the test's own."""
from __future__ import annotations

from typing import Callable

import pytest


@pytest.fixture
def splitters():
    import velorin.splitters as module

    return module


@pytest.fixture
def configure_splitter(monkeypatch, splitters) -> Callable[..., None]:
    """``configure_splitter(name, descriptions)``: the splitter's configured parameters,
    as the construction step reads them at call time."""
    from configs import Parameters

    def configure(name: str, descriptions: list) -> None:
        monkeypatch.setattr(splitters, "default_splitter_config", Parameters({name: {"configs": descriptions}}))

    return configure
