"""The board's build, served from ``DIST_DIR`` to browsers and paired phones.

Anything outside the build (through "..", links or absolute parts) is treated as
missing; a path without a file extension is a client route of the board and gets its
index page.
"""

from __future__ import annotations

import mimetypes
from pathlib import Path
from urllib.parse import unquote

from backend.lib.errors import NotFound
from backend.services.edge import Response


def serve(dist: Path | None, path: str) -> Response:
    if dist is None or not dist.is_dir():
        raise NotFound("The board is not built here (DIST_DIR is not set)")
    relative = unquote(path).lstrip("/")
    if "\0" in relative or len(relative) > 1024:
        raise NotFound("Not found")
    try:
        target = (dist / relative).resolve() if relative else dist
    except (OSError, RuntimeError, ValueError):
        raise NotFound("Not found") from None
    if not target.is_relative_to(dist):
        raise NotFound("Not found")
    try:
        if target.is_dir():
            target = target / "index.html"
        if not target.is_file():
            last = relative.rsplit("/", 1)[-1]
            if "." in last:
                raise NotFound("Not found")
            # A client route such as /worker/ticket/3: the board's router handles it.
            target = dist / "index.html"
            if not target.is_file():
                raise NotFound("Not found")
        body = target.read_bytes()
    except OSError:
        raise NotFound("Not found") from None
    content_type = mimetypes.guess_type(target.name)[0] or "application/octet-stream"
    if content_type.startswith("text/") or content_type in ("application/javascript", "application/json"):
        content_type += "; charset=utf-8"
    immutable = target.name != "index.html" and "/assets/" in f"/{target.relative_to(dist).as_posix()}"
    cache = "public, max-age=31536000, immutable" if immutable else "no-cache"
    return Response(200, body, content_type, {"Cache-Control": cache})
