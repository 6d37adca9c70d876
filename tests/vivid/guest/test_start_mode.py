"""Device.start_mode on vivid: every mode modes() lists is granted exactly as asked, 12.5 fps
among them, and streams in it."""

import pytest

import korvex

F = korvex.Format
# A frame of a mode at 2 fps under TCG, with room for a loaded host; only bounds a hang.
PATIENCE_S = 30


@pytest.fixture
def dev(vivid_camera):
    d = korvex.open(vivid_camera)
    yield d
    d.close()


def test_every_listed_mode_is_granted_as_asked(dev):
    modes = dev.modes()
    assert len(modes) > 20
    refused = []
    for mode in modes:
        dev.start_mode(mode, output_format=F.RGB if mode.format == F.MJPEG else None)
        if dev.mode != mode:
            refused.append((mode, dev.mode))
        dev.stop()
    assert refused == []
    assert any(m.fps == 12.5 for m in modes)


def test_twelve_and_a_half_frames_a_second_is_in_force_and_streams(dev):
    mode = next(m for m in dev.modes() if m.fps == 12.5 and m.format == F.YUY2)
    dev.start_mode(mode)
    assert dev.mode == mode and dev.mode.fps == 12.5 and dev.mode.interval == (2, 25)
    frame = dev.wait_frame(PATIENCE_S)
    assert frame is not None and (frame.width, frame.height) == (mode.width, mode.height)
    # A start while it runs changes nothing and says what is in force.
    with pytest.warns(RuntimeWarning, match=r"the mode in force is Mode\(.* 12\.5 fps, interval "
                                            r"2/25\); call stop\(\) first"):
        dev.start(640, 480, 25, F.YUY2)
    assert dev.mode == mode


def test_anything_but_a_mode_is_refused_by_name(dev):
    with pytest.raises(TypeError, match="takes a korvex.Mode .*, not tuple"):
        dev.start_mode((640, 480, 25))
    assert not dev.is_running
