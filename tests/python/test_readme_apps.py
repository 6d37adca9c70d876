"""The README's examples of recording and of the preview, run as they are written against a
camera of the fake kernel (the preview's with a free port, and shown for a moment instead of an
hour)."""

from __future__ import annotations

import pathlib
import re

import av
import pytest

from test_mjpeg import jpeg_of, picture

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"

pytestmark = pytest.mark.usefixtures("no_leaks")


def example(heading):
    """The first python block under the README's `## heading`."""
    text = README.read_text(encoding="utf-8")
    section = text.split(f"\n## {heading}\n", 1)[1].split("\n## ", 1)[0]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_the_recording_example(fake, tmp_path, monkeypatch):
    fake.camera(rate=30)
    fake.set_formats("video0", ["MJPG", "YUYV"])
    frames = [jpeg_of(picture(i, 640, 480)) for i in range(4)]
    fake.set_payloads("video0", frames)
    monkeypatch.chdir(tmp_path)
    code = example("Recording")
    printed = []
    exec(compile(code, "README.md", "exec"), {"print": lambda *a: printed.append(a)})
    n, _, error = printed[0]
    assert error == "no error" and n > 0
    with av.open(str(tmp_path / "event.mkv")) as c:
        demuxed = [p for p in c.demux(video=0) if p.size]
        packets = [bytes(p) for p in demuxed]
        span = float((demuxed[-1].pts - demuxed[0].pts) * demuxed[0].time_base)
    assert len(packets) == n and set(packets) <= set(frames)
    # The second before the save, kept in memory, and the two after it.
    assert span > 2.0, span


def test_the_preview_example(fake, monkeypatch):
    import urllib.request
    fake.camera(rate=30)
    code = example("A live preview in the browser")
    assert "port=8080" in code and "asyncio.sleep(3600)" in code
    code = code.replace("port=8080", "port=0")
    seen = {}

    def show(*args):
        seen["url"] = args[1]

    async def look(_seconds):  # the page, fetched where the example would wait an hour
        import asyncio
        page = await asyncio.to_thread(lambda: urllib.request.urlopen(seen["url"], timeout=10).read())
        seen["page"] = page

    code = code.replace("await asyncio.sleep(3600)", "await look(3600)")
    exec(compile(code, "README.md", "exec"), {"print": show, "look": look})
    assert seen["url"].startswith("http://127.0.0.1:") and b"Controls" in seen["page"]


def test_the_camera_group_example(fake):
    for name in ("video0", "video1"):
        fake.camera(name, rate=25)
    code = example("Camera groups")
    printed = []
    exec(compile(code, "README.md", "exec"), {"print": lambda *a: printed.append(" ".join(map(str, a)))})
    assert printed[0] == "CameraGroup(['/dev/video0', '/dev/video1'], tolerance=0.04)"
    lines = printed[1:]
    assert lines and all(re.fullmatch(r"\d+\.\d ms apart, passed over \(\d+, \d+\)", ln) for ln in lines), lines
    assert all(float(ln.split()[0]) <= 40.0 for ln in lines), lines
