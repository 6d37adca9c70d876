"""python -m korvex: listing, grabbing, the stream report, snapshots, and every way a command fails.

main(argv) runs in-process, against the fake kernel configured in this same process. Most grabs
are driven frame by frame: the command's wait for a frame is taken over by a feeder that delivers
the next planned frame (with a chosen timestamp, sequence number, or short) and waits for it as the
command would, so the command takes exactly the planned frames, in order, whatever the load.
"""

from __future__ import annotations

import errno
import io
import re
import sys
import time
from pathlib import Path

import pytest

from korvex import cli
from korvex.cli import grab

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fake"))
from fake_v4l2 import FakeV4L2, pattern  # noqa: E402

PERIOD_US = 40_000  # the planned streams' nominal interval, 25 fps
# A frame filled by the fake reaches the command in microseconds; this only turns a hang into a
# failure.
PATIENCE_S = 10.0


@pytest.fixture
def kernel():
    """The fake kernel, reset around the test; whatever the command did, it must leave no node
    open, no buffer mapped and no hot-plug watch behind."""
    k = FakeV4L2()
    k.reset()
    yield k
    kept = ("open_fds", "mappings", "streaming", "watches")
    leftovers = {what: k.state(None, what) for what in kept}
    k.reset()
    assert leftovers == dict.fromkeys(kept, 0)


def add_camera(k: FakeV4L2, name: str, card: str, modes=None) -> str:
    """A capture node; modes, if given, replace vivid's tables: [(fourcc, w, h, [fps, ...])]."""
    k.add_node(name, card=card)
    if modes is not None:
        k.clear_tables(name)
        k.set_formats(name, list(dict.fromkeys(fourcc for fourcc, *_ in modes)))
        for fourcc, w, h, rates in modes:
            k.add_size(name, fourcc, w, h)
            for fps in rates:
                k.add_interval(name, fourcc, w, h, 1, fps)
    return name


def add_metadata_node(k: FakeV4L2, name: str) -> str:
    # A camera's second node: metadata capture, no video capture bit (vivid's 0x05a30000).
    k.add_node(name, card="Fake Camera", device_caps=0x05A30000)
    return name


def now_us() -> int:
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


class Feeder:
    """Takes the place of the grab loop's wait and delivers one planned step per call.

    A step is a dict: "at" (timestamp in us) or "age" (stamped that long before the fill), and
    optionally "short_by" (bytes missing, so the frame has no planes), "flags" (added to the
    buffer's, e.g. a timestamp type), "sequence" (the driver's number for it) and "jpeg" (the
    bytes of an MJPEG frame); or the string "unplug" or "stream_error" (vb2's queue error, as
    vivid's error injection raises it); or KeyboardInterrupt. Each step is waited
    for as the command waits; once the plan is spent the command waits for real.
    """

    def __init__(self, k: FakeV4L2, node: str, plan, monkeypatch):
        self.k, self.node, self.plan = k, node, list(plan)
        self.sequences: list[int] = []  # the fake's sequence number of each frame delivered
        self.stamps: list[int] = []
        self.calls = 0
        monkeypatch.setattr(grab, "wait_for_frame", self)

    def __call__(self, dev, timeout: float):
        self.calls += 1
        if not self.plan:
            return dev.wait_frame(timeout)
        step = self.plan.pop(0)
        if step is KeyboardInterrupt:
            raise KeyboardInterrupt
        if step == "unplug":
            self.k.unplug(self.node)
            return dev.wait_frame(timeout)
        if step == "stream_error":
            self.k.stream_error(self.node)
            return dev.wait_frame(timeout)
        stamp = step["at"] if "at" in step else now_us() - step["age"]
        if "sequence" in step:
            self.k.set_sequence(self.node, step["sequence"])
        seq = self.k.state(self.node, "sequence")
        extra = {"data": step["jpeg"], "bytesused": len(step["jpeg"])} if "jpeg" in step else {}
        assert self.k.fill(self.node, timestamp=divmod(stamp, 1_000_000),
                           short_by=step.get("short_by", 0), flags=step.get("flags", 0), **extra)
        self.sequences.append(seq)
        self.stamps.append(stamp)
        # However long the command meant to wait, this frame is the one it gets.
        frame = dev.wait_frame(PATIENCE_S)
        assert frame is not None, "the library never handed out the filled buffer"
        return frame


def steady(n: int, age_us: int = 0, base: int | None = None):
    """n frames PERIOD_US apart, ending `age_us` before now (as of planning)."""
    base = (now_us() - age_us - n * PERIOD_US) if base is None else base
    return [{"at": base + i * PERIOD_US} for i in range(n)]


def run(capsys, argv):
    code = cli.main(argv)
    out, err = capsys.readouterr()
    assert "Traceback" not in err and "Traceback" not in out
    return code, out, err


SUMMARY = {
    "received": r"^Frames received: (\d+) \((\d+) incomplete\)$",
    "rate": r"^Rate: ([\d.]+) fps by frame timestamps",
    "skipped": r"^Frames skipped: (\d+) ",
    "ages": r"^Frame age when taken: min (-?[\d.]+) ms / median (-?[\d.]+) ms / max (-?[\d.]+) ms$",
    "size": r"^Size: (.*)$",
}
VERBOSE = re.compile(r"^frame (\d+): timestamp (\d+) us, age (-?[\d.]+) ms( \(incomplete\))?$", re.M)


def summary(out: str, key: str):
    m = re.search(SUMMARY[key], out, re.M)
    assert m, f"no {key} line in:\n{out}"
    return m.groups() if len(m.groups()) > 1 else m.group(1)


# ---- list ---------------------------------------------------------------------------------------


