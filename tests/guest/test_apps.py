"""Recording and the live preview against the tier's camera.

Raw frames (vivid's): recorded losslessly in FFV1 (read back by ffprobe and PyAV: frame count,
timestamps, vivid's colour bars), and the preview's stream read by ten plain HTTP clients at once
(the bars in its JPEGs, a picture that changes, no more frames dropped by the capture meanwhile
than in as long without them), with a control set through the page's own request, and through
Chromium's page. The browser is also tested against the fake (tests/python/test_preview_browser.py).

MJPEG (the gadget camera's, through uvcvideo): every packet of the recording, and every part of
the preview's stream, is the JPEG korvex took, byte for byte (the preview's with the standard
Huffman tables inserted where the camera left them out, and a frame cut short left out), and the
recording's times are the frames' own. The recorder and the preview take the device's frames
themselves; here they take them through a stand-in device that notes each frame it hands over, so
that what they wrote can be held against exactly the frames korvex took.
"""

from __future__ import annotations

import io
import json
import pathlib
import subprocess
import sys
import threading
import time

import av
import numpy as np
import pytest
from PIL import Image

import check_frames
import korvex
from korvex.jpeg import STANDARD_DHT, with_huffman_tables

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))
from preview_client import Served  # noqa: E402

F = korvex.Format
PATIENCE_S = 30.0  # a hang guard only: TCG is slow
# The bars survive JPEG at quality 85 within this, away from their edges.
JPEG_TOLERANCE = 12
# Tries of the ten clients' window: a guest that the host stalls drops frames with clients or
# without, and such a window proves nothing.
CLIENT_TRIES = 3
# The gadget camera's MJPEG mode the MJPEG tests stream, and the kinds of frame its schedule holds.
W, H, FPS = 640, 480, 30
KINDS = ("whole", "nodht", "truncated")


@pytest.fixture(scope="module", autouse=True)
def loopback():
    """The VM may boot with its loopback interface down; the preview's clients need it."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)


@pytest.fixture
def bars(driver):
    """The colour bars of the camera's raw picture as RGB (drivers.py: raw_bars_rgb)."""
    if driver.raw_bars_rgb is None:
        pytest.skip(f"the {driver.name} camera's raw picture has no RGB bars measured; its "
                    "bytes are checked whole elsewhere")
    return driver.raw_bars_rgb


@pytest.fixture
def mjpeg(driver):
    if not driver.mjpeg_modes:
        pytest.skip(f"{driver.name} offers no MJPEG capture here")


def until(pred, limit=PATIENCE_S):
    deadline = time.monotonic() + limit
    while not pred():
        if time.monotonic() > deadline:
            return pred()
        time.sleep(0.02)
    return True


