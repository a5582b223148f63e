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

from backend.lib import config

CONFIG_NAME = "frpc-tunnel.toml"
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
    value = config._stored_setting(SETTING)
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
    if tunnel["public_url"]:
        try:
            config.save_settings({"public_url": tunnel["public_url"].rstrip("/")})
        except Exception as error:  # the tunnel works without it; the board just cannot be paired remotely
            print(f"tenant: the public address could not be saved: {error}", file=sys.stderr)
    return target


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
