"""korvex.Recorder and `python -m korvex record` on the fake kernel: MJPEG packets byte for byte
with the frames' own timestamps (Matroska and AVI), raw frames losslessly in FFV1, the pre-trigger
buffer and its bounds, and every way a recording fails (the file then closed and readable).
Files are read back with PyAV and, where the issue asks for it, Debian's ffprobe."""

from __future__ import annotations

import errno
import io
import json
import os
import subprocess

import av
import numpy as np
import pytest

import korvex
import fake_v4l2
from conftest import PATIENCE, wait_until
from test_mjpeg import W, H, jpeg_of, mjpeg_stream, picture, truncated

F = korvex.Format

pytestmark = pytest.mark.usefixtures("no_leaks")

PERIOD_US = 33_333
T0_US = 5_000_000_000  # a frame timestamp as an uptime's CLOCK_MONOTONIC gives it


def deliver(fake, rec, data=None, ts=None, name="video0"):
    """Fills one buffer (with `data` and timestamp `ts` in microseconds, where given) and waits
    until the recorder has taken the frame, or failed."""
    taken = rec.frames_taken
    kw = {}
    if ts is not None:
        kw["timestamp"] = (ts // 1_000_000, ts % 1_000_000)
    if data is not None:
        kw.update(data=data, bytesused=len(data))
    assert wait_until(lambda: fake.fill(name, **kw)), "no buffer queued"
    assert wait_until(lambda: rec.frames_taken > taken or rec.error is not None), \
        "the recorder did not take the frame"


def packets(path):
    with av.open(str(path)) as c:
        s = c.streams.video[0]
        got = [(bytes(p), p.pts, p.time_base) for p in c.demux(s) if p.size]
        return s.codec_context.name, got


def ffprobe(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,width,height:packet=pts_time,size", "-of", "json", str(path)],
        capture_output=True, text=True, timeout=60, check=True)
    return json.loads(out.stdout)


def jpegs(n):
    # Every other one without its Huffman tables, as many UVC cameras send them; one cut short.
    out = [jpeg_of(picture(i), 60 + i) for i in range(n)]
    out[1] = fake_v4l2.without_huffman_tables(out[1])
    out[3] = truncated(out[3])
    return out


@pytest.mark.needs_program("ffprobe")
@pytest.mark.parametrize("ext", [".mkv", ".avi"])
def test_mjpeg_packets_are_the_camera_bytes_at_the_frames_times(fake, tmp_path, ext):
    dev = mjpeg_stream(fake)
    path = tmp_path / f"out{ext}"
    data = jpegs(6)
    # Frame 4 never came: a gap of two periods.
    stamps = [T0_US + k * PERIOD_US for k in (0, 1, 2, 3, 5, 6)]
    with korvex.Recorder(dev) as rec:
        rec.save(path)
        for d, ts in zip(data, stamps):
            deliver(fake, rec, d, ts)
    assert rec.error is None and rec.frames_written == 6
    codec, got = packets(path)
    assert codec == "mjpeg"
    assert [g[0] for g in got] == data  # byte for byte, the short one too
    if ext == ".mkv":  # Matroska keeps milliseconds
        assert [round(float(pts * tb) * 1000) for _, pts, tb in got] == \
            [round((t - stamps[0]) / 1000) for t in stamps]
    else:  # AVI counts frame periods: the lost frame is a gap, not a duplicate
        assert [pts for _, pts, _ in got] == [0, 1, 2, 3, 5, 6]
    probe = ffprobe(path)
    assert probe["streams"][0]["codec_name"] == "mjpeg"
    assert (probe["streams"][0]["width"], probe["streams"][0]["height"]) == (W, H)
    sizes = [int(p["size"]) for p in probe["packets"] if int(p["size"])]
    assert sizes == [len(d) for d in data]


@pytest.mark.parametrize("fmt", [F.YUY2, F.NV12])
def test_raw_frames_go_into_ffv1_without_loss(fake, tmp_path, fmt):
    dev = fake.stream(width=64, height=48, fmt=fmt)
    path = tmp_path / "raw.mkv"
    with korvex.Recorder(dev) as rec:
        rec.save(path)
        for k in range(4):
            deliver(fake, rec, ts=T0_US + k * PERIOD_US)
    assert rec.error is None and rec.frames_written == 4
    with av.open(str(path)) as c:
        assert c.streams.video[0].codec_context.name == "ffv1"
        decoded = [f for f in c.decode(video=0)]
    assert len(decoded) == 4
    assert [round(float(f.pts * f.time_base) * 1000) for f in decoded] == [0, 33, 67, 100]
    for k, f in enumerate(decoded):
        if fmt == F.YUY2:
            got = f.reformat(format="yuyv422").to_ndarray().tobytes()
            want_len = 64 * 48 * 2
        else:
            got = f.reformat(format="nv12").to_ndarray().tobytes()
            want_len = 64 * 48 * 3 // 2
        _seq, bad = fake.check_pattern(got)
        assert len(got) == want_len and bad is None, f"frame {k} changed at byte {bad}"


def test_the_pre_trigger_file_starts_at_or_before_trigger_less_n_seconds(fake, tmp_path):
    dev = mjpeg_stream(fake)
    data = [jpeg_of(picture(i)) for i in range(8)]
    period = 100_000
    keep_s = 1.0
    rec = korvex.Recorder(dev, keep_seconds=keep_s)
    try:
        before = [T0_US + k * period for k in range(30)]
        for k, ts in enumerate(before):
            deliver(fake, rec, data[k % 8], ts)
        # Only as much as reaches back keep_seconds from the newest frame: 11 frames (1.0 s).
        assert rec.kept == (11, sum(len(data[k % 8]) for k in range(19, 30)))
        trigger = before[-1]
        rec.save(tmp_path / "event.mkv")
        for k in range(3):
            deliver(fake, rec, data[k], trigger + (k + 1) * period)
        assert rec.frames_written == 14
    finally:
        rec.stop()
    _, got = packets(tmp_path / "event.mkv")
    assert len(got) == 14
    assert [g[0] for g in got] == [data[k % 8] for k in range(19, 30)] + data[:3]
    times = [round(float(pts * tb) * 1000) for _, pts, tb in got]
    # The file's clock starts at its first frame, 1.0 s before the trigger's.
    assert times[:12] == [k * 100 for k in range(12)] and times[10] == 1000


def test_the_pre_trigger_buffer_holds_to_its_byte_bound(fake):
    dev = mjpeg_stream(fake)
    data = [jpeg_of(picture(i)) for i in range(4)]
    bound = 2 * max(map(len, data)) + 10
    rec = korvex.Recorder(dev, keep_seconds=60, keep_bytes=bound)
    try:
        for k in range(10):
            deliver(fake, rec, data[k % 4], T0_US + k * PERIOD_US)
            frames, size = rec.kept
            assert size <= bound and frames == min(k + 1, 2)
    finally:
        rec.stop()


@pytest.mark.parametrize("target, error", [
    ("missing/out.mkv", FileNotFoundError),
    (".", IsADirectoryError),
    ("out.nosuchcontainer", ValueError),
    ("/proc/korvex-out.mkv", OSError),  # refused even to root
], ids=["no-folder", "a-folder", "unknown-container", "refused"])
def test_a_file_that_cannot_be_written_is_refused_at_save(fake, tmp_path, target, error):
    dev = mjpeg_stream(fake)
    with korvex.Recorder(dev) as rec:
        with pytest.raises(error):
            rec.save(tmp_path / target)
        rec.save(tmp_path / "then.mkv")  # a refusal leaves the recorder usable
        deliver(fake, rec, jpeg_of(picture(0)))
    assert len(packets(tmp_path / "then.mkv")[1]) == 1


def test_misuse_is_refused_with_a_clear_message(fake, tmp_path):
    dev = korvex.open(fake.camera())
    with pytest.raises(RuntimeError, match="not streaming"):
        korvex.Recorder(dev)
    dev = mjpeg_stream(fake, "video1")
    with pytest.raises(ValueError, match="keep_seconds"):
        korvex.Recorder(dev, keep_seconds=-1)
    with pytest.raises(ValueError, match="no codec"):
        korvex.Recorder(dev, codec="no-such-codec")
    rec = korvex.Recorder(dev)
    rec.save(tmp_path / "a.mkv")
    with pytest.raises(RuntimeError, match="already saving"):
        rec.save(tmp_path / "b.mkv")
    rec.stop()
    rec.stop()  # twice is harmless
    with pytest.raises(RuntimeError, match="stopped"):
        rec.save(tmp_path / "c.mkv")
    assert rec.wait(0)


@pytest.fixture
def small_disk(tmp_path):
    """A 256 KiB tmpfs: root only."""
    mount = tmp_path / "small"
    mount.mkdir()
    if os.geteuid() != 0 or subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(mount)]).returncode != 0:
        pytest.skip("mounting a small tmpfs needs root")
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=False)


