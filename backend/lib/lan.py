"""This machine's addresses on a local network, for the opt-in that lets phones on it in.

With the setting ``lan_access`` "on" the API listens on these addresses as well as on
loopback, so that a phone on the same network can open the board and pair without the
tunnel. Only private IPv4 addresses count (10/8, 172.16/12, 192.168/16 and the like):
an address the whole internet can reach is not "this network", and link-local ones
change as cables do. The address a pairing code points at is the one this machine uses
for its default route when that is one of them, which is the network a phone beside it
is most likely on.
"""

from __future__ import annotations

import array
import ipaddress
import socket
import struct
import sys

SETTING = "lan_access"
CHOICES = ("on", "off")
DEFAULT = "off"
# How many interfaces are read at most; a machine with more is not a laptop on Wi-Fi.
MAX_INTERFACES = 256
# The kernel's request for every interface's IPv4 address (Linux, <linux/sockios.h>).
SIOCGIFCONF = 0x8912
# A documentation address: asking the kernel for a route to it sends nothing.
ROUTE_PROBE = ("198.51.100.1", 9)


def enabled(values: dict) -> bool:
    return values.get(SETTING) == "on"


def usable(address: str) -> bool:
    """A private IPv4 address other than loopback and link-local."""
    try:
        ip = ipaddress.ip_address(address)
    except ValueError:
        return False
    return ip.version == 4 and ip.is_private and not ip.is_loopback and not ip.is_link_local \
        and not ip.is_unspecified and not ip.is_multicast


def _interface_addresses() -> list[str]:
    """Every IPv4 address of an interface that is up (Linux); [] where that cannot be read."""
    if not sys.platform.startswith("linux"):
        return []
    # struct ifreq is 40 bytes with 64-bit pointers and 32 with 32-bit ones; its address
    # (a sockaddr_in) starts after the 16-byte name, the IPv4 address 4 bytes into it.
    size = 40 if struct.calcsize("P") == 8 else 32
    buffer = array.array("B", bytes(size * MAX_INTERFACES))
    request = struct.pack("iP", len(buffer), buffer.buffer_info()[0])
    try:
        import fcntl

        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            answer = fcntl.ioctl(probe.fileno(), SIOCGIFCONF, request)
    except (OSError, ImportError):
        return []
    length = struct.unpack("iP", answer)[0]
    data = buffer.tobytes()[:length]
    return [socket.inet_ntoa(data[i + 20:i + 24]) for i in range(0, length - size + 1, size)]


def _route_address() -> str | None:
    """The source address this machine would use on its default route, if it has one."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.connect(ROUTE_PROBE)  # a datagram socket's connect sends nothing
            return probe.getsockname()[0]
    except OSError:
        return None


def addresses() -> list[str]:
    """This machine's private IPv4 addresses, the default route's first."""
    found = sorted({a for a in _interface_addresses() if usable(a)},
                   key=lambda a: tuple(int(part) for part in a.split(".")))
    preferred = _route_address()
    if preferred and usable(preferred):
        found = [preferred] + [a for a in found if a != preferred]
    return found


def url(address: str, port: int) -> str:
    return f"http://{address}:{port}"
