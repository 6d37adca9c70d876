"""Camera controls, held against `v4l2-ctl -L` on the same node: every control with the same
name, id, type, range, default, menu and flags; values set by korvex read back by v4l2-ctl and,
where the camera records them (the gadget camera: uvcvideo answers reads from its own cache, so
only the responder's record of what it was set to proves that a set reached the camera), checked
on the camera's side; clamping, rounding to the step, a menu by name; what korvex refuses before
the driver sees it and what the driver refuses; exposure refused while auto exposure is on.

vivid offers user controls and test controls of every type (button, boolean, 32- and 64-bit
integers, a menu with a gap, a string, a bitmask, an integer menu, arrays, a read-only integer),
and fault-injection buttons (disconnect and the like) that the tests never press; the tests of
those types, and controls from eight threads while the camera streams, run on it alone.
"""

import threading
import time

import pytest

import drivers
import korvex
from v4l2ctl import CONTROL_TYPES, assert_same_controls, control_now, controls_of

# Known at collection, so that the case tables can be the driver's own.
DRIVER = drivers.this_run()
# The camera rewrites its record right after it answers the set; this only bounds a hang.
RECORD_PATIENCE_S = 10.0


def record(driver) -> dict:
    try:
        lines = driver.control_record.read_text().split()
    except FileNotFoundError:
        return {}
    return dict(ln.split("=", 1) for ln in lines if "=" in ln)


def sets_so_far(driver) -> int:
    return int(record(driver).get("sets", 0)) if driver.control_record else 0


def camera_side(driver, name: str, sets_before: int) -> str:
    """The value the camera holds for `name` once it has applied a set after `sets_before`."""
    deadline = time.monotonic() + RECORD_PATIENCE_S
    while True:
        now = record(driver)
        if int(now.get("sets", 0)) > sets_before and now.get("last") == name:
            return now[name]
        assert time.monotonic() < deadline, f"the camera saw no set of {name}: {now}"
        time.sleep(0.01)


@pytest.fixture
def dev(driver, camera):
    """The first camera, opened; every control it could set is put back afterwards, so that the
    picture tests see the driver's own."""
    d = korvex.open(camera)
    names = {c.name for c in d.controls()}
    assert names >= driver.required_controls, f"the camera's controls: {sorted(names)}"
    before = [c for c in d.controls()
              if c.value is not None and not c.read_only and not c.volatile]
    yield d
    d.stop()
    for c in before:
        try:
            d.set_control(c.name, c.value)
        except (RuntimeError, ValueError):
            pass  # a control its automatic mode holds


@pytest.fixture
def typed_controls(driver):
    if not driver.test_controls:
        pytest.skip(f"the {driver.name} camera here has no test controls of every type")


def test_controls_are_those_v4l2_ctl_lists_with_everything_it_says(driver, camera, dev):
    theirs = controls_of(camera.unique_id)
    kinds = {t["type"] for t in theirs}
    if driver.test_controls:
        # Every type korvex offers is there to compare, and something it leaves out (arrays).
        assert set(CONTROL_TYPES) <= kinds and kinds - set(CONTROL_TYPES), kinds
    assert_same_controls(theirs, dev.controls())


@pytest.mark.parametrize("name, value, kept, shown, before", DRIVER.control_sets if DRIVER else [])
def test_a_set_reaches_the_driver_and_returns_what_it_kept(driver, camera, dev, name, value,
                                                           kept, shown, before):
    for other, v in before.items():
        dev.set_control(other, v)
    sets = sets_so_far(driver)
    assert dev.set_control(name, value) == kept
    if driver.control_record is not None:
        assert camera_side(driver, name, sets) == shown
    assert dev.get_control(name) == kept
    assert control_now(camera.unique_id, name) == shown


def test_a_bitmask_keeps_the_bits_it_has(typed_controls, camera, dev):
    [mask] = [c for c in dev.controls() if c.name == "bitmask"]
    low = mask.maximum & -mask.maximum
    assert dev.set_control(mask.name, low) == low
    assert int(control_now(camera.unique_id, mask.name), 0) & 0xFFFFFFFF == low
    # Bits the control lacks are dropped by the control core, silently.
    assert dev.set_control(mask.name, 0xFFFFFFFF) == mask.maximum


