"""Registration of this install with the tunnel service.

`python -m backend.lib.tenant register` (run by the desktop shell in the data
directory before the launcher starts) asks the tunnel service named by the
`tunnel_service_url` setting for a tunnel of this install's own, and writes the tunnel
client's configuration, `frpc-tunnel.toml`, into the working directory. The launcher
runs the tunnel client with that file once it exists; the public address the service
gives is stored in the `public_url` setting so that the API accepts requests for it.

The exchange: POST {service}/tenants with {"install_id", "hostname", "local_port",
"version"}; the answer is JSON with "server_addr", "server_port", "token", "subdomain"
and optionally "public_url". The service must be reached over https; plain http is
accepted only for a service on this machine's loopback interface.

Failures exit with status 1 and a last stderr line "tenant: {reason}", which the shell
shows to the user.
"""

from __future__ import annotations

import json
import os
import re
import socket
import sys
import tempfile
import urllib.error
import urllib.request
import uuid
from pathlib import Path
from typing import Any
from urllib.parse import urlsplit

from backend.lib import config, settings

CONFIG_NAME = "frpc-tunnel.toml"
# What the last registration was made with, and the service's reason when it said no:
# the pairing card tells the user when the install is registered at a tunnel it is no
# longer configured for, and what the tunnel said when it refused.
REGISTRATION_NAME = "tunnel-registration.json"
REFUSAL_NAME = "tunnel-refusal.txt"
REFUSAL_MAX = 500
SETTING = "tunnel_service_url"
TIMEOUT_S = 30
MAX_ANSWER = 64 * 1024
NOT_CONFIGURED = "no tunnel service is configured for this install"
LOOPBACK = {"127.0.0.1", "localhost", "::1"}
_HOST_RE = re.compile(r"^[A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?$")
_SUBDOMAIN_RE = re.compile(r"^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$")


class TenantError(Exception):
    pass


def service_url() -> str | None:
    value = config.stored_setting(SETTING)
    if not isinstance(value, str) or not value.strip():
        return None
    url = value.strip().rstrip("/")
    parts = urlsplit(url)
    if parts.scheme == "https" and parts.hostname:
        return url
    if parts.scheme == "http" and (parts.hostname or "").lower() in LOOPBACK:
        return url
    raise TenantError(f"the tunnel service address must use https: {url}")


def install_id() -> str:
    """A random identifier of this install, made once and kept in the data directory."""
    path = config.data_dir() / "install-id"
    try:
        value = path.read_text().strip()
        if value:
            return value
    except OSError:
        pass
    value = uuid.uuid4().hex
    path.write_text(value + "\n")
    return value


def _toml_string(value: str) -> str:
    # TOML basic string: quotes, backslashes and control characters are escaped, so a
    # value from the service can never end the string and add keys of its own.
    out = ['"']
    for ch in value:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append(f"\\u{ord(ch):04x}")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def validate(answer: Any) -> dict[str, Any]:
    if not isinstance(answer, dict):
        raise TenantError("the tunnel service sent an unexpected answer")
    addr, port, token, sub = (answer.get(k) for k in ("server_addr", "server_port", "token", "subdomain"))
    if not isinstance(addr, str) or not _HOST_RE.match(addr):
        raise TenantError("the tunnel service sent no usable server address")
    if isinstance(port, bool) or not isinstance(port, int) or not 0 < port < 65536:
        raise TenantError("the tunnel service sent no usable server port")
    if not isinstance(token, str) or not token or len(token) > 4096:
        raise TenantError("the tunnel service sent no token")
    if not isinstance(sub, str) or not _SUBDOMAIN_RE.match(sub):
        raise TenantError("the tunnel service sent no usable subdomain")
    public = answer.get("public_url")
    if public is not None:
        parts = urlsplit(public) if isinstance(public, str) else None
        if parts is None or parts.scheme not in ("https", "http") or not parts.hostname:
            raise TenantError("the tunnel service sent an unusable public address")
    return {"server_addr": addr, "server_port": port, "token": token, "subdomain": sub, "public_url": public}


def render(tunnel: dict[str, Any], local_port: int) -> str:
    return (
        "# Written by Brindle's tunnel registration; the tunnel client reads it.\n"
        f"serverAddr = {_toml_string(tunnel['server_addr'])}\n"
        f"serverPort = {tunnel['server_port']}\n"
        'auth.method = "token"\n'
        f"auth.token = {_toml_string(tunnel['token'])}\n"
        "\n"
        "[[proxies]]\n"
        f"name = {_toml_string('brindle-' + tunnel['subdomain'])}\n"
        'type = "http"\n'
        'localIP = "127.0.0.1"\n'
        f"localPort = {local_port}\n"
        f"subdomain = {_toml_string(tunnel['subdomain'])}\n"
    )


def write_private(path: Path, text: str) -> None:
    """Write atomically with mode 0600: the file holds the tunnel's token."""
    fd, tmp = tempfile.mkstemp(prefix=".frpc-", dir=path.parent)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, 0o600)
        os.replace(tmp, path)
    except BaseException:
        Path(tmp).unlink(missing_ok=True)
        raise


