"""Small helpers of the host service."""
from datetime import datetime

TIME_FORMAT = "%Y-%m-%d %H:%M:%S"


def get_now_time() -> str:
    return datetime.now().strftime(TIME_FORMAT)