def test_a_button_press_returns_none(typed_controls, dev):
    assert dev.set_control("button", None) is None
    assert dev.set_control("button", True) is None
    assert dev.get_control("button") is None


@pytest.mark.parametrize("name, value, error, says",
                         DRIVER.control_refusals if DRIVER else [])
def test_bad_values_and_refused_sets(driver, dev, name, value, error, says):
    sets = sets_so_far(driver)
    with pytest.raises(error, match=says):
        dev.set_control(name, value)
    assert sets_so_far(driver) == sets, "nothing was sent"


def test_exposure_is_refused_while_auto_exposure_is_on_and_taken_in_manual(driver, dev):
    if not driver.auto_exposure:
        pytest.skip(f"the {driver.name} camera here has no auto exposure")
    menu = {c.name: c for c in dev.controls()}["auto_exposure"].menu
    manual = next(i for i, n in menu.items() if n == "Manual Mode")
    auto = next(i for i, n in menu.items() if n != "Manual Mode")
    dev.set_control("auto_exposure", auto)
    sets = sets_so_far(driver)
    with pytest.raises(RuntimeError, match=r"exposure_time_absolute.*EACCES.*inactive"):
        dev.set_control("exposure_time_absolute", 500)
    assert sets_so_far(driver) == sets, "nothing was sent"
    assert dev.set_control("auto_exposure", "Manual Mode") == manual
    sets = sets_so_far(driver)
    assert dev.set_control("exposure_time_absolute", 500) == 500
    if driver.control_record is not None:
        assert camera_side(driver, "exposure_time_absolute", sets) == "500"


# The kernel's "next control" bits on an id (V4L2_CTRL_FLAG_NEXT_CTRL, _NEXT_COMPOUND) make a
# driver describe the control after it: brightness's id with them answers for contrast.
NEXT_CTRL, NEXT_COMPOUND = 0x80000000, 0x40000000
BRIGHTNESS = 0x00980900


@pytest.mark.parametrize("bits", [NEXT_CTRL, NEXT_COMPOUND, NEXT_CTRL | NEXT_COMPOUND],
                         ids=["next_ctrl", "next_compound", "both"])
def test_an_id_with_the_next_control_bits_is_a_key_error_and_touches_nothing(dev, bits):
    key = BRIGHTNESS | bits
    dev.set_control("contrast", 77)
    before = control_now(dev.info.unique_id, "contrast"), dev.get_control("brightness")
    with pytest.raises(KeyError, match=f"{key:#010x}"):
        dev.get_control(key)
    with pytest.raises(KeyError, match=f"{key:#010x}"):
        dev.set_control(key, 7)
    after = control_now(dev.info.unique_id, "contrast"), dev.get_control("brightness")
    assert before[0] == "77"
    assert after == before, "a control was set through the flagged id"


def test_gain_is_inactive_and_volatile_while_autogain_is_on(typed_controls, dev):
    assert dev.set_control("gain_automatic", True) is True
    [gain] = [c for c in dev.controls() if c.name == "gain"]
    assert gain.inactive and gain.volatile
    assert dev.set_control("gain_automatic", False) is False
    [gain] = [c for c in dev.controls() if c.name == "gain"]
    assert not gain.inactive
    assert dev.set_control("gain", 42) == 42


THREADS = 8
ROUNDS = 60
AFTER = 10  # frames the stream must still hand out once the threads are done


def test_controls_from_eight_threads_while_streaming(typed_controls, dev):
    dev.start(640, 480, 25, korvex.Format.YUY2)
    seen, stop = [], threading.Event()

    def watch():
        while not stop.is_set():
            f = dev.wait_frame(1.0)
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
                dev.set_control("integer_64_bits", v)
                got = dev.get_control("integer_64_bits")
                if got >> 32 != got & 0xFFFFFFFF:
                    failures.append(f"torn 64-bit value {got:#x}")
                if k == 0 and dev.set_control("contrast", i % 256) != i % 256:
                    failures.append(f"contrast round {i}")
                dev.set_control("brightness", k * 10 + i % 10)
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
        dev.stop()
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
