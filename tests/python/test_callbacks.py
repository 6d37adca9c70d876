"""open() and its callables: which callback each event calls, on which thread, how often; what a
callable that fails does (reported through sys.unraisablehook, capture goes on); and that every
callable is released again, by a failed open as by the end of its device.

Two kinds of event: the fake's unplug and replug, which raise inotify events in its "/dev" folder
and kill the stream as the kernel does; and entries made by hand in the fake's sysfs folder,
which the device watches too, so that the stream stays alive to show that capture goes on.
"""

import gc
import os
import sys
import threading
import weakref

import pytest

import korvex
from conftest import QUIET, wait_until

F = korvex.Format

pytestmark = pytest.mark.usefixtures("no_leaks")


class Recorder:
    """A callable that notes the thread of every call."""

    def __init__(self, result=None):
        self.threads = []
        self.result = result

    def __call__(self):
        self.threads.append(threading.get_ident())
        return self.result

    @property
    def count(self):
        return len(self.threads)


def settle(check):
    """check() holds once the events are handled and still holds after a quiet period."""
    assert wait_until(check), "the callbacks were not called as expected"
    threading.Event().wait(QUIET)
    assert check(), "a callback was called again"


class SysfsEntry:
    """The device's node name in the fake's sysfs folder, made and removed by hand."""

    def __init__(self, fake, name="video0"):
        self.path = os.path.join(fake.sysfs_dir, name)

    def create(self):
        open(self.path, "w").close()

    def delete(self):
        os.unlink(self.path)


OPENERS = {
    "open(0)": lambda info, f, g: korvex.open(0),
    "open(0, None, None)": lambda info, f, g: korvex.open(0, None, None),
    "open(0, f, g)": lambda info, f, g: korvex.open(0, f, g),
    "open(0, g, f)": lambda info, f, g: korvex.open(0, g, f),
    "open(0, on_disconnected=g)": lambda info, f, g: korvex.open(0, on_disconnected=g),
    "open(0, on_connected=f)": lambda info, f, g: korvex.open(0, on_connected=f),
    "open(index=0, on_disconnected=g, on_connected=f)":
        lambda info, f, g: korvex.open(index=0, on_disconnected=g, on_connected=f),
    "open(info)": lambda info, f, g: korvex.open(info),
    "open(info, f, g)": lambda info, f, g: korvex.open(info, f, g),
    "open(info=info, on_connected=f, on_disconnected=None)":
        lambda info, f, g: korvex.open(info=info, on_connected=f, on_disconnected=None),
}

# (who is called on unplug, who on replug)
EXPECTED = {
    "open(0)": ("", ""),
    "open(0, None, None)": ("", ""),
    "open(0, f, g)": ("g", "f"),
    "open(0, g, f)": ("f", "g"),
    "open(0, on_disconnected=g)": ("g", ""),
    "open(0, on_connected=f)": ("", "f"),
    "open(index=0, on_disconnected=g, on_connected=f)": ("g", "f"),
    "open(info)": ("", ""),
    "open(info, f, g)": ("g", "f"),
    "open(info=info, on_connected=f, on_disconnected=None)": ("", "f"),
}


@pytest.mark.parametrize("form", list(OPENERS))
def test_unplug_and_replug_call_the_callbacks_open_installed(fake, unraisables, form):
    info = fake.camera()
    rec = {"f": Recorder(), "g": Recorder()}
    dev = OPENERS[form](info, rec["f"], rec["g"])
    on_unplug, on_replug = EXPECTED[form]
    dev.start(64, 48, 30, F.YUY2)

    fake.unplug("video0")
    settle(lambda: {k: r.count for k, r in rec.items()} ==
           {k: int(k == on_unplug) for k in rec})
    # The watcher only reports: the device still counts as running, though nothing arrives.
    assert dev.is_running is True
    assert dev.get_frame() is None

    fake.replug("video0")
    settle(lambda: {k: r.count for k, r in rec.items()} ==
           {k: int(k == on_unplug) + int(k == on_replug) for k in rec})

    threads = {t for r in rec.values() for t in r.threads}
    assert threading.get_ident() not in threads
    assert len(threads) <= 1  # one device, one capture thread
    assert unraisables.seen == []
    dev.stop()
    assert dev.is_running is False


def test_no_callback_while_the_device_is_not_running(fake):
    fake.camera()
    f, g = Recorder(), Recorder()
    dev = korvex.open(0, f, g)
    fake.unplug("video0")
    fake.replug("video0")
    dev.start(64, 48, 30, F.YUY2)
    dev.stop()
    fake.unplug("video0")
    fake.replug("video0")
    threading.Event().wait(QUIET)
    assert (f.count, g.count) == (0, 0)


