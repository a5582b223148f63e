"""Errors that carry the HTTP status and the user-facing ``detail`` the API answers with.

Library code raises these; the API server turns them into ``{"detail": ...}`` responses
in one place. The texts are shown to the user by the board as they stand.
"""

from __future__ import annotations


class ApiError(Exception):
    status = 400

    def __init__(self, detail: str, status: int | None = None) -> None:
        super().__init__(detail)
        self.detail = detail
        if status is not None:
            self.status = status


class BadRequest(ApiError):
    status = 400


class Unauthorized(ApiError):
    status = 401


class Forbidden(ApiError):
    status = 403


class NotFound(ApiError):
    status = 404


class Conflict(ApiError):
    status = 409


class Gone(ApiError):
    status = 410


class PayloadTooLarge(ApiError):
    status = 413


class Invalid(ApiError):
    """The request was well formed but a value was refused (422)."""

    status = 422