def test_a_full_disk_stops_the_recording_with_the_os_error_and_a_readable_file(
        fake, tmp_path, small_disk):
    dev = mjpeg_stream(fake, w=W, h=H)
    noise = np.random.default_rng(1).integers(0, 255, (H, W, 3), np.uint8)
    big = jpeg_of(noise, 95)  # tens of kilobytes each
    path = small_disk / "full.mkv"
    rec = korvex.Recorder(dev)
    try:
        rec.save(path)
        for k in range(200):
            deliver(fake, rec, big, T0_US + k * PERIOD_US)
            if rec.error is not None:
                break
        assert rec.wait(PATIENCE), "the recorder did not stop on a full disk"
    finally:
        rec.stop()
    assert isinstance(rec.error, OSError) and rec.error.errno == errno.ENOSPC, rec.error
    assert 0 < rec.frames_written < 200
    # What was written is a readable file whose packets are whole frames.
    got = packets(path)[1]
    assert got and all(g[0] == big for g in got)


def test_a_stream_that_dies_stops_the_recording_and_closes_the_file(fake, tmp_path):
    dev = mjpeg_stream(fake)
    rec = korvex.Recorder(dev)
    try:
        rec.save(tmp_path / "died.mkv")
        deliver(fake, rec, jpeg_of(picture(0)))
        fake.stream_error("video0")
        assert rec.wait(PATIENCE)
        assert isinstance(rec.error, RuntimeError)
    finally:
        rec.stop()
    assert len(packets(tmp_path / "died.mkv")[1]) == 1