def test_callbacks_survive_stop_and_start(fake):
    fake.camera()
    f, g = Recorder(), Recorder()
    dev = korvex.open(0, f, g)
    for _ in range(2):
        dev.start(64, 48, 30, F.YUY2)
        dev.stop()
    dev.start(64, 48, 30, F.YUY2)
    fake.unplug("video0")
    settle(lambda: (f.count, g.count) == (0, 1))
    dev.stop()


def test_a_callback_that_raises_is_reported_and_capture_goes_on(fake, unraisables):
    def boom():
        raise ValueError("boom")

    later = Recorder()
    dev = fake.stream(width=64, height=48, on_connected=boom, on_disconnected=later)
    entry = SysfsEntry(fake)

    entry.create()
    assert wait_until(lambda: unraisables.seen), "the exception was not reported"
    assert unraisables.seen == [(ValueError, "boom")]
    # The capture thread survived: frames keep coming and a later event still calls.
    frames = [fake.pattern_of(fake.next_frame(dev)) for _ in range(3)]
    assert frames == [(0, None), (1, None), (2, None)]
    entry.delete()
    settle(lambda: later.count == 1)
    entry.create()
    settle(lambda: len(unraisables.seen) == 2)
    assert unraisables.types() == [ValueError, ValueError]
    assert dev.is_running is True


@pytest.mark.parametrize("callable_, error", [
    (5, TypeError),                   # not callable at all: accepted by open, fails at the event
    (lambda needed: None, TypeError),  # wants an argument that is never passed
    (dict.pop, TypeError),
])
def test_what_cannot_be_called_without_arguments_fails_at_the_event(fake, unraisables, callable_,
                                                                    error):
    info = fake.camera()
    dev = korvex.open(info, on_connected=callable_)  # succeeds: nothing is checked here
    dev.start(64, 48, 30, F.YUY2)
    assert unraisables.seen == []
    entry = SysfsEntry(fake)
    entry.create()
    settle(lambda: len(unraisables.seen) == 1)
    assert unraisables.types() == [error]
    assert fake.pattern_of(fake.next_frame(dev)) == (0, None)
    entry.delete()
    entry.create()
    settle(lambda: len(unraisables.seen) == 2)
    dev.stop()


@pytest.mark.parametrize("result", [None, 42, "ignored", NotImplemented, object()])
def test_a_callables_return_value_is_ignored(fake, unraisables, result):
    f = Recorder(result)
    dev = fake.stream(width=64, height=48, on_connected=f)
    entry = SysfsEntry(fake)
    for n in (1, 2):
        entry.create()
        settle(lambda: f.count == n)
        entry.delete()
    assert unraisables.seen == []
    assert dev.is_running is True


def test_only_entries_named_like_the_node_count(fake):
    f, g = Recorder(), Recorder()
    fake.stream("video1", width=64, height=48, on_connected=f, on_disconnected=g)
    for name in ("video10", "video", "ideo1", "video1x", "video0"):
        entry = SysfsEntry(fake, name)
        entry.create()
        entry.delete()
    threading.Event().wait(QUIET)
    assert (f.count, g.count) == (0, 0)
    SysfsEntry(fake, "video1").create()
    settle(lambda: (f.count, g.count) == (1, 0))


