"""The access and metadata filter: exact filter mappings, then what the real store lets
each user see through them."""
from __future__ import annotations

import copy
import itertools

import pytest

DT, ANC, TAGS, ORG = "metadata.data_type", "metadata.ancestors[]", "metadata.tags[]", "metadata.org"
RESOURCE_TYPES = ["qa", "q", "q_e", "doc-chunk", "website"]
DISABLED = {"key": "metadata.enabled", "match": {"value": False}}


def any_of(key, values):
    return {"key": key, "match": {"any": values}}


BASE_VISIBILITY = [
    any_of(TAGS, [-1]),
    {"is_null": {"key": "metadata.tags"}},
    {"key": "metadata.tags", "values_count": {"gte": 0, "lte": 0}},
    any_of("metadata.org[]", [-1]),
]


def tag_clause(size, combinations):
    return {"must": [{"key": "metadata.tags", "values_count": {"lte": size, "gte": size}},
                     {"should": [{"must": [any_of(TAGS, group) for group in combo]} for combo in combinations]}]}


OPEN_TAG_CLAUSE = tag_clause(1, [[[-1]]])


def org_clause(org):
    return {"must_not": [any_of(DT, RESOURCE_TYPES)], "should": [any_of(ORG, org), any_of(ORG, [-1])]}


def outside(ids):
    return {"must_not": [any_of(ANC, ids)]}


def allow_clause(ids, denied=None):
    return {"must": [any_of(DT, RESOURCE_TYPES), any_of(ANC, ids)] + ([outside(denied)] if denied else [])}


def deny_clause(ids):
    return {"must": [any_of(DT, RESOURCE_TYPES), outside(ids)]}


def exception_clause(other_denied, ids):
    return {"must": [any_of(DT, RESOURCE_TYPES)] + ([outside(other_denied)] if other_denied else []) + [any_of(ANC, ids)]}


# What the router passes for a request without access keys.
FALLBACKS = dict(tag_groups=[[-1]], org=[-1], custom_tags=[[-1]], retriever_doc_kvs={}, allow=[], deny=[],
                 doc_file_ids=None)


def expected(alternatives=(), must=(), tag_clauses=(OPEN_TAG_CLAUSE,), must_not=(DISABLED,)):
    return {"must": [{"should": list(alternatives)}, *must], "should": [*BASE_VISIBILITY, *tag_clauses],
            "must_not": list(must_not)}


def mapping_of(search_filter) -> dict:
    """The filter as the plain mapping it was built from."""
    return search_filter.dict(exclude_none=True, by_alias=True)


A, B, C = [1, 2], [3], [4, 5]

CASES = {
    "no access keys": ({}, expected()),
    "org first -1": ({"org": [-1, 7]}, expected()),
    "org empty": ({"org": []}, expected()),
    "org none": ({"org": None}, expected()),
    "org listing -1 later": ({"org": [7, -1]}, expected([org_clause([7, -1])])),
    "allow only": ({"allow": ["x/1"]}, expected([allow_clause(["1"])])),
    "deny only": ({"deny": ["x/2"]}, expected([deny_clause(["2"])])),
    "allowed path inside the denied one": (
        {"allow": ["x/2/5"], "deny": ["x/2"]},
        expected([allow_clause(["5"], ["2"]), exception_clause([], ["5"])])),
    "second denied path stays out of the exception": (
        {"allow": ["x/2/5"], "deny": ["x/2", "y/3"]},
        expected([allow_clause(["5"], ["2", "3"]), exception_clause(["3"], ["5"])])),
    "plain text prefix": (
        {"allow": ["x/10/4"], "deny": ["x/1"]},
        expected([allow_clause(["4"], ["1"]), exception_clause([], ["4"])])),
    "org and paths together": (
        {"org": [7], "allow": ["a/1"], "deny": ["b/2"]},
        expected([org_clause([7]), allow_clause(["1"], ["2"])])),
    "path ids: blanks around stripped, inside kept, trailing slash empty": (
        {"allow": [" docs/7 ", "docs/ 7", "a/b/", "9"]},
        expected([allow_clause(["7", " 7", "", "9"])])),
    "custom tags": ({"custom_tags": [[-1], [3]]},
                    expected(must=[any_of("metadata.custom_tags[]", [-1]), any_of("metadata.custom_tags[]", [3])])),
    "custom tags none": ({"custom_tags": None}, expected()),
    "custom tags empty": ({"custom_tags": []}, expected()),
    "properties": ({"retriever_doc_kvs": {"year": ("single", "2020"), "kind": ("Single", "report")}},
                   expected(must=[{"key": "metadata.properties.year", "match": {"text": "2020"}},
                                  any_of("metadata.properties.kind", ["report"])])),
    "properties none": ({"retriever_doc_kvs": None}, expected()),
    "document files": ({"doc_file_ids": ["f1", "f2"]}, expected(must=[any_of("metadata.doc_file_id", ["f1", "f2"])])),
    "document files empty": ({"doc_file_ids": []}, expected()),
    "no tag groups": ({"tag_groups": []}, expected(tag_clauses=())),
    "three tag groups": ({"tag_groups": [A, B, C]}, expected(tag_clauses=(
        tag_clause(1, [[A], [B], [C]]), tag_clause(2, [[A, B], [A, C], [B, C]]), tag_clause(3, [[A, B, C]])))),
    "everything, in layout order": (
        {"org": [7], "allow": ["a/1"], "custom_tags": [[3]], "retriever_doc_kvs": {"p": ("multi", "v")},
         "doc_file_ids": ["f"]},
        expected([org_clause([7]), allow_clause(["1"])],
                 must=[any_of("metadata.custom_tags[]", [3]), any_of("metadata.properties.p", ["v"]),
                       any_of("metadata.doc_file_id", ["f"])])),
}


