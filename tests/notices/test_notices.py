import asyncio

import pytest
from pydantic import BaseModel

from langchain_core.runnables import RunnableLambda, RunnableSerializable

import velorin.notices as notices
from velorin.notices import RunnableNotice

LEVELS = ["debug", "info", "warning", "error"]


class Notice:
    """A host notice object: true when set, a message, callable."""

    def __init__(self, level, calls, message="note"):
        self.level = level
        self.calls = calls
        self.message = message
        self.status_code = 200
        setattr(self, f"{level}_code", 1000 + LEVELS.index(level))

    def __call__(self):
        self.calls.append(self.level)


class RecordNotice(BaseModel):
    """A notice that is a pydantic v1 record (copy.copy shares its field mapping)."""

    message: str = "record"
    status_code: int = 200
    warning_code: int = 1002

    def __call__(self):
        return None


@pytest.fixture
def calls():
    return []


@pytest.fixture
def threshold(monkeypatch):
    def set_threshold(value):
        monkeypatch.setattr(notices, "log_level", value)

    return set_threshold


def seeded_config():
    return {"metadata": {"debugs": [], "infos": [], "warnings": [], "errors": []}}


def recorded_levels(metadata):
    return {key: [n.level for n in metadata[key]] for key in ("debugs", "infos", "warnings", "errors")}


def test_is_a_runnable_with_the_notice_fields():
    assert issubclass(RunnableNotice, RunnableSerializable)
    assert list(RunnableNotice.__fields__) == ["name", "debug", "info", "warning", "error", "msg_callback"]


def test_threshold_read_from_the_host_at_import():
    import utils.logger

    assert notices.log_level == utils.logger.log_level


# (log_level, expected recorded lists)
THRESHOLD_CASES = [
    (10, {"debugs": ["debug"], "infos": ["info"], "warnings": ["warning"], "errors": ["error"]}),
    (30, {"debugs": [], "infos": [], "warnings": ["warning"], "errors": ["error"]}),
    (50, {"debugs": [], "infos": [], "warnings": [], "errors": []}),
]


@pytest.mark.parametrize("log_level, expected", THRESHOLD_CASES)
def test_notices_recorded_by_threshold_and_all_called_in_order(log_level, expected, threshold, calls):
    threshold(log_level)
    runnable = RunnableNotice(**{level: Notice(level, calls) for level in LEVELS})
    config = seeded_config()
    assert runnable.invoke({"q": 1}, config) == {"q": 1}
    assert recorded_levels(config["metadata"]) == expected
    assert calls == LEVELS


def test_debug_and_warning_at_threshold_30(threshold, calls):
    threshold(30)
    debug, warning = Notice("debug", calls), Notice("warning", calls)
    config = seeded_config()
    seeded = config["metadata"]["warnings"]
    RunnableNotice(debug=debug, warning=warning).invoke("in", config)
    assert seeded == [warning] and seeded[0] is warning
    assert config["metadata"]["debugs"] == []
    assert calls == ["debug", "warning"]


def test_without_notices_returns_input_and_leaves_metadata_alone():
    config = {"metadata": {"kept": 1}}
    assert RunnableNotice().invoke([1, 2], config) == [1, 2]
    assert config["metadata"] == {"kept": 1}


def test_unseeded_list_is_created_in_the_metadata_handed_over(threshold, calls):
    threshold(10)
    warning = Notice("warning", calls)
    seen = {}

    def look(value, config):
        seen.update(config["metadata"])
        return value

    chain = RunnableNotice(warning=warning) | RunnableLambda(look)
    chain.invoke("x", {"metadata": {}})
    assert seen["warnings"] == [warning]