class TestList:
    @pytest.mark.parametrize("argv", [[], ["list"]], ids=["no-command", "list"])
    def test_no_capture_device_says_so_and_succeeds(self, kernel, capsys, argv):
        kernel.add_entry("null")
        add_metadata_node(kernel, "video0")  # present, but no capture node
        assert run(capsys, argv) == (0, "No V4L2 capture devices found.\n", "")

    def test_every_camera_with_each_of_its_modes(self, kernel, capsys):
        add_camera(kernel, "video0", "Desk Cam", [("YUYV", 640, 480, [30, 15]), ("NV12", 320, 240, [60])])
        add_metadata_node(kernel, "video1")
        kernel.add_entry("null")
        add_camera(kernel, "video2", "Lab Cam", [("YUYV", 1280, 720, [10])])
        add_camera(kernel, "video3", "Odd Cam", [])
        code, out, err = run(capsys, ["list"])
        assert (code, err) == (0, "")
        # In the driver's order, one line per size and format with its rates; the metadata node
        # is skipped and the indexes close up behind it.
        assert out == (
            "[0] Desk Cam (/dev/video0)\n"
            "    stable id fake_v4l2:platform:fake-video0, bus platform:fake-video0\n"
            "    YUY2  640x480  30, 15 fps\n"
            "    NV12  320x240  60 fps\n"
            "[1] Lab Cam (/dev/video2)\n"
            "    stable id fake_v4l2:platform:fake-video2, bus platform:fake-video2\n"
            "    YUY2  1280x720  10 fps\n"
            "[2] Odd Cam (/dev/video3)\n"
            "    stable id fake_v4l2:platform:fake-video3, bus platform:fake-video3\n"
            "    no MJPEG, YUY2 or NV12 modes\n")

    def test_a_usb_camera_shows_its_controller(self, kernel, capsys):
        add_camera(kernel, "video0", "Desk Cam", [("YUYV", 640, 480, [30])])
        kernel.set_usb("video0", 0x046D, 0x0825, "SN1", port="1.4")
        code, out, err = run(capsys, ["list"])
        assert (code, err) == (0, "")
        # Cameras on one controller share its bandwidth: a STREAMON refused with ENOSPC says so.
        assert out.splitlines()[1:3] == [
            "    stable id usb:046d:0825:serial=SN1:if=00:index=0, bus usb-0000:00:14.0-1.4",
            "    USB controller 0000:00:14.0"]

    def test_sizes_and_formats_grouped_in_the_drivers_order(self, kernel, capsys):
        add_camera(kernel, "video0", "Cam", [
            ("MJPG", 1280, 720, [30]),
            ("YUYV", 1920, 1080, [5]), ("YUYV", 640, 480, [30, 25, 15]),
            ("NV12", 640, 480, [30]), ("NV12", 320, 180, [60, 30])])
        kernel.add_interval("video0", "MJPG", 1280, 720, 2, 25)  # 12.5 fps, as vivid has it
        code, out, err = run(capsys, ["list"])
        assert (code, err) == (0, "")
        assert out.splitlines()[2:] == [
            "    MJPEG 1280x720   30, 12.5 fps",
            "    YUY2  1920x1080  5 fps",
            "    YUY2  640x480    30, 25, 15 fps",
            "    NV12  640x480    30 fps",
            "    NV12  320x180    60, 30 fps"]

    @pytest.mark.parametrize("fps, text", [(30, "30"), (12.5, "12.5"), (1 / 3, "0.333"),
                                           (29.97002997, "29.97"), (0.0, "0")])
    def test_rates_without_trailing_zeros(self, fps, text):
        from korvex.cli import listing

        assert listing.rate_text(fps) == text

    def test_nodes_the_user_may_not_open_are_named_instead_of_no_device(self, kernel, capsys):
        import errno

        add_camera(kernel, "video0", "Locked")
        add_camera(kernel, "video1", "Locked too")
        for node in ("video0", "video1"):
            kernel.fail(node, "open", 0, errno.EACCES)
        code, out, err = run(capsys, ["list"])
        assert (code, out) == (1, "")
        assert "No V4L2 capture devices found" not in err
        assert re.fullmatch(r"python -m korvex list: error: no V4L2 capture device this user may "
                            r"open: permission denied opening /dev/video0, /dev/video1; .*group.*"
                            r"log in again\n", err), err
        # grab says the same where it counts the cameras.
        code, out, err = run(capsys, ["grab"])
        assert code == 1
        assert "(no capture devices present; permission denied opening /dev/video0, /dev/video1;" in err

    def test_a_refused_node_beside_listed_cameras_is_named_after_them(self, kernel, capsys):
        import errno

        add_camera(kernel, "video0", "Open", [("YUYV", 640, 480, [30])])
        add_camera(kernel, "video1", "Locked")
        kernel.fail("video1", "open", 0, errno.EPERM)
        add_camera(kernel, "video2", "Broken")
        kernel.fail("video2", "open", 0, errno.EIO)  # not a permission: passed over as before
        code, out, err = run(capsys, ["list"])
        assert (code, err) == (0, "")
        lines = out.splitlines()
        assert lines[:1] + lines[2:3] == ["[0] Open (/dev/video0)", "    YUY2  640x480  30 fps"]
        assert lines[3].startswith("Not listed: permission denied opening /dev/video1; ")
        assert len(lines) == 4


# ---- grab: the stream report --------------------------------------------------------------------