def register(workdir: Path | None = None) -> Path:
    url = service_url()
    if url is None:
        _record_refusal(workdir, None)  # no tunnel was asked, so none refused
        raise TenantError(NOT_CONFIGURED)
    import backend

    port = config.api_port()
    body = json.dumps({
        "install_id": install_id(),
        "hostname": socket.gethostname(),
        "local_port": port,
        "version": getattr(backend, "__version__", "0"),
    }).encode("utf-8")
    request = urllib.request.Request(
        f"{url}/tenants", data=body, method="POST",
        headers={"Content-Type": "application/json", "Accept": "application/json"},
    )
    host = urlsplit(url).hostname
    try:
        with urllib.request.urlopen(request, timeout=TIMEOUT_S) as response:
            raw = response.read(MAX_ANSWER + 1)
    except urllib.error.HTTPError as error:
        _record_refusal(workdir, _refusal_text(error))
        raise TenantError(f"the tunnel service refused the registration (HTTP {error.code})") from None
    except (urllib.error.URLError, OSError) as error:
        reason = getattr(error, "reason", error)
        raise TenantError(f"could not reach the tunnel service at {host}: {reason}") from None
    if len(raw) > MAX_ANSWER:
        raise TenantError("the tunnel service sent an answer that is too large")
    try:
        answer = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise TenantError("the tunnel service sent an answer that is not JSON") from None
    tunnel = validate(answer)
    target = (workdir or Path.cwd()) / CONFIG_NAME
    write_private(target, render(tunnel, port))
    write_private(target.with_name(REGISTRATION_NAME), json.dumps({
        "service_host": (host or "").lower(),
        "server_addr": tunnel["server_addr"],
        "public_url": (tunnel["public_url"] or "").rstrip("/"),
    }) + "\n")
    _record_refusal(workdir, None)
    if tunnel["public_url"]:
        try:
            settings.save_stored({"public_url": tunnel["public_url"].rstrip("/")})
        except Exception as error:  # the tunnel works without it; the board just cannot be paired remotely
            print(f"tenant: the public address could not be saved: {error}", file=sys.stderr)
    return target


def _refusal_text(error: urllib.error.HTTPError) -> str:
    """The service's own reason for an HTTP refusal, or its status when it gave none."""
    reason = ""
    try:
        answer = json.loads(error.read(MAX_ANSWER).decode("utf-8"))
    except (OSError, UnicodeDecodeError, ValueError):
        answer = None
    if isinstance(answer, dict):
        for key in ("detail", "error", "message"):
            if isinstance(answer.get(key), str) and answer[key].strip():
                reason = answer[key]
                break
    # The text comes from outside: one line, printable, of a bounded length.
    reason = " ".join("".join(ch if ch.isprintable() else " " for ch in reason).split())[:REFUSAL_MAX]
    return reason or f"HTTP {error.code}"


def _record_refusal(workdir: Path | None, reason: str | None) -> None:
    path = (workdir or Path.cwd()) / REFUSAL_NAME
    try:
        if reason is None:
            path.unlink(missing_ok=True)
        else:
            write_private(path, reason + "\n")
    except OSError:
        pass  # the registration's own outcome is what the shell reports


def _configured_host() -> str | None:
    value = config.stored_setting(SETTING)
    if not isinstance(value, str) or not value.strip():
        return None
    return (urlsplit(value.strip()).hostname or "").lower() or None


def status() -> dict[str, Any]:
    """What the pairing card shows about the tunnel: whether this install is registered,
    at which host when that is no longer the configured service, the public address
    registration gave, and the service's reason if it refused the last registration."""
    data = config.data_dir()
    registered = (data / CONFIG_NAME).is_file()
    record: dict[str, Any] = {}
    try:
        loaded = json.loads((data / REGISTRATION_NAME).read_text(encoding="utf-8"))
        record = loaded if isinstance(loaded, dict) else {}
    except (OSError, ValueError):
        pass
    registered_host = record.get("service_host") if isinstance(record.get("service_host"), str) else ""
    configured = _configured_host()
    mismatch = registered_host if registered and registered_host and configured and configured != registered_host \
        else None
    try:
        refusal = (data / REFUSAL_NAME).read_text(encoding="utf-8").strip() or None
    except (OSError, UnicodeDecodeError):
        refusal = None
    public = record.get("public_url") if isinstance(record.get("public_url"), str) else ""
    return {"registered": registered, "host_mismatch": mismatch, "refusal": refusal,
            "public_url": public if registered else ""}


def main(argv: list[str]) -> int:
    if argv != ["register"]:
        print("usage: python -m backend.lib.tenant register", file=sys.stderr)
        return 2
    try:
        path = register()
    except TenantError as error:
        print(f"tenant: {error}", file=sys.stderr)
        return 1
    print(f"registered; wrote {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
