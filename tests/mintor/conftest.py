import pytest

import velorin.mintor as mintor


@pytest.fixture(autouse=True)
def fresh_object_cache():
    mintor._create_variable_cached.cache_clear()
    yield
    mintor._create_variable_cached.cache_clear()


@pytest.fixture
def configurables_section(monkeypatch):
    """Serves the given mapping as the host's "configurables" section."""

    def serve(section):
        def get_configs(name):
            assert name == "configurables"
            return section

        monkeypatch.setattr(mintor, "get_configs", get_configs)

    return serve
