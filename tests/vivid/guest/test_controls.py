"""Camera controls on vivid, held against `v4l2-ctl -L` on the same node: every control of every
type with the same name, id, type, range, default, menu and flags; values set by korvex read back
by v4l2-ctl; the control core's clamping; what korvex refuses before the driver sees it and what
the driver refuses; controls from eight threads while the camera streams.

vivid offers user controls and test controls of every type (button, boolean, 32- and 64-bit
integers, a menu with a gap, a string, a bitmask, an integer menu, arrays, a read-only integer),
and fault-injection buttons (disconnect and the like) that the tests never press.
"""

import threading
import time

import pytest

import korvex
from v4l2ctl import CONTROL_TYPES, assert_same_controls, control_now, controls_of

@pytest.fixture
def camera(vivid_camera):
    """The first vivid camera; every control it could set is put back afterwards, so that the
    picture tests see vivid's own."""
    dev = korvex.open(vivid_camera)
    before = [c for c in dev.controls()
              if c.value is not None and not c.read_only and not c.volatile]
    yield dev
    dev.stop()
    for c in before:
        try:
            dev.set_control(c.name, c.value)
        except (RuntimeError, ValueError):
            pass  # a control its automatic mode holds


def test_controls_are_those_v4l2_ctl_lists_with_everything_it_says(vivid_camera, camera):
    theirs = controls_of(vivid_camera.unique_id)
    kinds = {t["type"] for t in theirs}
    # Every type korvex offers is there to compare, and something it leaves out (arrays).
    assert set(CONTROL_TYPES) <= kinds and kinds - set(CONTROL_TYPES), kinds
    assert_same_controls(theirs, camera.controls())


@pytest.mark.parametrize("name, value, kept, shown", [
    ("brightness", 77, 77, "77"),
    ("brightness", 300, 255, "255"),                  # the control core clamps
    ("integer_32_bits", -123456, -123456, "-123456"),
    ("integer_64_bits", 2**40 + 7, 2**40 + 7, str(2**40 + 7)),
    ("boolean", False, False, "0"),
    ("menu", "Menu Item 4", 4, "4"),
    ("menu", 1, 1, "1"),
    ("integer_menu", 2, 2, "2"),
    ("string", "abcd", "abcd", "abcd"),
])
def test_a_set_reaches_the_driver_and_returns_what_it_kept(vivid_camera, camera, name, value,
                                                           kept, shown):
    assert camera.set_control(name, value) == kept
    assert camera.get_control(name) == kept
    assert control_now(vivid_camera.unique_id, name) == shown


def test_a_bitmask_keeps_the_bits_it_has(vivid_camera, camera):
    [mask] = [c for c in camera.controls() if c.name == "bitmask"]
    low = mask.maximum & -mask.maximum
    assert camera.set_control(mask.name, low) == low
    assert int(control_now(vivid_camera.unique_id, mask.name), 0) & 0xFFFFFFFF == low
    # Bits the control lacks are dropped by the control core, silently.
    assert camera.set_control(mask.name, 0xFFFFFFFF) == mask.maximum


def test_a_button_press_returns_none(camera):
    assert camera.set_control("button", None) is None
    assert camera.set_control("button", True) is None
    assert camera.get_control("button") is None


@pytest.mark.parametrize("name, value, error, says", [
    ("menu", 2, ValueError, "1 'Menu Item 1', 3 'Menu Item 3'"),   # the gap
    ("menu", "No Such Item", ValueError, "got 'No Such Item'"),
    ("integer_32_bits", 2**31, ValueError, "from -2147483648 to 2147483647"),
    ("string", "abcdefgh", ValueError, "strings of 2 to 4 bytes"),
    ("brightness", "bright", TypeError, "takes an int, not str"),
    ("no_such_control", 1, KeyError, "no_such_control"),
    ("read_only_integer_32_bits", 1, RuntimeError, r"EACCES\); the control is read-only"),
])
def test_bad_values_and_refused_sets(camera, name, value, error, says):
    with pytest.raises(error, match=says):
        camera.set_control(name, value)


