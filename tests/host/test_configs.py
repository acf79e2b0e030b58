import json

import pytest

import configs
from configs import Parameters, get_configs, load_config_file, set_configs


@pytest.mark.parametrize("text, env, expected", [
    ("${VELORIN_T_A:-fallback}", {}, "fallback"),
    ("${VELORIN_T_A:-fallback}", {"VELORIN_T_A": "set"}, "set"),
    ("${VELORIN_T_A:-}", {}, ""),
    ("${VELORIN_T_A:-x}/v1", {"VELORIN_T_A": "http://h:1"}, "http://h:1/v1"),
    ("${VELORIN_T_A}", {"VELORIN_T_A": ""}, ""),
    ("plain $text {kept}", {}, "plain $text {kept}"),
])
def test_environment_references_are_filled_at_load(tmp_path, monkeypatch, text, env, expected):
    monkeypatch.delenv("VELORIN_T_A", raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    path = tmp_path / "c.yaml"
    path.write_text(f"s:\n  k: '{text}'\n  n: [1, {{deep: '{text}'}}]\n")
    loaded = load_config_file(path)
    assert loaded == {"s": {"k": expected, "n": [1, {"deep": expected}]}}


def test_reference_to_unset_variable_without_default_names_it(tmp_path, monkeypatch):
    monkeypatch.delenv("VELORIN_T_MISSING", raising=False)
    path = tmp_path / "c.yaml"
    path.write_text("s: {k: '${VELORIN_T_MISSING}'}\n")
    with pytest.raises(KeyError, match="VELORIN_T_MISSING"):
        load_config_file(path)


def test_file_must_hold_sections(tmp_path):
    path = tmp_path / "c.yaml"
    path.write_text("- a\n- b\n")
    with pytest.raises(ValueError, match="mapping of sections"):
        load_config_file(path)


def test_sections_are_live_and_replaceable():
    section = get_configs("configurables")
    assert get_configs("configurables") is section
    previous = set_configs("configurables", {"embeddings": {"x": 1}})
    try:
        assert previous is section
        assert get_configs("configurables") == {"embeddings": {"x": 1}}
    finally:
        set_configs("configurables", previous)
    assert get_configs("no-such-section") == {}
    assert get_configs("no-such-section").get("anything") is None


def test_shipped_configuration_serves_the_modules():
    configurables = configs.load_config_file(configs.DEFAULT_CONFIG_PATH)["configurables"]
    internal = configurables["embeddings"]["LocalOpenAIEmbeddings"]
    assert internal and all({"model_name", "openai_api_base", "openai_api_key", "length"} <= set(s) for s in internal)
    assert isinstance(configurables["embeddings"]["reranker"], list)
    assert list(configurables["vectorstores"]) == ["Plexa"]
    zel = configs.load_config_file(configs.DEFAULT_CONFIG_PATH)["service"]["zel_service"]
    assert {"zel_host", "extractor-files-upload", "default_token"} <= set(zel)


def test_velorin_config_names_the_file_read(run_scenario, tmp_path):
    config = tmp_path / "other.json"
    config.write_text(json.dumps({"service": {"zel_service": {"zel_host": "${VELORIN_T_HOST:-http://x}"}}}))

    def scenario():
        import json
        from configs import get_configs
        print(json.dumps([get_configs("service"), get_configs("configurables")]))

    result = run_scenario(scenario, env={"VELORIN_CONFIG": str(config), "VELORIN_T_HOST": "http://h:9"})
    assert result.json() == [{"zel_service": {"zel_host": "http://h:9"}}, {}]


def test_parameters_wraps_a_mapping_with_keywords():
    parameters = Parameters({"chunk_size": 10, "sep": "\n"}, chunk_size=20, extra=True)
    assert dict(parameters) == {"chunk_size": 20, "sep": "\n", "extra": True}
    assert parameters.get("missing") is None and parameters["sep"] == "\n"
    assert list(parameters.keys()) == list(parameters.keys) == ["chunk_size", "sep", "extra"]
    assert dict(Parameters()) == {} and dict(Parameters(None, a=1)) == {"a": 1}
    with pytest.raises(TypeError, match="mapping"):
        Parameters([("a", 1)])


def test_section_reprs_hide_secrets(tmp_path):
    import yaml

    path = tmp_path / "c.yaml"
    path.write_text("s:\n  zel: {zel_host: 'http://h', default_token: tok-1}\n"
                    "  clients: [{model_name: m, openai_api_key: sk-2, key: chunk_size}]\n  minio_secret_key: ''\n"
                    "  urls: {redis_url: 'redis://:pw-3@r:6379/0', opensearch_url: 'https://u:pw-4@os:9200/p',\n"
                    "         qdrant_url: 'http://u:pw@5-a@q:6333?sk-6=', note: 'see http://u:pw-\uff0f7@n/x'}\n"
                    "  hosts: ['https://u:pw-8@os1:9200', ['redis://:pw-9@r:6379/0']]\n")
    section = load_config_file(path)["s"]
    text = repr(section) + str(section) + f"{section}" + repr(Parameters(section["zel"], extra=section["urls"]))
    assert not any(secret in text for secret in ("tok-1", "sk-2", "pw-3", "pw-4", "5-a", "sk-6", "pw-"))
    assert "http://h" in text and "chunk_size" in text and "https://***@os:9200/p" in text
    assert "'see http://***@n/x'" in text and "['https://***@os1:9200', ['redis://***@r:6379/0']]" in text
    assert section["urls"]["redis_url"] == "redis://:pw-3@r:6379/0"
    assert section["zel"]["default_token"] == "tok-1" and isinstance(section, dict)
    assert yaml.safe_load(yaml.safe_dump(section)) == section
    assert json.loads(json.dumps(section)) == section