def test_callback_with_and_without_config(threshold, calls):
    threshold(10)
    received = []

    def input_only(value):
        received.append(("input_only", value))
        return " +input"

    def with_config(value, config):
        received.append(("with_config", value, "metadata" in config))
        return " +config"

    for callback, suffix in ((input_only, " +input"), (with_config, " +config")):
        notice = Notice("info", calls)
        config = seeded_config()
        RunnableNotice(info=notice, msg_callback=callback).invoke("q", config)
        [recorded] = config["metadata"]["infos"]
        assert recorded.message == "note" + suffix
        assert (recorded.status_code, recorded.info_code) == (200, 1001)
    assert received == [("input_only", "q"), ("with_config", "q", True)]


def test_callback_text_stays_with_its_run(threshold, calls):
    threshold(10)
    notice = Notice("warning", calls)
    runnable = RunnableNotice(warning=notice, msg_callback=lambda value: f" [{value}]")
    first, second = seeded_config(), seeded_config()
    runnable.invoke("first", first)
    runnable.invoke("second", second)
    assert notice.message == "note"
    assert first["metadata"]["warnings"][0].message == "note [first]"
    assert second["metadata"]["warnings"][0].message == "note [second]"
    assert calls == ["warning", "warning"]


def test_callback_copy_of_a_record_notice_leaves_the_record_alone(threshold):
    threshold(10)
    notice = RecordNotice()
    config = seeded_config()
    RunnableNotice(warning=notice, msg_callback=lambda value: "!").invoke("q", config)
    assert config["metadata"]["warnings"][0].message == "record!"
    assert notice.message == "record"
    assert notice.__fields_set__ == set() and notice.dict(exclude_unset=True) == {}


class CodedWarning(Exception):
    """A host notice as an exception whose constructor takes more than its ``args``."""

    def __init__(self, message, status_code):
        super().__init__(message)
        self.message = message
        self.status_code = status_code
        self.warning_code = 1002

    def __call__(self):
        return None


class KeywordWarning(Exception):
    def __init__(self, *, message):
        super().__init__()
        self.message = message
        self.status_code = 200

    def __call__(self):
        return None


class UncopiableNotice:
    """A host notice whose own copy fails."""

    def __init__(self):
        self.message = "own"
        self.status_code = 200

    def __copy__(self):
        raise RuntimeError("not copied here")

    def __call__(self):
        return None


@pytest.mark.parametrize(
    "make_notice, message",
    [
        (lambda: CodedWarning("m", 201), "m"),
        (lambda: KeywordWarning(message="k"), "k"),
        (UncopiableNotice, "own"),
        (RecordNotice, "record"),
        (lambda: Notice("warning", []), "note"),
    ],
    ids=["exception-with-two-arguments", "exception-with-keywords", "failing-copy", "record", "plain"],
)
def test_a_callback_run_works_with_any_host_notice_and_leaves_it_as_passed(threshold, make_notice, message):
    threshold(10)
    notice = make_notice()
    before = (dict(vars(notice)), getattr(notice, "args", None))
    runnable = RunnableNotice(warning=notice, msg_callback=lambda value: f" [{value}]")
    for run in ("first", "second"):
        config = seeded_config()
        assert runnable.invoke(run, config) == run
        [recorded] = config["metadata"]["warnings"]
        assert type(recorded) is type(notice) and recorded is not notice
        assert recorded.message == f"{message} [{run}]"
        assert recorded.status_code == notice.status_code
        if isinstance(notice, Exception):
            assert recorded.args == notice.args
    assert (dict(vars(notice)), getattr(notice, "args", None)) == before


class SlottedNotice(Exception):
    """A host notice keeping its fields in slots: copy.copy rebuilds an exception by its
    constructor from ``args``, which brings back the defaults."""

    __slots__ = ("message", "status_code", "warning_code", "detail")

    def __init__(self, message, status_code=200, warning_code=0):
        super().__init__(message)
        self.message = message
        self.status_code = status_code
        self.warning_code = warning_code

    def __call__(self):
        return None


class SlottedCodes(Exception):
    __slots__ = ("status_code", "__origin")  # a private slot is stored under its mangled name

    def __init__(self, message, status_code):
        super().__init__(message)
        self.status_code = status_code
        self.__origin = "quota service"

    def origin(self):
        return self.__origin


