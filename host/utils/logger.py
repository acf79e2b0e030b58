"""The host logger.

``logger`` is the logging.Logger every module writes to and ``log_level`` its numeric
threshold. The module itself also offers debug/info/warning/error, so code that takes
``logger`` from the ``utils`` package (which hands out this module) logs the same way.
"""
import logging
import sys

from configs import get_configs, log_level_number

LOGGER_NAME = "velorin"


log_level = log_level_number(get_configs("logging").get("level") or "INFO")
logger = logging.getLogger(LOGGER_NAME)
logger.setLevel(log_level)
if not logger.handlers:
    _handler = logging.StreamHandler(sys.stderr)
    _handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(name)s: %(message)s"))
    logger.addHandler(_handler)


def debug(msg, *args, **kwargs):
    logger.debug(msg, *args, **kwargs)


def info(msg, *args, **kwargs):
    logger.info(msg, *args, **kwargs)


def warning(msg, *args, **kwargs):
    logger.warning(msg, *args, **kwargs)


def error(msg, *args, **kwargs):
    logger.error(msg, *args, **kwargs)


def exception(msg, *args, **kwargs):
    logger.exception(msg, *args, **kwargs)


def __getattr__(name: str):
    # The rest of the Logger interface (level, setLevel, isEnabledFor, handlers, ...).
    if name.startswith("__"):
        raise AttributeError(name)
    return getattr(logger, name)
