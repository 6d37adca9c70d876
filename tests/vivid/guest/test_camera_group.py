"""Camera groups over vivid instances (one capture node each, free-running, each with a kernel
thread of its own), with dropped buffers injected in one: every set within the tolerance, every
frame a camera delivered between two of its sets counted, and every waiter woken when vivid kills
one camera's stream.

The tier's own boot has two single-planar capture instances; tests/vivid/test_vivid.py boots a
second VM with four (VIVID_GROUPS) and runs this file there too, for groups of 3 and 4.
"""

import errno
import threading
import time

import pytest

import backends
import korvex
import v4l2
from v4l2ctl import v4l2_ctl

F = korvex.Format
# Only turns a group that never delivers, or a wait that never ends, into a failure.
PATIENCE_S = 20.0
SETS = 40
FPS = 30
DROPPED_PERCENT = 30


def capture_instances():
    """The capture node of each vivid instance streamable as a single-planar camera, in the
    instances' order."""
    found = []
    for info in korvex.list_devices():
        if info.driver != "vivid":
            continue
        with v4l2.Node(info.unique_id) as node:
            caps = node.querycap().device_caps
        if caps & v4l2.CAP_VIDEO_CAPTURE:
            found.append(info)
    return sorted(found, key=lambda i: i.bus_info)


def control(path, **values):
    v4l2_ctl("-d", path, "-c", ",".join(f"{k}={v}" for k, v in values.items()))


@pytest.fixture
def instances(vivid_camera):
    found = capture_instances()
    yield found
    for info in found:
        control(info.unique_id, percentage_of_dropped_buffers=0)


def started(infos):
    devs = []
    for info in infos:
        dev = korvex.open(info)
        dev.start(320, 180, FPS, F.YUY2)
        devs.append(dev)
    return devs


@pytest.mark.parametrize("n", [2, 3, 4])
def test_a_group_over_instances_with_drops_in_one(instances, n, capsys):
    if len(instances) < n:
        pytest.skip(f"{len(instances)} single-planar vivid capture instances here; "
                    "the four-instance boot of tests/vivid/test_vivid.py runs this one")
    infos = instances[:n]
    control(infos[0].unique_id, percentage_of_dropped_buffers=DROPPED_PERCENT)
    devs = started(infos)
    try:
        # Free-running instances: within one frame interval, each frame's nearest partners.
        group = korvex.CameraGroup(devs, tolerance=1 / FPS)
        sets = []
        deadline = time.monotonic() + PATIENCE_S
        for s in group.frames(timeout=PATIENCE_S):
            sets.append(s)
            if len(sets) == SETS or time.monotonic() > deadline:
                break
    finally:
        for dev in devs:
            dev.stop()
    assert len(sets) >= 2, f"only {len(sets)} sets within {PATIENCE_S} s"
    limit_us = round(1e6 / FPS)
    for s in sets:
        stamps = [f.timestamp for f in s]
        assert max(stamps) - min(stamps) <= limit_us, s
        assert abs(s.skew * 1e6 - (max(stamps) - min(stamps))) < 1, s
    for before, after in zip(sets, sets[1:]):
        for i in range(n):
            assert after.passed_over[i] == backends.lost_between(before[i], after[i]), (i, before,
                                                                                        after)
    lost = [sum(s.passed_over[i] for s in sets[1:]) for i in range(n)]
    assert lost[0] > 0, "vivid dropped nothing, or the group did not count it"
    with capsys.disabled():
        print(f"\n{n} vivid instances at {FPS} fps, {DROPPED_PERCENT}% dropped in the first: "
              f"{len(sets)} sets, skew max {max(s.skew for s in sets) * 1e3:.1f} ms, "
              f"passed over {lost}")


def test_every_waiter_wakes_when_vivid_kills_a_camera_of_the_group(instances):
    if len(instances) < 2:
        pytest.skip("needs two vivid capture instances")
    devs = started(instances[:2])
    try:
        group = korvex.CameraGroup(devs, tolerance=1 / FPS)
        assert group.wait(PATIENCE_S) is not None
        outcomes = []

        def wait_out():
            try:
                while group.wait() is not None:
                    pass
                outcomes.append(None)
            except RuntimeError as exc:
                outcomes.append(exc)

        waiters = [threading.Thread(target=wait_out, daemon=True) for _ in range(3)]
        for w in waiters:
            w.start()
        time.sleep(0.2)
        control(instances[1].unique_id, disconnect=1)
        for w in waiters:
            w.join(PATIENCE_S)
        assert not any(w.is_alive() for w in waiters), "a waiter never woke"
        assert len(outcomes) == 3, outcomes
        assert all(isinstance(e, korvex.DeviceError) for e in outcomes), outcomes
        assert all(e.errno == errno.ENODEV for e in outcomes), outcomes
    finally:
        for dev in devs:
            dev.stop()