@pytest.mark.parametrize("arguments, mapping", CASES.values(), ids=CASES.keys())
def test_filter_mapping(retrievers, arguments, mapping):
    call = {**FALLBACKS, **arguments}
    passed = copy.deepcopy(call)
    first = retrievers.make_user_filter(**call)
    assert mapping_of(first) == mapping
    assert call == passed  # no argument is changed
    assert retrievers.make_user_filter(*call.values()) == first


@pytest.mark.parametrize("exclude, must_not", [
    (["summary", "qa"], [DISABLED, any_of(DT, ["summary", "qa"])]),
    ([], [DISABLED]),
    (None, [DISABLED]),
])
def test_excluded_data_types(retrievers, monkeypatch, exclude, must_not):
    monkeypatch.setattr(retrievers, "mappings", {**retrievers.mappings, "exclude": {"value": exclude}})
    assert mapping_of(retrievers.make_user_filter(**FALLBACKS))["must_not"] == must_not


def test_doc_file_ids_defaults_to_none(retrievers):
    arguments = {key: value for key, value in FALLBACKS.items() if key != "doc_file_ids"}
    assert mapping_of(retrievers.make_user_filter(*arguments.values())) == expected()


@pytest.mark.parametrize("arguments, mappings, error", [
    ({"tag_groups": None}, None, TypeError),
    ({"allow": None, "deny": ["x/1"]}, None, TypeError),
    ({"allow": [5]}, None, AttributeError),
    ({"retriever_doc_kvs": {"year": 2020}}, None, TypeError),
    ({}, {"Q": {"value": "q"}}, KeyError),
    ({}, [], TypeError),
])
def test_failures_return_no_filter(retrievers, monkeypatch, arguments, mappings, error):
    if mappings is not None:
        monkeypatch.setattr(retrievers, "mappings", mappings)
    with pytest.raises(error):
        retrievers.make_user_filter(**{**FALLBACKS, **arguments})


def test_sixteen_tag_groups_build_and_seventeen_are_refused_before_any_filter(retrievers, monkeypatch):
    sixteen = [[g] for g in range(1, 17)]
    clauses = mapping_of(retrievers.make_user_filter(**{**FALLBACKS, "tag_groups": sixteen}))["should"][4:]
    assert [len(clause["must"][1]["should"]) for clause in clauses] == [
        len(list(itertools.combinations(sixteen, n))) for n in range(1, 17)]

    built = []
    monkeypatch.setattr(retrievers, "Filter", lambda **lists: built.append(lists))
    monkeypatch.setattr(retrievers, "FieldCondition", lambda **condition: built.append(condition))
    for seventeen in ([[g] for g in range(17)], (group for group in [[g] for g in range(17)])):
        with pytest.raises(ValueError, match="at most 16 tag groups, not 17"):
            retrievers.make_user_filter(**{**FALLBACKS, "tag_groups": seventeen})
    assert built == []


# ---------------------------------------------------------------------- in the store

