"""Error classes of the host service."""


class ZelError(Exception):
    """Base of the host's errors; ``message`` is the text a caller shows."""

    def __init__(self, message: str = "", *args, **details):
        super().__init__(message, *args)
        self.message = message
        self.details = details

    def __str__(self) -> str:
        return str(self.message)


class ApplicationError(ZelError):
    pass


class LLMCallError(ZelError):
    """A model call failed or produced an unusable answer."""

    status_code = 500
    error_code = "llm_call_error"


class OpenSearchUpdateException(ZelError):
    pass


class SqlExceuteError(ZelError):
    pass


class DBAPIError(ZelError):
    pass


class DBTimeoutError(ZelError):
    pass


class DBInfoError(ZelError):
    pass


class NoRetrivalError(ZelError):
    pass


class APICallError(ZelError):
    pass


class APICallTimeOutError(ZelError):
    pass


class NoPermissionError(ZelError):
    pass
