"""The worker's slots: the runs in flight, each on a thread of its own.

A run is a thread of the worker's process rather than a process of its own. A run spends
its life waiting: on its agent's exit, on the pipe of its events, on git. Threads wait
without holding the interpreter, and they share for nothing the database handle (one
writer lock for the whole process), the stop event and the kernel's tether that stops
every agent should the worker die. A process per run would cost an interpreter and a
database connection each, and a stop of its own to get right, for an isolation that the
agent's own process group already gives: cancelling, timing out or failing one run
touches nothing of another's.

Only the worker's loop starts runs and reaps them; a run's thread says it has ended by
setting `changed`, so that the loop claims the next ticket at once rather than at its
next poll.
"""

from __future__ import annotations

import logging
import threading
from typing import Callable

from backend.lib.safe_event import SafeEvent

log = logging.getLogger("brindle.worker")


class Slots:
    def __init__(self) -> None:
        self._threads: dict[int, threading.Thread] = {}
        # Set when a run ends (and by a stop, from a signal handler), to end the loop's
        # wait early.
        self.changed = SafeEvent()

    def __len__(self) -> int:
        return sum(1 for thread in self._threads.values() if thread.is_alive())

    def running(self) -> list[int]:
        """The run ids whose threads are still going (safe to ask from another thread)."""
        return [run_id for run_id, thread in list(self._threads.items()) if thread.is_alive()]

    def free(self, limit: int) -> int:
        """How many more runs may start under ``limit``."""
        return max(0, limit - len(self))

    def start(self, run_id: int, target: Callable[[], None]) -> None:
        def body() -> None:
            try:
                target()
            except BaseException:  # the target guards its run; this only keeps the log honest
                log.exception("run %s: its thread failed", run_id)
            finally:
                self.changed.set()

        thread = threading.Thread(target=body, name=f"run-{run_id}")
        self._threads[run_id] = thread
        thread.start()

    def reap(self) -> list[int]:
        """Forget the runs whose threads have ended; returns their ids."""
        ended = [run_id for run_id, thread in self._threads.items() if not thread.is_alive()]
        for run_id in ended:
            self._threads.pop(run_id).join()
        return ended

    def wait(self, timeout: float) -> None:
        """Until ``timeout`` passes or a run ends, whichever is first."""
        self.changed.wait(timeout)
        self.changed.clear()

    def join(self) -> None:
        """Wait for every run to end (each stops by itself once the worker stops)."""
        for thread in list(self._threads.values()):
            thread.join()
        self.reap()
