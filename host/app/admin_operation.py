"""Administrative settings of the host service."""
from typing import Any

from configs import get_configs

GLOBAL_SECTION = "global_config"


def get_global_config_info(key: str) -> Any:
    """One global setting, or None when it is not configured."""
    return get_configs(GLOBAL_SECTION).get(key)