class TestReleaseOfCallables:
    @pytest.mark.parametrize("call", [
        lambda f: korvex.open(5, f, f),
        lambda f: korvex.open(5, on_connected=f, on_disconnected=f),
        lambda f: korvex.open(index=5, on_disconnected=f),
    ])
    def test_open_out_of_range_releases_the_callables(self, fake, call):
        fake.camera("video0")
        fake.camera("video1")
        f = Recorder()
        ref = weakref.ref(f)
        base = sys.getrefcount(f)
        with pytest.raises(RuntimeError) as err:
            call(f)
        assert str(err.value) == "Device index out of range"
        del err  # its traceback holds the lambda's frame, and so f
        assert sys.getrefcount(f) == base
        del f
        gc.collect()
        assert ref() is None

    def test_open_with_arguments_that_match_no_overload_releases_the_callables(self, fake):
        f = Recorder()
        base = sys.getrefcount(f)
        for bad in (-1, 2**32, 1.0):
            with pytest.raises(TypeError):
                korvex.open(bad, f, f)
        assert sys.getrefcount(f) == base

    def test_the_same_callable_for_both_events_is_held_twice_and_called_for_each(self, fake):
        fake.camera()
        f = Recorder()
        ref = weakref.ref(f)
        base = sys.getrefcount(f)
        dev = korvex.open(0, f, f)
        assert sys.getrefcount(f) == base + 2
        dev.start(64, 48, 30, F.YUY2)
        fake.unplug("video0")
        settle(lambda: f.count == 1)  # noqa: F821 (a closure; f is deleted below)
        fake.replug("video0")
        settle(lambda: f.count == 2)  # noqa: F821 (a closure; f is deleted below)
        del dev  # stops the device, then lets go of both references
        gc.collect()
        assert sys.getrefcount(f) == base
        del f
        gc.collect()
        assert ref() is None

    def test_a_stopped_device_still_holds_its_callables_until_it_is_gone(self, fake):
        fake.camera()
        f = Recorder()
        ref = weakref.ref(f)
        dev = korvex.open(0, on_disconnected=f)
        dev.start(64, 48, 30, F.YUY2)
        dev.stop()
        del f
        gc.collect()
        assert ref() is not None
        del dev
        gc.collect()
        assert ref() is None


class Sentinel:
    """Something a callable holds, to see when the callable is freed."""


class Holder:
    """An object that keeps its device and is called back through its bound methods."""

    def __init__(self, info, sentinel):
        self.sentinel = sentinel
        self.dev = korvex.open(info, self.connected, self.disconnected)

    def connected(self):
        self.dev.get_frame()

    def disconnected(self):
        self.dev.is_running


def held_by_a_closure(info, sentinel):
    dev = korvex.open(info, lambda: (dev.get_frame(), sentinel), lambda: dev.is_running)
    return dev


def held_by_bound_methods(info, sentinel):
    return Holder(info, sentinel).dev


def held_by_one_callable_for_both(info, sentinel):
    def both():
        dev.get_frame()
        return sentinel
    dev = korvex.open(info, both, both)
    return dev


CYCLES = {"a closure over the device": held_by_a_closure,
          "bound methods of an object holding it": held_by_bound_methods,
          "one callable for both events": held_by_one_callable_for_both}


# The callables live in the C++ device; the Python Device shows them to the collector, so that a
# device held only by a cycle through its own callables is collected like any dropped device:
# stopped, its camera free for the next device, its callables and what they hold freed.
@pytest.mark.parametrize("streaming", [True, False], ids=["streaming", "stopped"])
@pytest.mark.parametrize("cycle", CYCLES)
def test_a_device_held_only_through_its_own_callbacks_is_collected(fake, cycle, streaming):
    info = fake.camera(rate=500)
    sentinel = Sentinel()
    ref = weakref.ref(sentinel)

    def make():
        dev = CYCLES[cycle](info, sentinel)  # noqa: F821 (a closure; sentinel is deleted below)
        if streaming:
            dev.start(64, 48, 30, F.YUY2)
            assert wait_until(dev.get_frame)
            # A hot-plug event, so that the callables have run on the capture thread.
            open(os.path.join(fake.sysfs_dir, "video0"), "w").close()

    make()
    del sentinel
    # A callback still running holds its callable (and so the cycle) until it returns.
    assert wait_until(lambda: (gc.collect(), ref() is None)[1]), "the cycle was not collected"
    assert fake.state("video0", "streaming") == 0
    other = korvex.open(info)
    other.start(64, 48, 30, F.YUY2)  # the camera is free again
    assert wait_until(other.get_frame)
    other.stop()


def test_a_device_in_a_cycle_whose_callback_is_running_is_collected_after_it_returns(fake):
    info = fake.camera(rate=500)
    inside, release = threading.Event(), threading.Event()
    sentinel = Sentinel()
    ref = weakref.ref(sentinel)

    def make(token):
        def on_connected():
            inside.set()
            release.wait(10)
            return dev, token
        dev = korvex.open(info, on_connected)
        dev.start(64, 48, 30, F.YUY2)
        open(os.path.join(fake.sysfs_dir, "video0"), "w").close()

    make(sentinel)
    del sentinel
    assert inside.wait(10)
    gc.collect()  # the running call holds its callable: the cycle is alive
    assert ref() is not None
    assert fake.state("video0", "streaming") == 1
    release.set()
    assert wait_until(lambda: (gc.collect(), ref() is None)[1]), "not collected once it returned"
    assert wait_until(lambda: fake.state("video0", "streaming") == 0)
