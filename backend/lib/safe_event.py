"""An event that a signal handler may set, however often and whenever the signal comes.

A Python signal handler runs on the main thread between two steps of whatever that
thread is doing, and that includes another run of the same handler: a burst of signals
(a process group signalled once for each process in it, a Ctrl-C pressed twice) runs
handlers inside handlers. `threading.Event.set()` takes a lock that is not reentrant, so
a handler that runs while the main thread holds it (inside `wait()`, or inside an
earlier handler's `set()`) waits for itself forever, and the process never stops.

`SafeEvent` keeps `threading.Event`'s meaning with a reentrant lock. What a handler
cannot undo is the moment it interrupts: one that lands after the main thread has
looked at the flag and before it starts to wait wakes nobody, so a main thread waits on
it with a timeout, and sees the flag at the end of it.
"""

from __future__ import annotations

import threading


class SafeEvent:
    def __init__(self) -> None:
        self._cond = threading.Condition(threading.RLock())
        self._flag = False

    def is_set(self) -> bool:
        return self._flag

    def set(self) -> None:
        with self._cond:
            self._flag = True
            self._cond.notify_all()

    def clear(self) -> None:
        with self._cond:
            self._flag = False

    def wait(self, timeout: float | None = None) -> bool:
        with self._cond:
            if not self._flag:
                self._cond.wait(timeout)
            return self._flag