def bars_of(rgb):
    # Near the bottom: at 320x180 vivid's text overlay reaches past the middle.
    h, w, _ = rgb.shape
    return [rgb[h - h // 8, (2 * k + 1) * w // 16].astype(int) for k in range(8)]


def assert_bars(rgb, bars, tolerance):
    for k, (got, want) in enumerate(zip(bars_of(rgb), bars)):
        assert np.abs(got - want).max() <= tolerance, (k, tuple(got), want)


def ffprobe(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,width,height,nb_read_frames:packet=pts_time", "-of", "json",
         str(path)], capture_output=True, text=True, timeout=120, check=True)
    return json.loads(out.stdout)


@pytest.mark.parametrize("fmt", [F.YUY2, F.NV12])
def test_raw_frames_record_losslessly_with_their_timestamps(camera, bars, tmp_path, fmt):
    dev = korvex.open(camera)
    dev.start(320, 180, 25, fmt)
    path = tmp_path / "vivid.mkv"
    try:
        with korvex.Recorder(dev) as rec:
            began = time.monotonic()
            rec.save(path)
            assert until(lambda: rec.frames_written >= 10 or rec.error is not None)
        took = time.monotonic() - began
    finally:
        dev.stop()
    assert rec.error is None
    probe = ffprobe(path)
    stream = probe["streams"][0]
    assert stream["codec_name"] == "ffv1" and (stream["width"], stream["height"]) == (320, 180)
    assert int(stream["nb_read_frames"]) == rec.frames_written
    times = [float(p["pts_time"]) for p in probe["packets"]]
    assert times[0] == 0
    # The frames' own times: a gap where a frame was lost, never two frames at one time, and in
    # seconds, spanning no more than the recording did by the guest's clock (plus the frame that
    # may have been waiting when it began). How evenly vivid's timer ticks is the emulation's
    # pace: a host that stalls the guest gives steps of 9 and 2.5 periods.
    steps = np.diff(times) / 0.040
    assert np.all(steps > 0.5), steps
    assert times[-1] <= took + 0.040, (times, took)
    with av.open(str(path)) as c:
        last = list(c.decode(video=0))[-1]
    assert_bars(last.to_ndarray(format="rgb24"), bars, 8)


def test_record_command(camera, bars, tmp_path):
    path = tmp_path / "cli.avi"
    r = subprocess.run([sys.executable, "-m", "korvex", "record", camera.unique_id,
                        str(path), "--size", "320x180", "--fps", "25", "--seconds", "1"],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    written = int(r.stdout.split("Frames written: ")[1].split()[0])
    probe = ffprobe(path)
    assert probe["streams"][0]["codec_name"] == "ffv1"
    assert int(probe["streams"][0]["nb_read_frames"]) == written > 0


def test_the_preview_streams_the_raw_picture_to_ten_clients(camera, bars):
    dev = korvex.open(camera)
    dev.start(320, 180, 25, F.YUY2)
    served = None
    clients = []
    try:
        served = Served(dev)
        # What the clients cost the capture: the frames dropped while ten of them read, against
        # those dropped in a window as long with no client at all. A guest that the host stalls
        # drops frames either way, which proves nothing about the clients: then another try.
        windows = []
        for _ in range(CLIENT_TRIES):
            clients = [served.stream() for _ in range(10)]
            before, began = served.hub.stats()["dropped"], time.monotonic()
            firsts = [c.part() for c in clients]
            rgb = np.asarray(Image.open(io.BytesIO(firsts[0])).convert("RGB"))
            assert rgb.shape == (180, 320, 3)
            assert_bars(rgb, bars, JPEG_TOLERANCE)
            # vivid's overlay counts frames: the picture changes.
            changed = False
            for _ in range(20):
                if clients[0].part() != firsts[0]:
                    changed = True
                    break
            assert changed, "every part showed the same picture"
            for c in clients[1:]:
                c.part()
            with_clients, took = served.hub.stats()["dropped"] - before, time.monotonic() - began
            for c in clients:
                c.close()
            clients = []
            alone = served.hub.stats()["dropped"]
            time.sleep(took)
            windows.append((with_clients, served.hub.stats()["dropped"] - alone))
            if windows[-1][0] <= windows[-1][1]:
                break
        assert windows[-1][0] <= windows[-1][1], \
            f"frames dropped (with ten clients, in as long without) in each try: {windows}"
        # The page's request for a control: set, and the value kept read back.
        status, answer = served.json("/control", "POST", {"name": "brightness", "value": 200})
        assert status == 200 and answer["value"] == 200 == dev.get_control("brightness")
        status, answer = served.json("/control", "POST", {"name": "brightness", "value": 2**40})
        assert status == 400 and "takes values from" in answer["error"]
    finally:
        for c in clients:
            c.close()
        if served is not None:
            served.close()
        dev.set_control("brightness", 128)
        dev.stop()


def test_chromium_shows_the_bars_and_its_slider_sets_the_control(camera, bars, tmp_path):
    import asyncio
    from preview_client import Browser, open_page
    dev = korvex.open(camera)
    dev.start(640, 360, 25, F.YUY2)
    served = Served(dev)
    try:
        # Chromium starts slowly under TCG.
        with Browser(tmp_path / "profile", startup=120) as port:
            async def run():
                session, page = await open_page(port, served.server.url, patience=60)
                try:
                    assert await page.until("document.body && document.body.dataset.controls "
                                            "=== 'ready'"), "the page built no controls"
                    assert await page.until(
                        "document.getElementById('picture').naturalWidth === 640")
                    shots, deadline = [], time.monotonic() + 60
                    while time.monotonic() < deadline:
                        shots.append(await page.picture())
                        seen = bars_of(shots[-1])
                        if all(np.abs(g - w).max() <= 16 for g, w in zip(seen, bars)) and \
                                len(shots) > 1 and not np.array_equal(shots[0], shots[-1]):
                            break
                        await asyncio.sleep(0.2)
                    assert shots[-1].shape[:2] == (360, 640)
                    for k, (got, want) in enumerate(zip(bars_of(shots[-1]), bars)):
                        assert np.abs(got - want).max() <= 16, (k, tuple(got), want)
                    # vivid's overlay counts frames: the picture in the page changes.
                    assert not np.array_equal(shots[0], shots[-1])
                    await page.evaluate(
                        "(() => { const e = document.getElementById('control-brightness');"
                        " e.value = 200; e.dispatchEvent(new Event('change')); })()")
                    assert await page.until(
                        "document.getElementById('control-brightness').nextSibling"
                        ".textContent === 'kept 200'"), "the page did not show the kept value"
                    assert dev.get_control("brightness") == 200
                finally:
                    await page.ws.close()
                    await session.close()

            asyncio.run(run())
    finally:
        served.close()
        dev.set_control("brightness", 128)
        dev.stop()


class Noting:
    """The device, with every frame wait_frame hands over noted (its JPEG and timestamp)."""

    def __init__(self, dev):
        self._dev = dev
        self.taken = []
        self._lock = threading.Lock()

    def wait_frame(self, timeout=None):
        f = self._dev.wait_frame(timeout)
        if f is not None:
            with self._lock:
                self.taken.append((bytes(f.to_jpeg()), f.timestamp))
        return f

    def __getattr__(self, name):
        return getattr(self._dev, name)


def started(camera):
    dev = korvex.open(camera)
    dev.start(W, H, FPS, korvex.Format.MJPEG, output_format=korvex.Format.RGB)
    return dev


def kinds_seen(schedule, jpegs):
    return {schedule.kind(check_frames.jpeg_counter(j)) for j in jpegs}


def test_recorded_packets_are_the_frames_bytes_at_their_times(camera, mjpeg, tmp_path):
    schedule = check_frames.Schedule(W, H)
    dev = started(camera)
    noting = Noting(dev)
    path = tmp_path / "gadget.mkv"
    try:
        # Everything taken before the save is kept for it, so the file holds every frame noted.
        with korvex.Recorder(noting, keep_seconds=60) as rec:  # type: ignore[arg-type]
            rec.save(path)
            deadline = time.monotonic() + PATIENCE_S
            while kinds_seen(schedule, [j for j, _ in noting.taken]) != set(KINDS):
                assert time.monotonic() < deadline and rec.error is None, rec.error
                time.sleep(0.05)
    finally:
        dev.stop()
    assert rec.error is None
    taken = noting.taken
    assert rec.frames_written == len(taken)
    with av.open(str(path)) as c:
        packets = [(bytes(p), p.pts, p.time_base) for p in c.demux(video=0) if p.size]
    assert [p for p, _, _ in packets] == [j for j, _ in taken]  # the cut-short ones too
    for j, _ in taken:
        assert j == schedule.frame(check_frames.jpeg_counter(j))  # as the camera sent it
    t0 = taken[0][1]
    assert [round(float(pts * tb) * 1000) for _, pts, tb in packets] == \
        [round((t - t0) / 1000) for _, t in taken]
    probe = json.loads(subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,width,height:packet=size", "-of", "json", str(path)],
        capture_output=True, text=True, timeout=120, check=True).stdout)
    assert probe["streams"][0]["codec_name"] == "mjpeg"
    assert (probe["streams"][0]["width"], probe["streams"][0]["height"]) == (W, H)
    assert len(probe["packets"]) == len(taken)


def test_preview_parts_are_the_frames_korvex_took(camera, mjpeg):
    schedule = check_frames.Schedule(W, H)
    dev = started(camera)
    noting = Noting(dev)
    served = None
    client = None
    try:
        served = Served(noting)
        client = served.stream()
        parts = []
        deadline = time.monotonic() + PATIENCE_S
        # Until parts of both kinds a browser can show have come, and a cut frame was taken.
        while not ({"whole", "nodht"} <= kinds_seen(schedule, parts) and
                   "truncated" in kinds_seen(schedule, [j for j, _ in noting.taken])):
            assert time.monotonic() < deadline, "not every kind of frame came"
            parts.append(client.part())
    finally:
        if client is not None:
            client.close()
        if served is not None:
            served.close()
        dev.stop()
    taken = {j for j, _ in noting.taken}
    for part in parts:
        n = check_frames.jpeg_counter(part)
        kind = schedule.kind(n)
        assert kind != "truncated", f"frame {n} was cut short, and still sent"
        raw = part if kind == "whole" else part.replace(STANDARD_DHT, b"", 1)
        assert raw in taken, f"part {n} ({kind}) is no frame korvex took"
        assert part == with_huffman_tables(raw)
        assert raw == schedule.frame(n)


def test_the_pre_trigger_file_reaches_back_keep_seconds(camera, mjpeg, tmp_path):
    keep_s = 1.0
    dev = started(camera)
    noting = Noting(dev)
    path = tmp_path / "event.mkv"
    try:
        with korvex.Recorder(noting, keep_seconds=keep_s) as rec:  # type: ignore[arg-type]
            deadline = time.monotonic() + PATIENCE_S
            # Frames for longer than keep_seconds, so that some must have been let go.
            while not noting.taken or noting.taken[-1][1] - noting.taken[0][1] < 2.5e6:
                assert time.monotonic() < deadline, "frames stopped coming"
                time.sleep(0.05)
            trigger_us = time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000
            kept_frames, kept_bytes = rec.kept
            rec.save(path)
            after = rec.frames_taken
            assert until_taken(rec, after + 5)
    finally:
        dev.stop()
    assert rec.error is None and kept_frames > 0
    when = {j: t for j, t in noting.taken}
    with av.open(str(path)) as c:
        packets = [bytes(p) for p in c.demux(video=0) if p.size]
    assert all(p in when for p in packets)
    first = when[packets[0]]
    assert first <= trigger_us - keep_s * 1e6, (trigger_us - first) / 1e6
    # ... and not much further (TCG's scheduling allowed for): older frames were let go.
    assert first > trigger_us - keep_s * 1e6 - 0.5e6, (trigger_us - first) / 1e6
    # What the file holds is every frame from the oldest kept one on, in order.
    taken = [j for j, _ in noting.taken]
    start = taken.index(packets[0])
    assert start > 0 and packets == taken[start:] and len(packets) == rec.frames_written


def until_taken(rec, n):
    deadline = time.monotonic() + PATIENCE_S
    while rec.frames_taken < n:
        if time.monotonic() > deadline or rec.error is not None:
            return False
        time.sleep(0.02)
    return True