# ---- python -m korvex record ---------------------------------------------------------------------


def test_record_command_writes_the_stream(fake, tmp_path):
    from korvex import cli
    info = fake.camera(rate=50)
    fake.set_formats("video0", ["MJPG", "YUYV"])
    data = [jpeg_of(picture(i)) for i in range(5)]
    fake.set_payloads("video0", data)
    out, err = io.StringIO(), io.StringIO()
    path = tmp_path / "cli.avi"
    import contextlib
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        code = cli.main(["record", info.unique_id, str(path), "--size", f"{W}x{H}",
                         "--format", "MJPEG", "--seconds", "0.5"])
    assert code == 0, err.getvalue()
    n = int(out.getvalue().split("Frames written: ")[1].split()[0])
    got = packets(path)[1]
    assert n > 0 and len(got) == n
    assert all(g[0] in data for g in got)


@pytest.mark.parametrize("argv, message", [
    (["record", "/dev/video7", "{tmp}/x.mkv", "--seconds", "0.1"], "not a V4L2 capture device"),
    (["record", "0", "{tmp}/missing/x.mkv", "--seconds", "0.1"], "does not exist"),
    (["record", "0", "{tmp}/x.mkv", "--codec", "nope"], "no codec"),
], ids=["unknown-device", "no-folder", "unknown-codec"])
def test_record_command_failures(fake, tmp_path, capsys, argv, message):
    from korvex import cli
    fake.camera()
    code = cli.main([a.format(tmp=tmp_path) for a in argv])
    assert code == 1
    assert message in capsys.readouterr().err
    assert not os.path.exists(tmp_path / "x.mkv")


def test_the_core_imports_without_the_optional_libraries(run_python):
    r = run_python("""
        import sys
        import korvex
        assert korvex.Recorder is sys.modules["korvex.record"].Recorder
        import korvex.preview, korvex.jpeg
        loaded = {"av", "aiohttp", "PIL"} & set(sys.modules)
        assert not loaded, loaded
        assert not hasattr(korvex, "Recorders")
        names = [n for n in vars(korvex) if not n.startswith("__") and n not in ("record", "preview", "jpeg")]
        assert "Recorder" not in names, names
        print("ok")
    """)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr
