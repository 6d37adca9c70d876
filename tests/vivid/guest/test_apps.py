"""Recording and the live preview against vivid: raw frames recorded losslessly in FFV1 (read back
by ffprobe and PyAV: frame count, timestamps, vivid's colour bars), and the preview's stream read
by ten plain HTTP clients at once (the bars in its JPEGs, a picture that changes, no more frames
dropped by the capture meanwhile than in as long without them), with a control set through the
page's own request. The browser itself is tested against the fake
(tests/python/test_preview_browser.py)."""

from __future__ import annotations

import io
import json
import pathlib
import subprocess
import sys
import time

import av
import numpy as np
import pytest
from PIL import Image

import korvex
from test_mjpeg import BARS_RGB

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
from preview_client import Served  # noqa: E402

F = korvex.Format
PATIENCE_S = 30.0  # a hang guard only: TCG is slow
# The bars survive JPEG at quality 85 within this, away from their edges.
JPEG_TOLERANCE = 12
# Tries of the ten clients' window: a guest that the host stalls drops frames with clients or
# without, and such a window proves nothing.
CLIENT_TRIES = 3


@pytest.fixture(scope="module", autouse=True)
def loopback():
    """The VM boots with its loopback interface down; the preview's clients need it."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)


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


def assert_bars(rgb, tolerance):
    for k, (got, want) in enumerate(zip(bars_of(rgb), BARS_RGB)):
        assert np.abs(got - want).max() <= tolerance, (k, tuple(got), want)


def ffprobe(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,width,height,nb_read_frames:packet=pts_time", "-of", "json",
         str(path)], capture_output=True, text=True, timeout=120, check=True)
    return json.loads(out.stdout)


@pytest.mark.parametrize("fmt", [F.YUY2, F.NV12])
def test_raw_frames_record_losslessly_with_their_timestamps(vivid_camera, tmp_path, fmt):
    dev = korvex.open(vivid_camera)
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
    assert_bars(last.to_ndarray(format="rgb24"), 8)


def test_record_command(vivid_camera, tmp_path):
    path = tmp_path / "cli.avi"
    r = subprocess.run([sys.executable, "-m", "korvex", "record", vivid_camera.unique_id,
                        str(path), "--size", "320x180", "--fps", "25", "--seconds", "1"],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    written = int(r.stdout.split("Frames written: ")[1].split()[0])
    probe = ffprobe(path)
    assert probe["streams"][0]["codec_name"] == "ffv1"
    assert int(probe["streams"][0]["nb_read_frames"]) == written > 0


def test_the_preview_streams_vivids_picture_to_ten_clients(vivid_camera):
    dev = korvex.open(vivid_camera)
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
            assert_bars(rgb, JPEG_TOLERANCE)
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


def test_chromium_shows_vivids_bars_and_its_slider_sets_the_control(vivid_camera, tmp_path):
    import asyncio
    from preview_client import Browser, open_page
    dev = korvex.open(vivid_camera)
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
                        bars = bars_of(shots[-1])
                        if all(np.abs(g - w).max() <= 16 for g, w in zip(bars, BARS_RGB)) and \
                                len(shots) > 1 and not np.array_equal(shots[0], shots[-1]):
                            break
                        await asyncio.sleep(0.2)
                    assert shots[-1].shape[:2] == (360, 640)
                    for k, (got, want) in enumerate(zip(bars_of(shots[-1]), BARS_RGB)):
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
