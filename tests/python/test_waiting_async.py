"""Frames after a moment (korvex.now(), the `after` of every wait) and waiting on an asyncio loop
(Device.wait_frame_async, Device.aframes): what each returns, what wakes it, what a cancelled
waiter leaves behind, and what waiting costs.

Time bounds here only turn a hang into a failure (PATIENCE); lag and CPU figures are printed, and
asserted only with bounds far above what they measure.
"""

import asyncio
import os
import pathlib
import re
import random
import resource
import threading
import time

import pytest

import korvex
from conftest import PATIENCE, QUIET, wait_until
from test_waiting import settle

pytestmark = pytest.mark.usefixtures("no_leaks")

F = korvex.Format


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def stamp(us):
    """A frame's timestamp for the fake, as (seconds, microseconds)."""
    return divmod(us, 1_000_000)


def fill_at(fake, us, node="video0"):
    assert wait_until(lambda: fake.fill(node, timestamp=stamp(us))), "no buffer queued to fill"


def open_fds():
    return sorted(os.listdir("/proc/self/fd"))


def readers(loop):
    return sorted(key.fd for key in loop._selector.get_map().values())


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, PATIENCE * 4))


# ---- korvex.now() and after ----------------------------------------------------------------------


def test_now_reads_the_clock_of_frame_timestamps(fake):
    dev = fake.stream()
    before = time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000
    now = korvex.now()
    assert wait_until(lambda: fake.fill("video0"))  # stamped by the fake at CLOCK_MONOTONIC now
    frame = wait_until(dev.get_frame)
    after = time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000
    assert type(now) is int
    assert before <= now <= frame.timestamp <= after


@pytest.mark.parametrize("offset, given", [(-1, False), (0, False), (1, True)])
def test_after_passes_over_frames_stamped_at_or_before_it_uncounted(fake, offset, given):
    dev = fake.stream()
    moment = korvex.now()
    fill_at(fake, moment + offset)
    if given:
        frame = dev.wait_frame(PATIENCE, after=moment)
        assert frame is not None and frame.timestamp == moment + offset
        return
    # Made before the wait begins: a frame still on its way when a short wait ended would wait in
    # the device and be taken below, however right the library was.
    settle(fake)
    assert dev.wait_frame(QUIET, after=moment) is None
    assert dev.get_frame() is None, "the frame passed over is still waiting"
    fill_at(fake, moment + 1000)
    frame = dev.wait_frame(PATIENCE, after=moment)
    assert frame.timestamp == moment + 1000
    assert frame.dropped == 0, "a frame passed over counted as dropped"


def test_what_a_frame_passed_over_had_missed_still_counts(fake):
    dev = fake.stream()
    moment = korvex.now()
    fake.set_sequence("video0", 10)
    # Each frame made before its wait begins: one made after a wait ended would be replaced by
    # the next and counted as lost, not passed over.
    fill_at(fake, moment)
    settle(fake)
    assert dev.wait_frame(QUIET, after=moment) is None  # passed over, having missed nothing
    fake.set_sequence("video0", 15)  # 11 to 14 never delivered
    fill_at(fake, moment - 5)
    settle(fake)
    assert dev.wait_frame(QUIET, after=moment) is None  # passed over, having missed 4
    fill_at(fake, moment + 5)
    frame = dev.wait_frame(PATIENCE, after=moment)
    assert (frame.sequence, frame.timestamp, frame.dropped) == (16, moment + 5, 4)


def test_frames_with_after_gives_only_later_frames(fake):
    dev = fake.stream()
    moment = korvex.now()
    got = []

    def consume():
        for f in dev.frames(timeout=PATIENCE, after=moment):
            got.append(f.timestamp)

    consumer = threading.Thread(target=consume)
    consumer.start()
    for us in (moment - 10, moment + 10, moment, moment + 20):
        fill_at(fake, us)
        settle(fake)
        if us > moment:
            # Taken before the next frame comes: else the next would replace it in the device.
            assert wait_until(lambda: us in got), f"{us - moment} us after the moment not given"
        else:
            time.sleep(0.05)  # the iterator's turn to pass it over (else the next replaces it)
    dev.stop()  # ends the iteration
    consumer.join(PATIENCE)
    assert not consumer.is_alive()
    assert got == [moment + 10, moment + 20]


@pytest.mark.parametrize("bad", ["1", 1.5, True, b"1"])
def test_after_that_is_no_int_raises_type_error(fake, bad):
    dev = fake.stream()
    for call in (lambda: dev.wait_frame(0, after=bad), lambda: dev.frames(after=bad),
                 lambda: dev.wait_frame_async(after=bad), lambda: dev.aframes(after=bad)):
        with pytest.raises(TypeError, match="after must be an int"):
            call()


@pytest.mark.parametrize("after", [-1, -(2**70), 0])
def test_after_before_the_clock_began_takes_any_frame(fake, after):
    dev = fake.stream()
    fill_at(fake, 5)
    assert dev.wait_frame(PATIENCE, after=after).timestamp == 5


def test_after_beyond_the_clock_takes_none(fake):
    dev = fake.stream()
    assert wait_until(lambda: fake.fill("video0"))
    assert dev.wait_frame(0.2, after=2**70) is None


def test_after_racing_frames_never_gives_one_at_or_before_it(fake):
    # The fake's driver thread stamps and queues frames while the call is made; the moment lies
    # up to a frame interval in the past, so the waiting frame is sometimes older, sometimes
    # newer, and sometimes arriving right then.
    dev = fake.stream(rate=2000)
    rng = random.Random(25)
    deadline = time.monotonic() + 120
    tries = 0
    while tries < 10_000 and time.monotonic() < deadline:
        moment = korvex.now() - rng.randrange(0, 700)
        frame = dev.wait_frame(PATIENCE, after=moment)
        assert frame is not None, "no frame within PATIENCE at 2000 fps"
        assert frame.timestamp > moment, (tries, frame.timestamp, moment)
        tries += 1
    assert tries == 10_000, f"only {tries} tries in the time bound"


# ---- asyncio: what a wait returns ---------------------------------------------------------------


def test_async_wait_takes_the_frame_once(fake):
    dev = fake.stream()

    async def main():
        task = asyncio.ensure_future(dev.wait_frame_async(PATIENCE))
        await asyncio.sleep(0.05)
        assert not task.done()
        assert fake.fill("video0")
        frame = await task
        assert fake.pattern_of(frame)[1] is None
        assert dev.get_frame() is None, "a frame handed out twice"
        # A frame already waiting is returned without waiting.
        assert wait_until(lambda: fake.fill("video0"))
        await asyncio.sleep(0.05)
        assert await dev.wait_frame_async(0) is not None
    run(main())


def test_async_wait_times_out_and_returns_at_once_when_stopped(fake):
    dev = fake.stream()

    async def main():
        started = time.monotonic()
        assert await dev.wait_frame_async(0.1) is None
        assert time.monotonic() - started >= 0.09
        dev.stop()
        started = time.monotonic()
        assert await dev.wait_frame_async() is None
        assert time.monotonic() - started < PATIENCE  # not the endless wait it was asked for
        assert [f async for f in dev.aframes()] == []
    run(main())


@pytest.mark.parametrize("bad, error", [(-1, ValueError), (float("nan"), ValueError),
                                        ("1", TypeError)])
def test_async_bad_timeout_raises_at_the_call(fake, bad, error):
    dev = fake.stream()
    with pytest.raises(error):
        dev.wait_frame_async(bad)
    with pytest.raises(error):
        dev.aframes(bad)


def test_async_after_passes_over_older_frames(fake):
    dev = fake.stream()
    moment = korvex.now()

    async def main():
        task = asyncio.ensure_future(dev.wait_frame_async(PATIENCE, after=moment))
        await asyncio.sleep(0.02)
        fill_at(fake, moment)
        await asyncio.sleep(0.05)
        assert not task.done()
        fill_at(fake, moment + 7)
        frame = await task
        assert frame.timestamp == moment + 7 and frame.dropped == 0

        stamps = []

        async def consume():
            async for f in dev.aframes(PATIENCE, after=moment + 8):
                stamps.append(f.timestamp)

        consumer = asyncio.ensure_future(consume())
        for us in (moment + 8, moment + 9, moment + 3):
            fill_at(fake, us)
            settle(fake)
            # The consumer's turn to pass it over or take it; the one it must take, it has taken
            # before the next comes (else the next would replace it in the device).
            await asyncio.sleep(0.05)
            deadline = time.monotonic() + PATIENCE
            while us == moment + 9 and us not in stamps and time.monotonic() < deadline:
                await asyncio.sleep(0.01)
        dev.stop()  # ends the iteration
        await consumer
        return stamps
    assert run(main()) == [moment + 9]


@pytest.mark.parametrize("how", ["stop", "unplug", "stream_error", "restart"])
def test_an_ending_stream_wakes_every_coroutine(fake, how):
    dev = fake.stream()

    async def main():
        tasks = [asyncio.ensure_future(dev.wait_frame_async()) for _ in range(16)]
        iters = [asyncio.ensure_future(anext(dev.aframes(), "ended")) for _ in range(4)]
        await asyncio.sleep(0.05)
        assert not any(t.done() for t in tasks + iters)
        if how == "stop":
            dev.stop()
        elif how == "restart":
            await asyncio.to_thread(lambda: (dev.stop(), dev.start(640, 480, 30, F.YUY2)))
        elif how == "unplug":
            fake.unplug("video0")
        else:
            fake.stream_error("video0")
        return await asyncio.gather(*tasks, *iters, return_exceptions=True)
    results = run(main())
    if how == "stream_error":
        assert all(isinstance(r, korvex.DeviceError) for r in results), results
    else:
        assert results == [None] * 16 + ["ended"] * 4


def test_a_dying_stream_hands_out_the_waiting_frame_first(fake):
    dev = fake.stream()

    async def main():
        assert wait_until(lambda: fake.fill("video0"))
        await asyncio.sleep(0.05)
        fake.stream_error("video0")
        await asyncio.sleep(0.1)
        first = await dev.wait_frame_async(PATIENCE)
        with pytest.raises(korvex.DeviceError):
            await dev.wait_frame_async(PATIENCE)
        return first
    assert run(main()) is not None


# ---- asyncio: many devices and coroutines -------------------------------------------------------


def test_four_devices_sixteen_coroutines_each_frame_once_and_the_loop_stays_responsive(fake):
    devs = [fake.stream(f"video{n}", rate=60) for n in range(4)]

    async def main():
        taken = {n: [] for n in range(4)}
        stop = asyncio.Event()

        async def reader(n):
            while not stop.is_set():
                frame = await devs[n].wait_frame_async(0.2)
                if frame is not None:
                    taken[n].append(frame.sequence)

        lags = []

        async def ticker():
            loop = asyncio.get_running_loop()
            while not stop.is_set():
                due = loop.time() + 0.001
                await asyncio.sleep(0.001)
                lags.append(loop.time() - due)

        tasks = [asyncio.ensure_future(reader(i % 4)) for i in range(16)]
        tick = asyncio.ensure_future(ticker())
        await asyncio.sleep(1.5)
        # And on until every device has given a frame: how many come in 1.5 s is the host's
        # doing.
        deadline = asyncio.get_running_loop().time() + PATIENCE
        while not all(taken.values()) and asyncio.get_running_loop().time() < deadline:
            await asyncio.sleep(0.05)
        stop.set()
        await asyncio.gather(*tasks, tick)
        return taken, lags

    cpu = cpu_seconds()
    taken, lags = run(main())
    cpu = cpu_seconds() - cpu
    for n, seqs in taken.items():
        assert seqs, f"video{n} gave no frame in {PATIENCE} s"
        assert len(seqs) == len(set(seqs)), f"video{n}: a frame went to two coroutines"
    lags.sort()
    print(f"\n[ figures ] 4 devices x 60 fps, 16 coroutines: loop lag median "
          f"{lags[len(lags) // 2] * 1e3:.3f} ms, worst {lags[-1] * 1e3:.3f} ms "
          f"({len(lags)} ticks); frames {sum(map(len, taken.values()))}; CPU {cpu:.3f} s")
    assert lags[-1] < 0.25, "the loop stalled while frames flowed"


def test_two_loops_on_two_threads_share_one_device(fake):
    dev = fake.stream(rate=200)
    results = [[], []]

    def loop_thread(k):
        async def main():
            for _ in range(20):
                frame = await dev.wait_frame_async(PATIENCE)
                results[k].append(frame.sequence)
        run(main())

    threads = [threading.Thread(target=loop_thread, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(PATIENCE * 4)
    assert len(results[0]) == len(results[1]) == 20
    assert not set(results[0]) & set(results[1]), "a frame went to both loops"


def test_waiting_costs_no_cpu(fake):
    devs = [fake.stream(f"video{n}") for n in range(4)]

    async def main():
        tasks = [asyncio.ensure_future(devs[i % 4].wait_frame_async(0.8)) for i in range(16)]
        await asyncio.sleep(0.1)
        cpu = cpu_seconds()
        results = await asyncio.gather(*tasks)
        return cpu_seconds() - cpu, results

    cpu, results = run(main())
    assert results == [None] * 16
    print(f"\n[ figures ] 16 coroutines waiting 0.7 s: CPU {cpu * 1e3:.1f} ms")
    assert cpu < 0.2


# ---- asyncio: cancellation leaves nothing behind ------------------------------------------------


async def cancel_before_it_runs(dev, fake):
    task = asyncio.ensure_future(dev.wait_frame_async())
    task.cancel()
    return task


async def cancel_while_waiting(dev, fake):
    task = asyncio.ensure_future(dev.wait_frame_async())
    await asyncio.sleep(0.02)
    assert readers(asyncio.get_running_loop()), "no reader while waiting"
    task.cancel()
    return task


async def cancel_with_a_timeout_pending(dev, fake):
    task = asyncio.ensure_future(dev.wait_frame_async(30, after=korvex.now()))
    await asyncio.sleep(0.02)
    task.cancel()
    return task


async def cancel_as_the_frame_comes(dev, fake):
    tasks = [asyncio.ensure_future(dev.wait_frame_async()) for _ in range(3)]
    await asyncio.sleep(0.02)
    assert fake.fill("video0")
    # Cancelled as the reader hands the frame out: one of them may have it already.
    for _ in range(200):
        await asyncio.sleep(0)
        if any(t.done() for t in tasks):
            break
    for t in tasks:
        t.cancel()
    return tasks


async def cancel_one_of_many(dev, fake):
    tasks = [asyncio.ensure_future(dev.wait_frame_async()) for _ in range(8)]
    await asyncio.sleep(0.02)
    tasks[3].cancel()
    await asyncio.sleep(0.01)
    assert readers(asyncio.get_running_loop()), "the others stopped being watched"
    for t in tasks:
        t.cancel()
    return tasks[3]


async def cancel_an_async_iteration(dev, fake):
    async def consume():
        async for _ in dev.aframes():
            pass
    task = asyncio.ensure_future(consume())
    await asyncio.sleep(0.02)
    assert fake.fill("video0")
    await asyncio.sleep(0.02)
    task.cancel()
    return task


async def close_an_async_iterator(dev, fake):
    it = dev.aframes()
    assert wait_until(lambda: fake.fill("video0"))
    await asyncio.sleep(0.02)
    assert await anext(it) is not None
    await it.aclose()
    return None


async def time_out(dev, fake):
    assert await dev.wait_frame_async(0.02) is None
    return None


@pytest.mark.parametrize("state", [cancel_before_it_runs, cancel_while_waiting,
                                   cancel_with_a_timeout_pending, cancel_as_the_frame_comes,
                                   cancel_one_of_many, cancel_an_async_iteration,
                                   close_an_async_iterator, time_out],
                         ids=lambda f: f.__name__)
def test_cancelling_leaves_no_reader_and_no_descriptor(fake, state):
    dev = fake.stream()

    async def main():
        loop = asyncio.get_running_loop()
        fds, watched = open_fds(), readers(loop)
        tasks = await state(dev, fake)
        if tasks is not None:
            tasks = tasks if isinstance(tasks, list) else [tasks]
            results = await asyncio.gather(*tasks, return_exceptions=True)
            assert all(isinstance(r, (asyncio.CancelledError, korvex.Frame)) for r in results)
            assert sum(isinstance(r, korvex.Frame) for r in results) <= 1
            if len(tasks) == 1:
                assert isinstance(results[0], asyncio.CancelledError)
        await asyncio.sleep(0.01)
        assert readers(loop) == watched, "a reader was left registered"
        assert open_fds() == fds, "a descriptor was left open"
        # The device still serves the next waiter.
        assert wait_until(lambda: fake.fill("video0"))
        assert await dev.wait_frame_async(PATIENCE) is not None
        assert readers(loop) == watched and open_fds() == fds
    run(main())


def test_the_readme_example_runs(fake, capsys):
    fake.camera("video0", rate=100)
    text = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text()
    found = [b for b in re.findall(r"^```python\n(.*?)^```", text, re.S | re.M)
             if "wait_frame_async" in b]
    assert len(found) == 1
    exec(compile(found[0], "README.md", "exec"), {})
    assert capsys.readouterr().out == "[5, 5, 5, 5]\n"
