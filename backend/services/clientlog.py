"""The board's client log: its records, one JSON object a line, in ``client.log``."""

from __future__ import annotations

import json
import time

from backend.lib import config

CLIENT_LOG_MAX_BYTES = 5 << 20
CLIENT_RECORD_MAX = 16 << 10
CLIENT_LEVELS = ("error", "warn", "info", "debug")


def append(app, text: str, token: str, device: dict) -> None:
    """Append one of the board's log records to the client log, one JSON object a line.

    Records are reduced to their known fields and size-limited; the connection's own
    token is masked should a record ever carry it.
    """
    try:
        record = json.loads(text)
    except (ValueError, RecursionError):
        record = {"message": text}
    if not isinstance(record, dict):
        record = {"message": str(record)}
    level = record.get("level")
    entry = {
        "received_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        "device": device.get("name") or "unknown",
        "at": record.get("at") if isinstance(record.get("at"), (int, float)) else None,
        "level": level if level in CLIENT_LEVELS else "info",
        "source": str(record.get("source", ""))[:64],
        "message": str(record.get("message", ""))[:4096],
    }
    if "data" in record:
        entry["data"] = record["data"]
    line = json.dumps(entry, ensure_ascii=False, default=str)
    if len(line) > CLIENT_RECORD_MAX:
        entry.pop("data", None)
        entry["data_truncated"] = True
        line = json.dumps(entry, ensure_ascii=False, default=str)
    if token and token in line:
        line = line.replace(token, "[token]")
    path = config.client_log_path()
    with app.client_log_lock:
        try:
            if path.exists() and path.stat().st_size > CLIENT_LOG_MAX_BYTES:
                path.replace(path.with_name(path.name + ".1"))
            with path.open("a", encoding="utf-8") as handle:
                handle.write(line + "\n")
        except OSError:
            pass