class SlottedChainNotice(SlottedCodes):
    """Slots in two classes, and a constructor copy.copy cannot call with ``args``."""

    __slots__ = ("message", "warning_code")

    def __init__(self, message, status_code, warning_code):
        super().__init__(message, status_code)
        self.message = message
        self.warning_code = warning_code

    def __call__(self):
        return None


class SlottedPlainNotice:
    __slots__ = ("message", "status_code", "warning_code")

    def __init__(self):
        self.message, self.status_code, self.warning_code = "plain", 200, 0

    def __call__(self):
        return None


def with_detail(notice):
    notice.detail = {"limit": 100}
    return notice


def set_codes(notice, status_code, warning_code):
    notice.status_code, notice.warning_code = status_code, warning_code
    return notice


@pytest.mark.parametrize("make_notice, message, detail", [
    (lambda: SlottedNotice("quota low", status_code=429, warning_code=7), "quota low", None),
    (lambda: with_detail(SlottedNotice("quota low", status_code=429, warning_code=7)), "quota low", {"limit": 100}),
    (lambda: SlottedChainNotice("quota low", 429, 7), "quota low", None),
    (lambda: set_codes(SlottedPlainNotice(), 429, 7), "plain", None),
], ids=["exception", "exception-with-every-slot-set", "subclass-chain", "plain-object"])
def test_a_slotted_notice_is_recorded_with_the_values_it_holds(threshold, make_notice, message, detail):
    threshold(10)
    notice = make_notice()
    runnable = RunnableNotice(warning=notice, msg_callback=lambda value: f" [{value}]")
    for run in ("first", "second"):
        config = seeded_config()
        runnable.invoke(run, config)
        [recorded] = config["metadata"]["warnings"]
        assert type(recorded) is type(notice) and recorded is not notice
        assert (recorded.message, recorded.status_code, recorded.warning_code) == (f"{message} [{run}]", 429, 7)
        # an unset slot stays unset
        assert getattr(recorded, "detail", None) == detail
        if isinstance(notice, SlottedCodes):
            assert recorded.origin() == "quota service" and recorded.args == notice.args
    assert (notice.message, notice.status_code, notice.warning_code) == (message, 429, 7)


def test_a_notice_no_copy_can_rebuild_fails_with_the_copy_error(threshold):
    threshold(10)

    class Sealed(UncopiableNotice):
        def __new__(cls, *args):
            if args == ():
                raise TypeError("only the host builds these")
            return super().__new__(cls)

    notice = object.__new__(Sealed)
    notice.__init__()
    config = seeded_config()
    with pytest.raises(RuntimeError, match="not copied here"):
        RunnableNotice(warning=notice, msg_callback=lambda value: "!").invoke("q", config)
    assert config["metadata"]["warnings"] == [] and notice.message == "own"


def test_without_callback_the_notice_itself_is_recorded(threshold, calls):
    threshold(10)
    notice = Notice("error", calls)
    config = seeded_config()
    RunnableNotice(error=notice).invoke("q", config)
    assert config["metadata"]["errors"][0] is notice and notice.message == "note"


def test_notice_below_threshold_skips_the_callback(threshold, calls):
    threshold(30)
    called = []
    notice = Notice("info", calls)
    RunnableNotice(info=notice, msg_callback=lambda value: called.append(value) or "x").invoke("q", seeded_config())
    assert called == [] and notice.message == "note" and calls == ["info"]


@pytest.mark.parametrize(
    "fields, error",
    [
        ({"msg_callback": lambda value: 1 / 0}, ZeroDivisionError),
        ({"msg_callback": lambda value: 5}, TypeError),
    ],
)
def test_failing_callback_fails_before_recording(fields, error, threshold, calls):
    threshold(10)
    config = seeded_config()
    with pytest.raises(error):
        RunnableNotice(warning=Notice("warning", calls), **fields).invoke("q", config)
    assert config["metadata"]["warnings"] == [] and calls == []


