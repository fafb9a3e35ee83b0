"""Plain-Python exception classes with the same rules as vexa_core.exception's:
what the native ones are measured against (bench/toolkit.py) and compared with
(tests/test_same_as_python.py)."""


class VexaException(Exception):
    def __init__(self, message, *, status_code, extra_info=None):
        super().__init__(message)
        self.status_code = status_code
        self.extra_info = extra_info


class NotFoundException(VexaException):
    def __init__(self, message="Not found"):
        super().__init__(message, status_code=404)
