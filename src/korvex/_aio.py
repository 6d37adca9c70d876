"""Device.wait_frame_async and Device.aframes: waiting for frames on an asyncio loop.

Each loop watches one eventfd per device while any coroutine there waits on that device; the
capture thread writes it at every frame and every change of the stream, and the loop's reader
polls the device for each waiter in the order they began, so that each frame goes to one of them
and a stream that ends ends every one. The last waiter to leave (done, timed out or cancelled)
removes the reader and closes the eventfd.

Threading: a _Watch is used only on its loop's thread; _watches, shared by every loop, is
changed under _lock.
"""

from __future__ import annotations

import asyncio
import collections
import os
import threading
from collections.abc import AsyncIterator
from typing import Any

_lock = threading.Lock()
_watches: dict[tuple[int, int], "_Watch"] = {}


class _Waiter:
    __slots__ = ("future", "session", "after")

    def __init__(self, future: asyncio.Future[Any], session: int, after: int | None) -> None:
        self.future, self.session, self.after = future, session, after


class _Watch:
    """One device's eventfd as one loop watches it, and the coroutines waiting there."""

    def __init__(self, loop: asyncio.AbstractEventLoop, dev: Any, key: tuple[int, int]) -> None:
        self.loop, self.dev, self.key = loop, dev, key
        self.waiters: collections.deque[_Waiter] = collections.deque()
        self.fd = dev._open_notifier()
        try:
            loop.add_reader(self.fd, self._ready)
        except BaseException:
            dev._close_notifier(self.fd)
            raise

    def _ready(self) -> None:
        try:
            os.read(self.fd, 8)
        except BlockingIOError:
            pass
        self.serve()

    def serve(self) -> None:
        """Polls for each waiter in turn; every one the device answers is woken."""
        # Once a waiter of a session found nothing, the slot is empty and that session goes on:
        # its other waiters would find nothing either (a frame published meanwhile signals
        # again), so each notice costs one poll, not one per waiter.
        quiet: set[int] = set()
        for waiter in list(self.waiters):
            if waiter.future.done() or waiter.session in quiet:
                continue
            try:
                over, frame = self.dev._poll_frame(waiter.session, waiter.after)
            except BaseException as exc:  # the stream died: raised in the waiter, as wait_frame
                waiter.future.set_exception(exc)
                continue
            if frame is not None or over:
                waiter.future.set_result(frame)
            else:
                quiet.add(waiter.session)

    def leave(self, waiter: _Waiter) -> None:
        try:
            self.waiters.remove(waiter)
        except ValueError:
            pass
        if self.waiters:
            return
        with _lock:
            if _watches.get(self.key) is self:
                del _watches[self.key]
        self.loop.remove_reader(self.fd)
        self.dev._close_notifier(self.fd)


def _join(loop: asyncio.AbstractEventLoop, dev: Any, waiter: _Waiter) -> _Watch:
    key = (id(loop), id(dev))
    with _lock:
        watch = _watches.get(key)
    if watch is None:
        watch = _Watch(loop, dev, key)
        with _lock:
            _watches[key] = watch
    watch.waiters.append(waiter)
    return watch


def _expire(future: asyncio.Future[Any]) -> None:
    if not future.done():
        future.set_result(None)


async def wait_frame_async(dev: Any, timeout: float | None, after: int | None) -> Any:
    session = dev._wait_session()
    over, frame = dev._poll_frame(session, after)
    if frame is not None or over or timeout == 0:
        return frame
    loop = asyncio.get_running_loop()
    waiter = _Waiter(loop.create_future(), session, after)
    watch = _join(loop, dev, waiter)
    timer = loop.call_later(timeout, _expire, waiter.future) if timeout is not None else None
    try:
        # A frame or an end that came before the eventfd was there signalled nothing.
        watch.serve()
        return await waiter.future
    finally:
        if timer is not None:
            timer.cancel()
        watch.leave(waiter)


async def aframes(dev: Any, timeout: float | None, after: int | None) -> AsyncIterator[Any]:
    while True:
        frame = await wait_frame_async(dev, timeout, after)
        if frame is None:
            return
        yield frame