CHUNKS = {
    # text: metadata
    "public": {"data_type": "doc-chunk", "tags": [-1], "ancestors": ["lib", "1"]},
    "untagged": {"data_type": "doc-chunk", "tags": [], "ancestors": ["lib", "1"]},
    "switched off": {"data_type": "doc-chunk", "tags": [-1], "ancestors": ["lib", "1"], "enabled": False},
    "hr": {"data_type": "doc-chunk", "tags": [5], "ancestors": ["lib", "2"]},
    "hr secret": {"data_type": "doc-chunk", "tags": [5], "ancestors": ["lib", "2", "9"]},
    "hr shared": {"data_type": "doc-chunk", "tags": [5], "ancestors": ["lib", "2", "7"]},
    "hr shared board": {"data_type": "doc-chunk", "tags": [5], "ancestors": ["lib", "2", "7", "8"]},
    "hr two tags": {"data_type": "doc-chunk", "tags": [5, 6], "ancestors": ["lib", "2"]},
    "org 7 table": {"data_type": "table", "tags": [-1], "org": [7]},
    "org 8 table": {"data_type": "table", "tags": [-1], "org": [8]},
    "org 8 open table": {"data_type": "table", "tags": [6], "org": [-1]},
    "report 2020": {"data_type": "doc-chunk", "tags": [-1], "ancestors": ["lib", "1"], "custom_tags": [3],
                    "properties": {"year": "2020"}, "doc_file_id": "f1"},
}

HR_TREE = {"hr", "hr secret", "hr shared", "hr shared board"}

USERS = {
    # Nothing opens a path or an organisation: the empty alternatives admit no chunk.
    "no access keys": ({}, set()),
    "allowed library, open tags only": ({"allow": ["lib"]}, {"public", "untagged", "report 2020"}),
    "allowed library, tag 5": ({"allow": ["lib"], "tag_groups": [[5]]}, {"public", "untagged", "report 2020"} | HR_TREE),
    "allowed library, tags 5 and 6": ({"allow": ["lib"], "tag_groups": [[5], [6]]},
                                      {"public", "untagged", "report 2020", "hr two tags"} | HR_TREE),
    "library allowed, hr denied": ({"allow": ["lib"], "deny": ["lib/2"], "tag_groups": [[5]]},
                                   {"public", "untagged", "report 2020"}),
    "only hr denied": ({"deny": ["lib/2"], "tag_groups": [[5]]}, {"public", "untagged", "report 2020"}),
    "shared folder inside denied hr": ({"allow": ["lib/2/7"], "deny": ["lib/2"], "tag_groups": [[5]]},
                                       {"hr shared", "hr shared board"}),
    "organisation 7": ({"org": [7]}, {"org 7 table", "org 8 open table"}),
    "organisation 8, tag 6": ({"org": [8], "tag_groups": [[6]]}, {"org 8 table", "org 8 open table"}),
    "custom tag 3": ({"allow": ["lib"], "custom_tags": [[3]]}, {"report 2020"}),
    "property year": ({"allow": ["lib"], "retriever_doc_kvs": {"year": ("single", "2020")}}, {"report 2020"}),
    "document file": ({"allow": ["lib"], "doc_file_ids": ["f1"]}, {"report 2020"}),
}

# A user must never see a chunk of a path denied to them.
ADVERSARIAL = {
    "board denied inside the shared folder": (
        {"allow": ["lib/2/7"], "deny": ["lib/2", "lib/2/7/8"], "tag_groups": [[5]]}, {"hr shared"}),
    "secret denied beside the shared folder": (
        {"allow": ["lib/2"], "deny": ["lib/2/9"], "tag_groups": [[5]]}, {"hr", "hr shared", "hr shared board"}),
    "two denied paths, one re-opened": (
        {"allow": ["lib/2/7"], "deny": ["lib/2", "lib/2/7/8", "lib/1"], "tag_groups": [[5]]}, {"hr shared"}),
}


@pytest.fixture(scope="module")
def seeded_chunks():
    from plexa_client import models
    from utils.connections import get_plexa_client

    client = get_plexa_client()
    name = "kb_access_filter_chunks"
    if not client.collection_exists(name):
        client.create_collection(name, vectors_config=models.VectorParams(size=1, distance=models.Distance.DOT))
        client.upsert(name, points=[
            {"id": number, "vector": [1.0], "payload": {"page_content": text, "metadata": {"enabled": True, **meta}}}
            for number, (text, meta) in enumerate(CHUNKS.items())])
    yield lambda search_filter: {p.payload["page_content"]
                                 for p in client.scroll(name, scroll_filter=search_filter, limit=100)[0]}
    client.delete_collection(name)


@pytest.mark.parametrize("arguments, seen", [*USERS.values(), *ADVERSARIAL.values()],
                         ids=[*USERS.keys(), *ADVERSARIAL.keys()])
def test_what_each_user_sees(retrievers, seeded_chunks, arguments, seen):
    assert seeded_chunks(retrievers.make_user_filter(**{**FALLBACKS, **arguments})) == seen


