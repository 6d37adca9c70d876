"""Recording and the live preview of the gadget camera's MJPEG through uvcvideo: every packet of
the recording, and every part of the preview's stream, is the JPEG korvex took, byte for byte (the
preview's with the standard Huffman tables inserted where the camera left them out, and a frame
cut short left out), and the recording's times are the frames' own.

The recorder and the preview take the device's frames themselves; here they take them through a
stand-in device that notes each frame it hands over, so that what they wrote can be held against
exactly the frames korvex took."""

from __future__ import annotations

import json
import pathlib
import subprocess
import sys
import threading
import time

import av

import check_frames
import korvex
from korvex.jpeg import STANDARD_DHT, with_huffman_tables

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
from preview_client import Served  # noqa: E402

W, H, FPS = 640, 480, 30
PATIENCE_S = 30.0  # a hang guard only: TCG is slow
KINDS = ("whole", "nodht", "truncated")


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


def started(uvc_camera):
    dev = korvex.open(uvc_camera)
    dev.start(W, H, FPS, korvex.Format.MJPEG, output_format=korvex.Format.RGB)
    return dev


def kinds_seen(schedule, jpegs):
    return {schedule.kind(check_frames.jpeg_counter(j)) for j in jpegs}


def test_recorded_packets_are_the_frames_bytes_at_their_times(uvc_camera, tmp_path):
    schedule = check_frames.Schedule(W, H)
    dev = started(uvc_camera)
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


def test_preview_parts_are_the_frames_korvex_took(uvc_camera):
    schedule = check_frames.Schedule(W, H)
    dev = started(uvc_camera)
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


def test_the_pre_trigger_file_reaches_back_keep_seconds(uvc_camera, tmp_path):
    keep_s = 1.0
    dev = started(uvc_camera)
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
