"""Frames after a moment and waiting on an asyncio loop, against vivid: `after` with vivid's own
stamps racing the call, many coroutines over every vivid camera korvex streams (up to 4) with the
loop's lag printed, every way a real stream ends waking every coroutine, cancellation leaving no
reader and no descriptor, and the CPU that waiting costs.
"""

import asyncio
import errno
import os
import random
import time

import pytest

import backends
import korvex
from v4l2ctl import v4l2_ctl

F = korvex.Format
# Only turn a stream that never delivers, or a wait that never ends, into a failure.
PATIENCE_S = 10.0
CPU_WINDOW_S = 1.0
CPU_TRIES = 3
# Half a core: what a waiter that spins costs at the least, whatever the emulation's speed.
SPIN_CPU_S = 0.5


def cpu_seconds():
    t = os.times()
    return t.user + t.system


def control(path, **values):
    v4l2_ctl("-d", path, "-c", ",".join(f"{k}={v}" for k, v in values.items()))


def open_fds():
    return sorted(os.listdir("/proc/self/fd"))


def readers(loop):
    return sorted(key.fd for key in loop._selector.get_map().values())


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, PATIENCE_S * 3))


@pytest.fixture
def dev(vivid_camera):
    d = korvex.open(vivid_camera)
    yield d
    d.stop()


def test_after_with_vivids_stamps_racing_never_gives_an_earlier_frame(dev):
    dev.start(640, 480, 60, F.YUY2)
    assert dev.wait_frame(PATIENCE_S) is not None
    assert dev.timestamp_source == "end_of_frame" and dev.timestamp_clock == "monotonic"
    interval_us = 1_000_000 * dev.mode.interval[0] // dev.mode.interval[1]
    rng = random.Random(25)
    for tries in range(300):
        moment = korvex.now() - rng.randrange(0, interval_us)
        frame = dev.wait_frame(PATIENCE_S, after=moment)
        assert frame is not None
        assert frame.timestamp > moment, (tries, frame.timestamp, moment)
    # A moment ahead of the clock: every frame stamped until then is passed over (vivid stamps
    # the end of a frame's period, and may hand a frame over before that moment).
    moment = korvex.now() + 150_000
    frame = dev.wait_frame(PATIENCE_S, after=moment)
    assert frame.timestamp > moment


def test_now_is_the_clock_of_vivids_stamps(dev):
    dev.start(640, 480, 30, F.YUY2)
    frame = dev.wait_frame(PATIENCE_S)
    frame = dev.wait_frame(PATIENCE_S)
    now = korvex.now()
    # A frame is handed out around the end of its period: its age is within a few intervals.
    assert abs(now - frame.timestamp) < 500_000, (now, frame.timestamp)


def vivid_cameras():
    return [d for d in korvex.list_devices() if d.bus_info.startswith("platform:vivid")][:4]


def test_sixteen_coroutines_over_every_vivid_camera(vivid_camera, capsys):
    devs = [korvex.open(info) for info in vivid_cameras()]
    try:
        for d in devs:
            d.start(640, 480, 30, F.YUY2)

        async def main():
            taken = [[] for _ in devs]
            stop = asyncio.Event()

            async def reader(n):
                while not stop.is_set():
                    frame = await devs[n].wait_frame_async(0.5)
                    if frame is not None:
                        taken[n].append(frame.sequence)

            lags = []

            async def ticker():
                loop = asyncio.get_running_loop()
                while not stop.is_set():
                    due = loop.time() + 0.001
                    await asyncio.sleep(0.001)
                    lags.append(loop.time() - due)

            tasks = [asyncio.ensure_future(reader(i % len(devs))) for i in range(16)]
            tick = asyncio.ensure_future(ticker())
            await asyncio.sleep(2.0)
            stop.set()
            await asyncio.gather(*tasks, tick)
            return taken, lags

        taken, lags = run(main())
    finally:
        for d in devs:
            d.stop()
    for n, seqs in enumerate(taken):
        assert seqs, f"camera {n} gave no frame in 2 s"
        assert len(seqs) == len(set(seqs)), f"camera {n}: a frame went to two coroutines"
    lags.sort()
    with capsys.disabled():
        print(f"\n{len(devs)} vivid cameras x 30 fps, 16 coroutines: loop lag median "
              f"{lags[len(lags) // 2] * 1e3:.3f} ms, worst {lags[-1] * 1e3:.3f} ms "
              f"({len(lags)} ticks), frames {sum(map(len, taken))}")
    assert lags[-1] < 0.5, "the loop stalled while frames flowed"