def test_excluded_type_is_never_seen(retrievers, seeded_chunks, monkeypatch):
    monkeypatch.setattr(retrievers, "mappings", {**retrievers.mappings, "exclude": {"value": ["table"]}})
    assert seeded_chunks(retrievers.make_user_filter(**{**FALLBACKS, "org": [7]})) == set()


# ---------------------------------------------------------------------- random users against the rules

PATHS = {"lib": ["lib"], "lib/1": ["lib", "1"], "lib/2": ["lib", "2"], "lib/2/7": ["lib", "2", "7"],
         "lib/2/7/8": ["lib", "2", "7", "8"], "lib/2/9": ["lib", "2", "9"]}


def may_see(chunk: dict, user: dict) -> bool:
    """The access rules in words, one chunk at a time (a denied path's ids are never seen
    unless an allowed path inside it re-opens them, and then only outside the other
    denied paths)."""
    def path_id(path):
        return path.strip().split("/")[-1]

    ancestors = set(chunk.get("ancestors", []))
    tags, org, data_type = chunk["tags"], chunk.get("org", []), chunk["data_type"]
    managed = data_type in RESOURCE_TYPES
    if chunk.get("enabled") is False:
        return False
    groups = user["tag_groups"]
    tag_list = [] if tags is None else tags
    covered = any(len(tag_list) == n and any(all(set(g) & set(tag_list) for g in combo)
                                             for combo in itertools.combinations(groups, n))
                  for n in range(1, len(groups) + 1))
    if not (tags is None or -1 in tag_list or not tag_list or -1 in org or covered):
        return False
    allow, deny, user_org = user["allow"], user["deny"], user["org"]
    denied_ids = {path_id(d) for d in deny}
    alternatives = [
        bool(user_org) and user_org[0] != -1 and not managed and bool(set(org) & (set(user_org) | {-1})),
        bool(allow) and managed and bool(ancestors & {path_id(a) for a in allow}) and not ancestors & denied_ids,
        not allow and bool(deny) and managed and not ancestors & denied_ids,
    ]
    for d in deny:
        beneath = {path_id(a) for a in allow if a.startswith(d)}
        others = {path_id(o) for o in deny if o != d}
        alternatives.append(bool(beneath) and managed and not ancestors & others and bool(ancestors & beneath))
    return any(alternatives)


@pytest.fixture(scope="module")
def random_chunks():
    import random

    from plexa_client import models
    from utils.connections import get_plexa_client

    rng = random.Random(7)
    chunks = []
    for number in range(300):
        chunk = {"data_type": rng.choice(["doc-chunk", "qa", "table"])}
        # the chunk store always writes the access fields, so "tags" is present
        chunk["tags"] = rng.choice([None, [], [-1], [1], [2], [1, 2], [2, 3], [1, 2, 3]])
        chunk["org"] = rng.choice([[], [-1], [7], [8], [7, 8]])
        chunk["ancestors"] = rng.choice(list(PATHS.values()))
        if rng.random() < 0.1:
            chunk["enabled"] = False
        chunks.append(chunk)
    client = get_plexa_client()
    name = "kb_access_filter_random_chunks"
    if client.collection_exists(name):
        client.delete_collection(name)
    client.create_collection(name, vectors_config=models.VectorParams(size=1, distance=models.Distance.DOT))
    client.upsert(name, points=[{"id": number, "vector": [1.0], "payload": {"page_content": str(number), "metadata": chunk}}
                                for number, chunk in enumerate(chunks)])
    yield chunks, lambda search_filter: {int(p.payload["page_content"])
                                         for p in client.scroll(name, scroll_filter=search_filter, limit=1000)[0]}
    client.delete_collection(name)


@pytest.mark.parametrize("seed", range(60))
def test_random_users_see_what_the_rules_allow(retrievers, random_chunks, seed):
    import random

    rng = random.Random(seed)
    chunks, seen_through = random_chunks
    user = {"tag_groups": rng.sample([[1], [2], [3], [1, 2], [-1]], rng.randint(0, 3)),
            "org": rng.choice([[-1], [7], [8], [7, -1], [-1, 7], []]),
            "allow": rng.sample(list(PATHS), rng.randint(0, 2)), "deny": rng.sample(list(PATHS), rng.randint(0, 2))}
    search_filter = retrievers.make_user_filter(user["tag_groups"], user["org"], [[-1]], {}, user["allow"],
                                                user["deny"])
    assert seen_through(search_filter) == {n for n, chunk in enumerate(chunks) if may_see(chunk, user)}