def test_uncallable_notice_fails_after_recording(threshold):
    threshold(10)

    class Plain:
        message = "plain"

    config = seeded_config()
    with pytest.raises(TypeError):
        RunnableNotice(warning=Plain()).invoke("q", config)
    assert len(config["metadata"]["warnings"]) == 1


def test_threshold_that_is_not_a_number_fails(threshold, calls):
    threshold("loud")
    with pytest.raises(TypeError):
        RunnableNotice(info=Notice("info", calls)).invoke("q", seeded_config())
    assert RunnableNotice().invoke("q") == "q"


def test_log_and_append_log_directly(threshold, calls):
    notice = Notice("info", calls)
    runnable = RunnableNotice(info=notice)
    config = {"metadata": {}}
    runnable._append_log("q", config, "info", 20)
    runnable._append_log("q", config, "info", 25)
    assert config["metadata"] == {"infos": [notice]}
    with pytest.raises(KeyError):
        runnable._append_log("q", {}, "info", 10)
    threshold(10)
    assert runnable.log("q", {"metadata": {}}) == "q"


async def test_every_run_mode_records(threshold, calls):
    threshold(10)
    notice = Notice("warning", calls)
    runnable = RunnableNotice(warning=notice)
    configs = [seeded_config() for _ in range(4)]
    assert await runnable.ainvoke("a", configs[0]) == "a"
    assert [c async for c in runnable.astream("b", configs[1])] == ["b"]
    assert runnable.batch(["c", "d"], configs[2:]) == ["c", "d"]
    assert all(c["metadata"]["warnings"] == [notice] for c in configs)


def test_notice_steps_of_one_chain_append_to_the_seeded_lists_in_run_order(threshold, calls):
    threshold(20)
    first, second = Notice("warning", calls, "first"), Notice("warning", calls, "second")
    info = Notice("info", calls)
    chain = RunnableNotice(warning=first) | RunnableLambda(lambda value: value + 1) | RunnableNotice(
        warning=second, info=info, msg_callback=lambda value: f" after {value}")
    config = seeded_config()
    seeded = config["metadata"]
    assert chain.with_config(metadata=seeded).invoke(1) == 2
    assert [n.message for n in seeded["warnings"]] == ["first", "second after 2"]
    assert seeded["warnings"][0] is first
    assert [n.message for n in seeded["infos"]] == ["note after 2"]
    assert seeded["debugs"] == [] and seeded["errors"] == []


class OwnCopyNotice(Exception):
    """A host notice whose own copy gives the copy a request id of its own."""

    __slots__ = ("message", "request_id")

    def __init__(self, message):
        super().__init__(message)
        self.message, self.request_id = message, "first request"

    def __copy__(self):
        copied = type(self)(self.message)
        copied.request_id = "copied request"
        return copied

    def __call__(self):
        return None


def unset_status(notice):
    del notice.status_code
    return notice


# A notice -> (status_code, request_id) of the copy recorded for the run (None: unset)
COPY_CASES = {
    "a slot the notice has unset, that its constructor sets": (
        lambda: unset_status(SlottedNotice("quota low", status_code=429)), None, None),
    "a notice with a copy of its own making": (lambda: OwnCopyNotice("quota low"), None, "copied request"),
}


@pytest.mark.parametrize("make_notice, status_code, request_id", COPY_CASES.values(), ids=COPY_CASES.keys())
def test_the_run_copy_holds_what_the_notice_and_its_own_copy_hold(threshold, make_notice, status_code, request_id):
    threshold(10)
    notice = make_notice()
    runnable = RunnableNotice(warning=notice, msg_callback=lambda value: "!")
    for _ in range(2):
        config = seeded_config()
        runnable.invoke("q", config)
        [recorded] = config["metadata"]["warnings"]
        assert recorded.message == "quota low!"
        assert (getattr(recorded, "status_code", None), getattr(recorded, "request_id", None)) == (status_code,
                                                                                                  request_id)
