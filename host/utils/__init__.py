"""Host utilities. ``utils.logger`` is the logging module; it logs like a logger itself."""
from utils import logger  # noqa: F401  (also reachable as ``from utils import logger``)