@pytest.mark.parametrize("how, raises", [
    ("stop", None),
    ("inject_fatal_streaming_error", errno.EIO),
    ("disconnect", errno.ENODEV),
])
def test_a_real_stream_ending_wakes_every_coroutine(dev, vivid_camera, how, raises):
    dev.start(640, 480, 25, F.YUY2)
    assert dev.wait_frame(PATIENCE_S) is not None

    async def main():
        loop = asyncio.get_running_loop()
        watched = readers(loop)
        moment = korvex.now() + 3_600_000_000  # no frame of this stream is late enough
        tasks = [asyncio.ensure_future(dev.wait_frame_async(after=moment)) for _ in range(16)]
        await asyncio.sleep(0.3)
        assert not any(t.done() for t in tasks)
        # The stream's own descriptors close with it; the loop's eventfd must close too.
        (notifier,) = set(readers(loop)) - set(watched)
        if how == "stop":
            await asyncio.to_thread(dev.stop)
        else:
            await asyncio.to_thread(control, vivid_camera.unique_id, **{how: 1})
        results = await asyncio.gather(*tasks, return_exceptions=True)
        await asyncio.sleep(0.01)
        assert readers(loop) == watched
        with pytest.raises(OSError):  # closed (not listed: listing takes the lowest free number)
            os.fstat(notifier)
        return results
    results = run(main())
    if raises is None:
        assert results == [None] * 16
    else:
        text = f"Capture stream failed: {os.strerror(raises)}"
        assert all(isinstance(r, korvex.DeviceError) and str(r) == text for r in results), results


@pytest.mark.unplugs
def test_an_unbind_wakes_every_coroutine(vivid_camera):
    dev = korvex.open(vivid_camera)
    try:
        dev.start(640, 480, 25, F.YUY2)
        assert dev.wait_frame(PATIENCE_S) is not None

        async def main():
            tasks = [asyncio.ensure_future(dev.wait_frame_async(after=korvex.now() + 10**12))
                     for _ in range(16)]
            await asyncio.sleep(0.3)
            await asyncio.to_thread(backends.vivid_write, "unbind")
            return await asyncio.gather(*tasks, return_exceptions=True)
        try:
            assert run(main()) == [None] * 16
        finally:
            backends.vivid_write("bind")
            backends.vivid_bind_and_wait()
    finally:
        dev.stop()


def test_cancelling_while_frames_flow_leaves_nothing_behind(dev):
    dev.start(640, 480, 60, F.YUY2)
    assert dev.wait_frame(PATIENCE_S) is not None

    async def main():
        loop = asyncio.get_running_loop()
        fds, watched = open_fds(), readers(loop)
        rng = random.Random(26)
        got = 0
        for _ in range(100):
            tasks = [asyncio.ensure_future(dev.wait_frame_async(PATIENCE_S)) for _ in range(4)]
            await asyncio.sleep(rng.random() * 0.03)  # before, at and after a frame
            for t in tasks:
                t.cancel()
            for r in await asyncio.gather(*tasks, return_exceptions=True):
                assert isinstance(r, (asyncio.CancelledError, korvex.Frame)), r
                got += isinstance(r, korvex.Frame)
            assert readers(loop) == watched and open_fds() == fds
        it = dev.aframes(PATIENCE_S)
        assert await anext(it) is not None
        await it.aclose()
        assert readers(loop) == watched and open_fds() == fds
        return got
    assert run(main()) > 0
    assert dev.error is None


def test_waiting_coroutines_cost_no_cpu(dev, capsys, monkeypatch):
    # The loop's reader is woken once a notice, whatever the number of waiters: counted, it shows a
    # waiter that spins however fast the emulation runs.
    from korvex import _aio
    woken = []
    ready = _aio._Watch._ready
    monkeypatch.setattr(_aio._Watch, "_ready", lambda self: (woken.append(1), ready(self))[1])
    dev.start(640, 480, 30, F.YUY2)
    assert dev.wait_frame(PATIENCE_S) is not None

    async def waiting_window():
        # Every frame of the window is passed over: the coroutines only wait.
        moment = korvex.now() + 3_600_000_000
        tasks = [asyncio.ensure_future(dev.wait_frame_async(CPU_WINDOW_S + 0.2, after=moment))
                 for _ in range(16)]
        await asyncio.sleep(0.2)
        c0, w0 = cpu_seconds(), len(woken)
        results = await asyncio.gather(*tasks)
        return cpu_seconds() - c0, len(woken) - w0, results

    # What the stream itself costs (the capture thread's copies, under emulation too), with
    # nobody waiting, then the same window with 16 coroutines waiting through it. Each frame
    # passed over costs the loop one wake-up, some milliseconds under emulation on a loaded host:
    # a waiter that spins costs a whole core in every window, a guest that the host slows for a
    # moment costs more in one. So a few windows are tried, and one within the limit is the answer.
    windows = []
    for _ in range(CPU_TRIES):
        c0 = cpu_seconds()
        time.sleep(CPU_WINDOW_S)
        streaming = cpu_seconds() - c0
        waiting, wakes, results = run(waiting_window())
        assert results == [None] * 16
        # vivid gives 25 fps: at most one wake-up a frame, and one for each time-out.
        assert wakes <= 25 * (CPU_WINDOW_S + 0.2) + 16, f"{wakes} wake-ups of the loop's reader"
        windows.append((streaming, waiting, wakes))
        if waiting - streaming < SPIN_CPU_S:
            break
    with capsys.disabled():
        print("\nprocess CPU over %s s while vivid streams 30 fps (alone, with 16 coroutines "
              "waiting, every frame passed over; reader wake-ups): %s" % (
                  CPU_WINDOW_S, ", ".join(f"{a:.4f} s / {b:.4f} s ({n})" for a, b, n in windows)))
    assert any(b - a < SPIN_CPU_S for a, b, _ in windows), windows
