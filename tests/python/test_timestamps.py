"""Device.timestamp_clock and Device.timestamp_source: what the driver's buffers say of how frames
are stamped, from the first frame of a stream on, kept after stop, forgotten by the next start."""

import pytest

import korvex

from conftest import wait_until

pytestmark = pytest.mark.usefixtures("no_leaks")

FLAG_TIMESTAMP_COPY = 0x4000
FLAG_TSTAMP_SRC_SOE = 0x10000


def stamped(dev):
    return dev.timestamp_clock, dev.timestamp_source


@pytest.mark.parametrize("flags, clock, source", [
    (0, "monotonic", "end_of_frame"),  # the fake stamps as vivid and uvcvideo do
    (FLAG_TSTAMP_SRC_SOE, "monotonic", "start_of_exposure"),
    (FLAG_TIMESTAMP_COPY, "copied", "end_of_frame"),
    (FLAG_TIMESTAMP_COPY | FLAG_TSTAMP_SRC_SOE, "copied", "start_of_exposure"),
])
def test_the_kind_the_buffers_state_from_the_first_frame_on(fake, flags, clock, source):
    dev = fake.stream()
    assert stamped(dev) == (None, None)  # no buffer has said anything yet
    assert wait_until(lambda: fake.fill("video0", flags=flags))
    assert wait_until(lambda: dev.get_frame()) is not None
    assert stamped(dev) == (clock, source)


def test_kept_after_stop_and_forgotten_by_the_next_start(fake):
    dev = fake.stream()
    assert stamped(dev) == (None, None)
    fake.next_frame(dev)
    dev.stop()
    assert stamped(dev) == ("monotonic", "end_of_frame")
    dev.start(640, 480, 30, korvex.Format.YUY2)
    try:
        assert stamped(dev) == (None, None)
        assert wait_until(lambda: fake.fill("video0", flags=FLAG_TIMESTAMP_COPY))
        assert wait_until(lambda: dev.get_frame()) is not None
        assert stamped(dev) == ("copied", "end_of_frame")
    finally:
        dev.stop()


def test_a_buffer_the_driver_flags_as_broken_still_tells_how_it_was_stamped(fake):
    # No frame is made of it, but the stamp kind is the queue's, the same for every buffer.
    dev = fake.stream()
    assert wait_until(lambda: fake.fill("video0", flags=0x40 | FLAG_TSTAMP_SRC_SOE))  # ERROR
    assert wait_until(lambda: dev.timestamp_source == "start_of_exposure")
    assert dev.get_frame() is None