# The kernel's "next control" bits on an id (V4L2_CTRL_FLAG_NEXT_CTRL, _NEXT_COMPOUND) make vivid
# describe the control after it: brightness's id with them answers for contrast.
NEXT_CTRL, NEXT_COMPOUND = 0x80000000, 0x40000000
BRIGHTNESS = 0x00980900


@pytest.mark.parametrize("bits", [NEXT_CTRL, NEXT_COMPOUND, NEXT_CTRL | NEXT_COMPOUND],
                         ids=["next_ctrl", "next_compound", "both"])
def test_an_id_with_the_next_control_bits_is_a_key_error_and_touches_nothing(camera, bits):
    key = BRIGHTNESS | bits
    camera.set_control("contrast", 77)
    before = control_now(camera.info.unique_id, "contrast"), camera.get_control("brightness")
    with pytest.raises(KeyError, match=f"{key:#010x}"):
        camera.get_control(key)
    with pytest.raises(KeyError, match=f"{key:#010x}"):
        camera.set_control(key, 7)
    after = control_now(camera.info.unique_id, "contrast"), camera.get_control("brightness")
    assert before[0] == "77"
    assert after == before, "a control was set through the flagged id"


def test_gain_is_inactive_and_volatile_while_autogain_is_on(camera):
    assert camera.set_control("gain_automatic", True) is True
    [gain] = [c for c in camera.controls() if c.name == "gain"]
    assert gain.inactive and gain.volatile
    assert camera.set_control("gain_automatic", False) is False
    [gain] = [c for c in camera.controls() if c.name == "gain"]
    assert not gain.inactive
    assert camera.set_control("gain", 42) == 42


THREADS = 8
ROUNDS = 60
AFTER = 10  # frames the stream must still hand out once the threads are done


def test_controls_from_eight_threads_while_streaming(camera):
    camera.start(640, 480, 25, korvex.Format.YUY2)
    seen, stop = [], threading.Event()

    def watch():
        while not stop.is_set():
            f = camera.wait_frame(1.0)
            if f is not None:
                seen.append((f.sequence, f.dropped))

    failures = []
    barrier = threading.Barrier(THREADS)

    def work(k):
        try:
            barrier.wait()
            for i in range(ROUNDS):
                # Both halves of a 64-bit value carry the same number: a torn read shows.
                v = (k * ROUNDS + i) * 0x100000001
                camera.set_control("integer_64_bits", v)
                got = camera.get_control("integer_64_bits")
                if got >> 32 != got & 0xFFFFFFFF:
                    failures.append(f"torn 64-bit value {got:#x}")
                if k == 0 and camera.set_control("contrast", i % 256) != i % 256:
                    failures.append(f"contrast round {i}")
                camera.set_control("brightness", k * 10 + i % 10)
                time.sleep(0.002)
        except Exception as exc:  # noqa: BLE001 - reported below
            failures.append(repr(exc))

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        while len(seen) < 3:
            time.sleep(0.01)
        threads = [threading.Thread(target=work, args=(k,)) for k in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)  # generous: only turns a hang into a failure
        assert not any(t.is_alive() for t in threads)
        # The stream outlives the storm: however soon the threads were done (under a second on
        # a fast host, when vivid at 25 fps has made only a few frames), more frames come.
        after = len(seen)
        deadline = time.monotonic() + 60  # generous: only turns a stopped stream into a failure
        while len(seen) < after + AFTER and time.monotonic() < deadline:
            time.sleep(0.01)
    finally:
        stop.set()
        watcher.join(timeout=10)
        camera.stop()
    assert failures == []
    assert len(seen) >= after + AFTER, f"{len(seen) - after} frames in 60 s after the threads"
    # Each frame's count of those it missed matches the driver's counter. How many are missed is
    # no measure of korvex: a loaded host stalls the guest, and vivid then skips the numbers of
    # the frames it was too late to make (seen: one frame over a 64 ms gap), or starves the
    # watcher past a frame.
    for (s0, _), (s1, d1) in zip(seen, seen[1:]):
        assert d1 == s1 - s0 - 1, (s0, s1, d1)
    span = seen[-1][0] - seen[0][0] + 1
    print(f"\n{len(seen)} of {span} frames handed out while eight threads set controls and after")