class TestGrabReport:
    def test_a_steady_stream_from_the_driver_thread(self, kernel, capsys):
        # Real time, the fake's own clock. A frame is lost only if this process goes unscheduled
        # for a whole period (the library keeps just the newest frame), so the rate is low enough
        # that a loaded machine does not lose one; exact gap arithmetic is the table below.
        add_camera(kernel, "video0", "Fake Camera")
        kernel.set_rate("video0", 10)
        code, out, err = run(capsys, ["grab", "--frames", "8", "--fps", "10", "--verbose"])
        assert code == 0, err
        assert summary(out, "received") == ("8", "0")
        rows = VERBOSE.findall(out)
        stamps = [int(ts) for _, ts, _, _ in rows]
        assert len(stamps) == 8 and stamps == sorted(stamps)
        # The rate is the one the frames' own stamps show, and the driver never runs ahead of its
        # schedule (a starved machine may make it slower, which is then what is reported).
        rate = float(summary(out, "rate"))
        assert rate == pytest.approx(7e6 / (stamps[-1] - stamps[0]), abs=0.06)
        assert 0 < rate <= 10 * 1.1
        # The fake's driver thread stamps when it delivers, so a starved machine can leave a real
        # gap between stamps; the report must count exactly the gaps the stamps show, and none
        # where there are none.
        steps = [b - a for a, b in zip(stamps, stamps[1:])]
        median = sorted(steps)[len(steps) // 2]
        skipped = int(summary(out, "skipped"))
        if all(step <= 1.5 * median for step in steps):
            assert skipped == 0, out
        else:
            assert skipped >= 1, out
        assert kernel.state("video0", "frames_dropped") == 0
        ages = [float(a) for _, _, a, _ in rows]
        # Only the sign and the unit are judged: a stalled host may hand a frame over late.
        assert all(0 <= a < 60_000 for a in ages)
        lo, mid, hi = (float(x) for x in summary(out, "ages"))
        assert (lo, hi) == (min(ages), max(ages)) and lo <= mid <= hi
        assert summary(out, "size") == "640x480 YUY2 (as requested)"

    @pytest.mark.parametrize("slots, skipped, rate", [
        ([0, 1, 2, 3, 4, 5, 6, 7], 0, 25.0),
        ([0, 1, 2, 5, 6, 7, 8], 2, 18.75),                # one gap of three intervals
        ([0, 1, 2, 3, 6, 7, 8, 9, 11, 12], 3, 18.75),    # gaps of three and of two intervals
        ([0, 1.3, 2, 3.2, 4, 5.3, 6], 0, 25.0),          # jitter, every gap under 1.5x
        ([0, 1, 2, 3, 4.6, 5.6, 6.6], 1, 6 / 0.264),     # one gap just over 1.5x
    ], ids=["steady", "one-gap", "two-gaps", "jitter", "just-over"])
    def test_skipped_frames_from_timestamp_gaps(self, kernel, capsys, monkeypatch, slots, skipped, rate):
        add_camera(kernel, "video0", "Fake Camera")
        base = now_us() - 10_000_000
        Feeder(kernel, "video0", [{"at": base + round(s * PERIOD_US)} for s in slots], monkeypatch)
        code, out, err = run(capsys, ["grab", "--frames", str(len(slots)), "--fps", "25"])
        assert code == 0, err
        assert summary(out, "received") == (str(len(slots)), "0")
        assert int(summary(out, "skipped")) == skipped
        assert float(summary(out, "rate")) == pytest.approx(rate, abs=0.06)

    @pytest.mark.parametrize("sequences, dropped", [
        ([0, 1, 2, 3, 4], 0),
        ([0, 1, 4, 5, 9], 5),                       # the driver skipped 2, 3 and 6 to 8
        ([2**32 - 2, 2**32 - 1, 0, 2], 1),           # across the 32-bit wrap: only 1 is missing
    ], ids=["none", "gaps", "wrap"])
    def test_dropped_frames_from_the_drivers_sequence_numbers(self, kernel, capsys, monkeypatch,
                                                             sequences, dropped):
        add_camera(kernel, "video0", "Fake Camera")
        plan = steady(len(sequences))
        for step, seq in zip(plan, sequences):
            step["sequence"] = seq
        Feeder(kernel, "video0", plan, monkeypatch)
        code, out, err = run(capsys, ["grab", "--frames", str(len(sequences))])
        assert code == 0, err
        assert re.search(rf"^Frames dropped: {dropped} \(by the driver's sequence numbers", out, re.M), out
        # The timestamps are steady: the gaps show only in the sequence numbers.
        assert summary(out, "skipped") == "0"

    @pytest.mark.parametrize("argv, granted", [
        (["--fps", "25"], "Granted: 640x480 YUY2 at 25 fps (interval 1/25 s), as asked"),
        (["--size", "700x500", "--fps", "20", "--format", "NV12"],
         "Granted: 640x480 NV12 at 25 fps (interval 1/25 s), asked 700x500 NV12 at 20 fps"),
    ], ids=["as-asked", "rounded"])
    def test_the_mode_the_driver_granted_is_told_before_the_frames(self, kernel, capsys, monkeypatch,
                                                                  argv, granted):
        add_camera(kernel, "video0", "Fake Camera")  # vivid's sizes and rates, nearest one taken
        Feeder(kernel, "video0", steady(2), monkeypatch)
        code, out, err = run(capsys, ["grab", "--frames", "2", "--verbose", *argv])
        assert code == 0, err
        lines = out.splitlines()
        assert lines[1] == granted
        assert lines[2].startswith("frame 1: ")

    def test_waiting_for_frames_is_no_busy_loop(self, kernel, capsys, monkeypatch):
        # Frames at 5 fps for 1.5 s: the command wakes for each frame and each progress line,
        # not in a loop of empty polls (the old poll woke every 20 ms, 75 times here).
        add_camera(kernel, "video0", "Fake Camera")
        kernel.set_rate("video0", 5)
        feeder = Feeder(kernel, "video0", [], monkeypatch)
        code, out, err = run(capsys, ["grab", "--seconds", "1.5", "--fps", "5"])
        assert code == 0, err
        received = int(summary(out, "received")[0])
        assert 0 < received <= 9
        assert feeder.calls <= received + 5

    def test_each_frames_timestamp_and_age_when_taken(self, kernel, capsys, monkeypatch):
        add_camera(kernel, "video0", "Fake Camera")
        planned_ms = [100, 400, 250, 700, 50]
        feeder = Feeder(kernel, "video0", [{"age": ms * 1000} for ms in planned_ms], monkeypatch)
        code, out, err = run(capsys, ["grab", "--frames", "5", "--verbose"])
        assert code == 0, err
        rows = VERBOSE.findall(out)
        assert [int(n) for n, _, _, _ in rows] == [1, 2, 3, 4, 5]
        assert [int(ts) for _, ts, _, _ in rows] == feeder.stamps
        ages = [float(a) for _, _, a, _ in rows]
        # Taken after the fill, never before it: a wrong clock or unit lands far outside even the
        # 10 s allowed for a starved machine to hand the frame over.
        for got, planned in zip(ages, planned_ms):
            assert planned <= got < planned + 10_000
        lo, mid, hi = (float(x) for x in summary(out, "ages"))
        assert (lo, mid, hi) == (min(ages), sorted(ages)[2], max(ages))

    @pytest.mark.parametrize("flags, stamps, reason", [
        (0, "CLOCK_MONOTONIC, end of frame",
         "the driver stamps CLOCK_MONOTONIC at the end of each frame's period, which can lie "
         "ahead of the moment it hands the frame over"),
        (0x10000, "CLOCK_MONOTONIC, start of exposure",
         "the driver stamps CLOCK_MONOTONIC at the start of exposure, yet these stamps lie ahead"),
        (0x4000, "copied from the frames fed in, end of frame",
         "the driver copies its timestamps from the frames fed into it: not capture times"),
    ], ids=["monotonic-eof", "monotonic-soe", "copied"])
    def test_negative_ages_are_explained_by_how_the_buffers_say_they_were_stamped(
            self, kernel, capsys, monkeypatch, flags, stamps, reason):
        add_camera(kernel, "video0", "Fake Camera")
        # Stamped ahead of the hand-over, as vivid stamps the end of a frame not yet due; by 3 s,
        # so that a starved machine handing the frame over late still sees a negative age.
        Feeder(kernel, "video0", [{"age": -3_000_000, "flags": flags}] * 3, monkeypatch)
        code, out, err = run(capsys, ["grab", "--frames", "3"])
        assert code == 0, err
        lo, _, hi = (float(x) for x in summary(out, "ages"))
        assert lo < 0 and hi < 0
        assert f"\n  (negative ages: {reason}" in out
        assert f"\nTimestamps: {stamps} (as the driver's buffers state)\n" in out

    def test_ages_of_zero_or_more_need_no_explanation(self, kernel, capsys, monkeypatch):
        add_camera(kernel, "video0", "Fake Camera")
        Feeder(kernel, "video0", steady(3), monkeypatch)
        code, out, err = run(capsys, ["grab", "--frames", "3"])
        assert code == 0, err
        assert "negative ages" not in out
        assert "\nTimestamps: CLOCK_MONOTONIC, end of frame (as the driver's buffers state)\n" in out

    def test_frames_without_planes_count_as_incomplete(self, kernel, capsys, monkeypatch):
        add_camera(kernel, "video0", "Fake Camera")
        plan = steady(6)
        plan[1]["short_by"] = plan[4]["short_by"] = 1
        Feeder(kernel, "video0", plan, monkeypatch)
        code, out, err = run(capsys, ["grab", "--frames", "6", "--verbose"])
        assert code == 0, err
        assert summary(out, "received") == ("6", "2")
        marked = [int(n) for n, _, _, flag in VERBOSE.findall(out) if flag]
        assert marked == [2, 5]
        assert summary(out, "skipped") == "0"  # delivered, only short: not lost

    @pytest.mark.parametrize("size, expected", [
        ("640x480", "640x480 NV12 (as requested)"),
        ("700x500", "640x480 NV12 (differs from the requested 700x500: the driver chose it)"),
        ("320x180", "320x180 NV12 (as requested)"),
    ])
    def test_the_size_frames_carry_is_reported_against_the_request(
            self, kernel, capsys, monkeypatch, size, expected):
        add_camera(kernel, "video0", "Fake Camera")  # vivid's sizes, nearest one taken
        Feeder(kernel, "video0", steady(3), monkeypatch)
        code, out, err = run(capsys, ["grab", "--frames", "3", "--format", "NV12", "--size", size])
        assert code == 0, err
        assert summary(out, "size") == expected
        w, h = expected.split()[0].split("x")
        assert (kernel.state("video0", "width"), kernel.state("video0", "height")) == (int(w), int(h))

    @pytest.mark.parametrize("device", ["1", "/dev/video2", "/dev/v4l/by-id/usb-Second_SN2-video-index0",
                                        "usb:046d:0825:serial=SN2:if=00:index=0", "own link"],
                             ids=["index", "node", "by-id link", "stable id", "a link of the user's own"])
    def test_device_by_index_node_path_link_or_stable_id(self, kernel, capsys, monkeypatch, tmp_path,
                                                         device):
        if device == "own link":  # as a udev SYMLINK rule makes one
            link = tmp_path / "camera"
            link.symlink_to("/dev/video2")
            device = str(link)
        add_camera(kernel, "video0", "First")
        add_metadata_node(kernel, "video1")
        add_camera(kernel, "video2", "Second")
        kernel.set_usb("video2", 0x046D, 0x0825, "SN2")
        Feeder(kernel, "video2", steady(2), monkeypatch)
        code, out, err = run(capsys, ["grab", device, "--frames", "2"])
        assert code == 0, err
        assert out.startswith("Streaming from [1] Second (/dev/video2) at 640x480 30 fps YUY2\n")
        assert summary(out, "received") == ("2", "0")
        assert kernel.calls("video0", "streamon") == 0

    @pytest.mark.parametrize("tty", [False, True], ids=["pipe", "terminal"])
    def test_progress_while_streaming(self, kernel, capsys, monkeypatch, tty):
        class Terminal(io.StringIO):
            def isatty(self):
                return True

        add_camera(kernel, "video0", "Fake Camera")
        kernel.set_rate("video0", 20)
        if tty:
            monkeypatch.setattr(sys, "stderr", Terminal())
        code, out, err = run(capsys, ["grab", "--seconds", "1.5", "--fps", "20"])
        if tty:
            err = sys.stderr.getvalue()
        assert code == 0
        line = r"\s*\d+\.\d s  \d+ frames  [\d.]+ fps  last age [\d.]+ ms"
        if tty:
            # One line rewritten in place, and wiped before the report.
            assert "\n" not in err
            erase = "\r\x1b[K"  # to the line's start, then erase to its end
            assert len(re.findall(re.escape(erase) + line, err)) >= 2
            assert err.endswith(erase)
        else:
            assert "\r" not in err
            lines = err.splitlines()
            assert lines and all(re.fullmatch(line, ln) for ln in lines)
        assert summary(out, "received")[1] == "0"


# ---- grab: snapshots ----------------------------------------------------------------------------


def reference_rgb(y: int, u: int, v: int) -> tuple[int, int, int]:
    """BT.601 limited range, textbook coefficients, one pixel at a time."""
    c, d, e = y - 16, u - 128, v - 128
    clamp = lambda x: max(0, min(255, round(x)))  # noqa: E731
    return (clamp(1.164 * c + 1.596 * e),
            clamp(1.164 * c - 0.392 * d - 0.813 * e),
            clamp(1.164 * c + 2.017 * d))


def yuv_at(raw: bytes, fourcc: str, w: int, h: int, x: int, y: int) -> tuple[int, int, int]:
    if fourcc == "YUYV":  # Y0 U Y1 V: each pair of pixels shares one U and one V
        pair = y * w * 2 + (x // 2) * 4
        return raw[y * w * 2 + x * 2], raw[pair + 1], raw[pair + 3]
    # NV12: the UV plane follows the Y plane; one U,V pair per 2x2 block
    uv = w * h + (y // 2) * w + (x // 2) * 2
    return raw[y * w + x], raw[uv], raw[uv + 1]


class TestSnapshot:
    PIXELS = [(0, 0), (1, 0), (0, 1), (1, 1), (2, 3), (3, 2), (17, 9), (100, 50), (101, 51),
              (250, 33), (251, 34), (160, 90), (319, 0), (0, 179), (318, 178), (319, 179)]

    @pytest.mark.parametrize("fmt, fourcc", [("YUY2", "YUYV"), ("NV12", "NV12")])
    def test_png_holds_the_last_complete_frame_converted(self, kernel, capsys, monkeypatch, tmp_path,
                                                         fmt, fourcc):
        from PIL import Image

        add_camera(kernel, "video0", "Fake Camera")
        plan = steady(4)
        plan[3]["short_by"] = 1  # the last frame arrives short: the one before it is saved
        feeder = Feeder(kernel, "video0", plan, monkeypatch)
        png = tmp_path / "shot.png"
        code, out, err = run(capsys, ["grab", "--frames", "4", "--format", fmt, "--size", "320x180",
                                      "--snapshot", str(png)])
        assert code == 0, err
        assert f"Snapshot: {png} (320x180, timestamp {feeder.stamps[2]} us)" in out

        w, h = 320, 180
        size = w * h * 2 if fourcc == "YUYV" else w * h * 3 // 2
        raw = pattern(feeder.sequences[2], size, fourcc)
        with Image.open(png) as img:
            assert (img.format, img.mode, img.size) == ("PNG", "RGB", (w, h))
            got = {p: img.getpixel(p) for p in self.PIXELS}
        want = {p: reference_rgb(*yuv_at(raw, fourcc, w, h, *p)) for p in self.PIXELS}
        # Unclamped values must be among them, or the comparison would prove little.
        assert sum(0 < c < 255 for rgb in want.values() for c in rgb) >= 10
        for p in self.PIXELS:
            # The library's conversion (libyuv) rounds in fixed point: within 3 of the textbook.
            assert got[p] == pytest.approx(want[p], abs=3), f"pixel {p}"

    @pytest.mark.parametrize("asked, name, fourcc", [
        ("GREY", "GREY", "GREY"), ("y16", "Y16", "Y16 "), ("Y10", "Y10", "Y10 "),
        ("Y12", "Y12", "Y12 "), ("UYVY", "UYVY", "UYVY"), ("I420", "I420", "YU12"),
        ("yu12", "I420", "YU12")])
    def test_every_streamed_format_grabs_and_saves_its_picture(self, kernel, capsys, monkeypatch,
                                                              tmp_path, asked, name, fourcc):
        from PIL import Image

        add_camera(kernel, "video0", "Fake Camera", [(fourcc, 320, 180, [30])])
        Feeder(kernel, "video0", steady(2), monkeypatch)
        png = tmp_path / "shot.png"
        code, out, err = run(capsys, ["grab", "--frames", "2", "--format", asked, "--size",
                                      "320x180", "--snapshot", str(png)])
        assert code == 0, err
        assert re.search(rf"^Size: 320x180 {name} \(as requested\)$", out, re.M), out
        assert re.search(r"^Frames received: 2 \(0 incomplete\)$", out, re.M), out
        with Image.open(png) as img:
            assert (img.format, img.mode, img.size) == ("PNG", "RGB", (320, 180))

    def test_an_mjpeg_grab_saves_the_newest_frame_that_decodes(self, kernel, capsys, monkeypatch,
                                                              tmp_path):
        import numpy as np
        from PIL import Image

        add_camera(kernel, "video0", "Fake Camera", [("MJPG", 320, 240, [30])])
        pictures = [np.full((240, 320, 3), (40 * i, 200 - 40 * i, 90), np.uint8) for i in range(3)]
        for img in pictures:
            img[100:140, 50:250] = (250, 250, 10)
        jpegs = [io.BytesIO() for _ in pictures]
        for img, buf in zip(pictures, jpegs):
            Image.fromarray(img).save(buf, "JPEG", quality=90)
        plan = steady(3)
        plan[0]["jpeg"], plan[1]["jpeg"] = jpegs[0].getvalue(), jpegs[1].getvalue()
        last = jpegs[2].getvalue()
        plan[2]["jpeg"] = last[:len(last) // 2]  # cut short, as after lost USB packets
        feeder = Feeder(kernel, "video0", plan, monkeypatch)
        png = tmp_path / "shot.png"
        code, out, err = run(capsys, ["grab", "--format", "mjpeg", "--size", "320x240",
                                      "--frames", "3", "--snapshot", str(png)])
        assert code == 0, err
        assert out.startswith("Streaming from [0] Fake Camera (/dev/video0) at 320x240 30 fps MJPEG\n")
        assert summary(out, "received") == ("3", "0")  # a frame is not decoded to be counted
        assert summary(out, "size") == "320x240 MJPEG (as requested)"
        assert f"Snapshot: {png} (320x240, timestamp {feeder.stamps[1]} us)" in out
        with Image.open(png) as img:
            got = np.asarray(img.convert("RGB")).astype(int)
        want = np.asarray(Image.open(jpegs[1]).convert("RGB")).astype(int)
        assert np.abs(got - want).max() <= 2

    def test_no_complete_frame_means_no_snapshot_and_failure(self, kernel, capsys, monkeypatch, tmp_path):
        add_camera(kernel, "video0", "Fake Camera")
        plan = steady(2)
        for step in plan:
            step["short_by"] = 1
        Feeder(kernel, "video0", plan, monkeypatch)
        png = tmp_path / "shot.png"
        code, out, err = run(capsys, ["grab", "--frames", "2", "--snapshot", str(png)])
        assert code == 1
        assert "no complete frame to save as a snapshot" in err
        assert summary(out, "received") == ("2", "2")
        assert not png.exists()


    @pytest.mark.parametrize("name, fmt, lossless", [
        ("shot.bmp", "BMP", True), ("shot.TIFF", "TIFF", True), ("shot.jpg", "JPEG", False)])
    def test_the_extension_names_the_format_written(self, kernel, capsys, monkeypatch, tmp_path,
                                                     name, fmt, lossless):
        from PIL import Image

        add_camera(kernel, "video0", "Fake Camera")
        feeder = Feeder(kernel, "video0", steady(2), monkeypatch)
        path = tmp_path / name
        code, out, err = run(capsys, ["grab", "--frames", "2", "--size", "320x180",
                                      "--snapshot", str(path)])
        assert code == 0, err
        raw = pattern(feeder.sequences[1], 320 * 180 * 2, "YUYV")
        with Image.open(path) as img:
            assert (img.format, img.mode, img.size) == (fmt, "RGB", (320, 180))
            if lossless:
                for p in TestSnapshot.PIXELS:
                    want = reference_rgb(*yuv_at(raw, "YUYV", 320, 180, *p))
                    assert img.getpixel(p) == pytest.approx(want, abs=3), f"pixel {p}"

    @pytest.mark.parametrize("name, message", [
        ("shot.txt", r"\.txt names no image format that can be written"),
        ("shot", r"no extension to tell the image format by"),
        ("a-folder.png", r"Is a directory"),
    ])
    def test_a_path_that_cannot_be_written_is_refused_before_the_grab(
            self, kernel, capsys, tmp_path, name, message):
        add_camera(kernel, "video0", "Fake Camera")
        (tmp_path / "a-folder.png").mkdir()
        code, out, err = run(capsys, ["grab", "--frames", "1", "--snapshot", str(tmp_path / name)])
        assert (code, out) == (2, "")
        assert re.search(r"argument --snapshot: cannot write '.*': " + message, err), err
        assert kernel.calls("video0", "open") == 0
        assert sorted(q.name for q in tmp_path.iterdir()) == ["a-folder.png"]

    def test_a_folder_refusing_new_files_is_refused_before_the_grab(self, kernel, capsys):
        # sysfs takes no new files, even from root (who passes every permission bit).
        add_camera(kernel, "video0", "Fake Camera")
        code, out, err = run(capsys, ["grab", "--snapshot", "/sys/korvex-shot.png"])
        assert code == 2
        assert re.search(r"cannot write '/sys/korvex-shot.png': (Permission denied|Read-only)", err), err
        assert kernel.calls("video0", "open") == 0

    def test_a_failed_grab_leaves_an_existing_file_as_it_was(self, kernel, capsys, monkeypatch,
                                                            tmp_path):
        add_camera(kernel, "video0", "Fake Camera")
        Feeder(kernel, "video0", [{"age": 0, "short_by": 1}], monkeypatch)
        png = tmp_path / "shot.png"
        png.write_bytes(b"yesterday's picture")
        code, out, err = run(capsys, ["grab", "--frames", "1", "--snapshot", str(png)])
        assert code == 1
        assert png.read_bytes() == b"yesterday's picture"


# ---- grab: interruption and loss of the camera --------------------------------------------------


class TestGrabEnds:
    def test_ctrl_c_stops_reports_and_exits_130(self, kernel, capsys, monkeypatch):
        add_camera(kernel, "video0", "Fake Camera")
        Feeder(kernel, "video0", steady(3) + [KeyboardInterrupt], monkeypatch)
        code, out, err = run(capsys, ["grab", "--frames", "100"])
        assert code == 130
        assert "Interrupted." in err
        assert summary(out, "received") == ("3", "0")
        assert kernel.state("video0", "streaming") == 0
        assert kernel.calls("video0", "streamoff") == 1

    def test_a_camera_unplugged_mid_stream_ends_the_grab(self, kernel, capsys, monkeypatch):
        add_camera(kernel, "video0", "Fake Camera")
        Feeder(kernel, "video0", steady(2) + ["unplug"], monkeypatch)
        code, out, err = run(capsys, ["grab", "--frames", "100", "--fps", "1"])
        assert code == 1
        assert "the camera was disconnected" in err
        assert summary(out, "received") == ("2", "0")
        # Told by the hot-plug notice, not by the stall time-out (2 s + 3 s at 1 fps), which says
        # so in words of its own: judged by what ended the grab, not by how long it took.
        assert "no frame arrived" not in err


    def test_a_stream_that_dies_ends_the_grab_with_its_cause(self, kernel, capsys, monkeypatch):
        add_camera(kernel, "video0", "Fake Camera")
        Feeder(kernel, "video0", steady(2) + ["stream_error"], monkeypatch)
        code, out, err = run(capsys, ["grab", "--frames", "100", "--fps", "1"])
        assert code == 1
        assert re.search(r"^python -m korvex grab: error: the stream died: .*Input/output error", err, re.M), err
        assert summary(out, "received") == ("2", "0")


# ---- controls ------------------------------------------------------------------------------------


def camera_with_controls(k):
    add_camera(k, "video0", "Fake Camera")
    k.add_camera_controls("video0")  # the fake's preset, modelled on vivid and uvcvideo


class TestControls:
    def test_listed_as_v4l2_ctl_lists_them(self, kernel, capsys):
        camera_with_controls(kernel)
        code, out, err = run(capsys, ["controls"])
        assert (code, err) == (0, "")
        lines = out.splitlines()
        assert lines[:3] == ["", "User Controls", ""]
        for line in [
            "                     brightness 0x00980900 (int)    : min=0 max=255 step=1 default=128 value=128 flags=slider",
            "                           gain 0x00980913 (int)    : min=0 max=255 step=1 default=100 value=100 flags=inactive, volatile",
            "        white_balance_automatic 0x0098090c (bool)   : default=1 value=1 flags=update",
            "           power_line_frequency 0x00980918 (menu)   : min=0 max=2 default=1 value=1 (50 Hz)",
            "\t\t\t\t2: 60 Hz",
            "                         button 0x0098f000 (button) : flags=write-only, execute-on-write",
            "                integer_64_bits 0x0098f003 (int64)  : min=-9223372036854775808 max=9223372036854775807 step=1 default=0 value=0",
            "                         string 0x0098f005 (str)    : min=2 max=4 step=1 value='  '",
            "                        bitmask 0x0098f006 (bitmask): max=0x8000250f default=0x80000250 value=0x80000250",
            "                   integer_menu 0x0098f007 (intmenu): min=1 max=4 default=2 value=2 (2 0x2)",
            "\t\t\t\t4: 5000000000 (0x12a05f200)",
            "      read_only_integer_32_bits 0x0098f008 (int)    : min=0 max=255 step=1 default=0 value=0 flags=read-only",
            "Camera Controls",
        ]:
            assert line in lines, line
        # A menu with a gap lists the entries it has.
        menu = lines.index("                           menu 0x0098f004 (menu)   : min=1 max=4 default=3 value=3 (Menu Item 3)")
        assert lines[menu + 1:menu + 4] == ["\t\t\t\t1: Menu Item 1", "\t\t\t\t3: Menu Item 3", "\t\t\t\t4: Menu Item 4"]

    @pytest.mark.parametrize("assignment, said, cid, held", [
        ("brightness=200", "brightness: set to 200, the driver kept 200", 0x00980900, 200),
        ("zoom_absolute=900", "zoom_absolute: set to 900, the driver kept 500", 0x009A090D, 500),
        ("power_line_frequency=60 Hz", "power_line_frequency: set to 60 Hz, the driver kept 60 Hz", 0x00980918, 2),
        ("power_line_frequency=0", "power_line_frequency: set to 0, the driver kept Disabled", 0x00980918, 0),
        ("white_balance_automatic=off", "white_balance_automatic: set to off, the driver kept False", 0x0098090C, 0),
        ("bitmask=0x250f", "bitmask: set to 0x250f, the driver kept 9487", 0x0098F006, 0x250F),
        ("button=1", "button: pressed", 0x0098F000, 1),
    ], ids=["int", "clamped", "menu-by-name", "menu-by-index", "bool", "bitmask", "button"])
    def test_set_reaches_the_camera_and_says_what_the_driver_kept(self, kernel, capsys, assignment,
                                                                  said, cid, held):
        camera_with_controls(kernel)
        code, out, err = run(capsys, ["controls", "0", "--set", assignment])
        assert (code, out, err) == (0, said + "\n", "")
        assert kernel.control_value("video0", cid) == held

    def test_several_sets_in_order(self, kernel, capsys):
        camera_with_controls(kernel)
        code, out, err = run(capsys, ["controls", "--set", "auto_exposure=Manual Mode",
                                      "exposure_time_absolute=100"])
        assert code == 0, err
        assert out.splitlines() == ["auto_exposure: set to Manual Mode, the driver kept Manual Mode",
                                    "exposure_time_absolute: set to 100, the driver kept 100"]
        assert kernel.control_value("video0", 0x009A0902) == 100

    @pytest.mark.parametrize("argv, message", [
        (["--set", "nosuch=1"], r"/dev/video0 has no control 'nosuch' \(its controls: brightness, contrast, "),
        (["--set", "brightness"], r"--set wants NAME=VALUE, got 'brightness'"),
        (["--set", "brightness=bright"], r"brightness takes a whole number, not 'bright'"),
        (["--set", "boolean=maybe"], r"boolean takes 0 or 1 \(or true/false, on/off\), not 'maybe'"),
        (["--set", "menu=Menu Item 2"], r"menu"),
        (["--set", "exposure_time_absolute=100"], r"exposure_time_absolute.*Permission denied"),
        (["--set", "read_only_integer_32_bits=1"], r"read_only_integer_32_bits"),
        (["--set", "string=too long"], r"string"),
    ], ids=["unknown", "no-value", "not-a-number", "not-a-bool", "menu-gap", "refused", "read-only",
            "too-long"])
    def test_a_set_that_cannot_be_done_is_one_line_and_status_1(self, kernel, capsys, argv, message):
        camera_with_controls(kernel)
        code, out, err = run(capsys, ["controls", *argv])
        assert (code, out) == (1, "")
        assert re.fullmatch(r"python -m korvex controls: error: .*\n", err), err
        assert re.search(message, err), err

    def test_a_camera_without_controls_says_so(self, kernel, capsys):
        add_camera(kernel, "video0", "Plain")
        assert run(capsys, ["controls"]) == (0, "/dev/video0 has no controls.\n", "")


# ---- bad command lines and failures -------------------------------------------------------------


def two_cameras(k):
    add_camera(k, "video0", "First")
    add_metadata_node(k, "video1")
    add_camera(k, "video2", "Second")


def failing(call, error=errno.EIO, nth=1):
    def setup(k):
        add_camera(k, "video0", "Fake Camera")
        k.fail("video0", call, nth, error)
    return setup


BAD = [
    # (argv, setup, exit status, message on stderr)
    (["grab", "--bogus"], two_cameras, 2, r"unrecognized arguments: --bogus"),
    (["bogus"], two_cameras, 2, r"invalid choice: 'bogus'"),
    (["grab", "--size", "640by480"], two_cameras, 2, r"argument --size: invalid size '640by480': expected WIDTHxHEIGHT"),
    (["grab", "--size", "0x480"], two_cameras, 2, r"argument --size: invalid size '0x480'"),
    (["grab", "--size"], two_cameras, 2, r"argument --size: expected one argument"),
    (["grab", "--fps", "0"], two_cameras, 2, r"argument --fps: invalid value '0'"),
    (["grab", "--fps", "fast"], two_cameras, 2, r"argument --fps: invalid value 'fast'"),
    (["grab", "--seconds", "-1"], two_cameras, 2, r"argument --seconds: invalid value '-1'"),
    (["grab", "--frames", "3", "--seconds", "1"], two_cameras, 2, r"not allowed with argument --frames"),
    (["grab", "--format", "RGB"], two_cameras, 2, r"argument --format: invalid format 'RGB': "
     r"choose YUY2, NV12, MJPEG, GREY, Y16, Y10, Y12, UYVY or I420$"),
    (["record", "x.mp4", "--format", "GREY"], two_cameras, 2,
     r"argument --format: invalid format 'GREY': choose YUY2, NV12 or MJPEG$"),
    (["grab", "--format", "MJPEG", "--frames", "1"], two_cameras, 1,
     r"cannot start /dev/video0 at 640x480 30 fps MJPEG: Failed to set format: the camera offers no MJPEG$"),
    (["grab", "cam"], two_cameras, 2, r"argument DEVICE: invalid device 'cam'"),
    (["grab", "-1"], two_cameras, 2, r"argument DEVICE: invalid device '-1'"),
    (["grab", "--snapshot", "/no/such/folder/x.png"], two_cameras, 2, r"folder '/no/such/folder' does not exist"),
    (["grab", "2"], two_cameras, 1, r"Device index out of range \(2 capture devices present, indexes 0 to 1\)"),
    (["grab"], lambda k: None, 1, r"Device index out of range \(no capture devices present\)"),
    (["grab", "4294967296"], two_cameras, 1, r"Device index out of range"),
    (["grab", "/dev/video1"], two_cameras, 1, r"/dev/video1 is not a V4L2 capture device \(capture devices: /dev/video0, /dev/video2\)"),
    (["grab", "/dev/video9"], two_cameras, 1, r"/dev/video9 is not a V4L2 capture device"),
    (["grab", "usb:1:2:serial=X"], two_cameras, 1, r"no camera present has the stable id usb:1:2:serial=X "
     r"\(stable ids: fake_v4l2:platform:fake-video0, fake_v4l2:platform:fake-video2\)"),
    (["grab", "--frames", "1"], failing("s_fmt"), 1,
     r"cannot start /dev/video0 at 640x480 30 fps YUY2: Failed to set format: \[Errno 5\] Input/output error$"),
    (["grab", "--frames", "1"], failing("reqbufs"), 1, r"cannot start .*: Failed to request buffers: \[Errno 5\] "),
    (["grab", "--frames", "1"], failing("s_fmt", errno.EBUSY), 1,
     r"cannot start .*: Failed to set format: another program is using the camera \(\[Errno 16\] "
     r"Device or resource busy\)$"),
    (["grab", "/dev/video0", "--frames", "1"], failing("open", errno.EACCES, 0), 1,
     r"cannot open /dev/video0: Failed to open device: /dev/video0: \[Errno 13\] Permission denied: "
     r"/dev/video0 is not open to this user"),
    (["grab", "--frames", "1", "--fps", "30"], lambda k: add_camera(k, "video0", "Silent"), 1,
     r"no frame arrived within 2\.10 s$"),
    (["grab", "--seconds", "0.5"], lambda k: add_camera(k, "video0", "Silent"), 1,
     r"no frame arrived within 0\.5\d s$"),
]


@pytest.mark.parametrize("argv, setup, status, message", BAD, ids=[" ".join(c[0]) or "-" for c in BAD])
def test_bad_arguments_and_failures_give_a_message_and_a_status(kernel, capsys, argv, setup, status, message):
    setup(kernel)
    code, out, err = run(capsys, argv)
    assert code == status
    assert re.search(message, err, re.M), err
    assert kernel.state(None, "streaming") == 0


def test_help_is_not_an_error(kernel, capsys):
    code, out, err = run(capsys, ["grab", "--help"])
    assert code == 0
    for option in ("--size WxH", "--fps N", "--format YUY2|NV12|MJPEG|GREY|Y16|Y10|Y12|UYVY|I420",
                   "--frames N", "--seconds S",
                   "--snapshot FILE.png", "--verbose", "DEVICE"):
        assert option in out


def test_version_is_the_installed_packages(kernel, capsys):
    from importlib.metadata import version

    code, out, err = run(capsys, ["--version"])
    assert (code, out, err) == (0, f"korvex {version('korvex-uvc')}\n", "")
    assert out == f"korvex {__import__('korvex').__version__}\n"


@pytest.mark.parametrize("argv, status, stream, text", [
    ([], 0, "stdout", "No V4L2 capture devices found.\n"),
    (["grab", "--size", "big"], 2, "stderr", "argument --size: invalid size 'big'"),
    (["grab"], 1, "stderr", "Device index out of range (no capture devices present)"),
])
def test_python_dash_m_korvex_exits_with_mains_status(argv, status, stream, text):
    import subprocess

    # A child process's fake starts empty: it lists no camera.
    done = subprocess.run([sys.executable, "-m", "korvex", *argv], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == status
    assert text in getattr(done, stream)
    assert "Traceback" not in done.stderr
