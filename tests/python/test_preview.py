"""The live preview (korvex.preview, `python -m korvex serve`) on the fake kernel, through a plain
HTTP client: MJPEG parts byte for byte (Huffman tables added where missing, a cut-short frame
skipped), raw frames compressed once per frame and only while someone watches, slow and vanishing
clients, the token, the controls, and the command's failures."""

from __future__ import annotations

import io
import socket

import numpy as np
import pytest
from PIL import Image

import korvex
import fake_v4l2
from conftest import PATIENCE, wait_until
from korvex.jpeg import STANDARD_DHT, with_huffman_tables
from korvex.preview import PreviewServer, is_loopback
from preview_client import Served
from test_mjpeg import W, H, jpeg_of, mjpeg_stream, picture, truncated

F = korvex.Format

pytestmark = pytest.mark.usefixtures("no_leaks")


@pytest.fixture
def served():
    made = []

    def serve(dev, **kw):
        s = Served(dev, **kw)
        made.append(s)
        return s

    yield serve
    for s in made:
        s.close()


def decode(jpeg):
    return np.asarray(Image.open(io.BytesIO(jpeg)).convert("RGB")).astype(int)


def send(fake, served_hub, data=None, name="video0"):
    """Fills one buffer and waits until the preview's hub has taken the frame."""
    n = served_hub.stats()["frames"]
    kw = {} if data is None else {"data": data, "bytesused": len(data)}
    assert wait_until(lambda: fake.fill(name, **kw)), "no buffer queued"
    assert wait_until(lambda: served_hub.stats()["frames"] > n), "the hub did not take the frame"


# ---- the Huffman tables ------------------------------------------------------------------------


def test_standard_tables_are_those_libjpeg_writes():
    jpeg = jpeg_of(picture(2))
    tables, i = b"", 2
    while jpeg[i + 1] != 0xDA:
        length = int.from_bytes(jpeg[i + 2:i + 4], "big")
        if jpeg[i + 1] == 0xC4:
            tables += jpeg[i + 4:i + 2 + length]
        i += 2 + length
    assert STANDARD_DHT[4:] == tables
    assert int.from_bytes(STANDARD_DHT[2:4], "big") == len(STANDARD_DHT) - 2


@pytest.mark.parametrize("make, whole", [
    (lambda j: j, True),
    (fake_v4l2.without_huffman_tables, True),
    (truncated, False),
    (lambda j: j[:-2], False),                      # no end marker
    (lambda j: j + b"\x00" * 100, True),            # padded after the end, as cameras do
    (lambda j: b"\x00" + j, False),
    (lambda j: j[:40], False),                      # a segment that runs past the end
    (lambda j: b"", False),
], ids=["whole", "no-tables", "truncated", "no-eoi", "padded", "garbage-first", "cut-in-header",
        "empty"])
def test_with_huffman_tables(make, whole):
    jpeg = jpeg_of(picture(4))
    got = with_huffman_tables(make(jpeg))
    if not whole:
        assert got is None
        return
    assert got is not None
    assert np.array_equal(decode(got), decode(jpeg))
    if b"\xff\xc4" in make(jpeg):
        assert got is make(jpeg) or got == make(jpeg)  # left as it came


# ---- the picture -------------------------------------------------------------------------------


def test_mjpeg_parts_are_the_camera_frames(fake, served):
    dev = mjpeg_stream(fake)
    s = served(dev)
    client = s.stream()
    assert client.status == 200
    assert client.content_type == "multipart/x-mixed-replace; boundary=korvexframe"
    whole = jpeg_of(picture(1))
    bare = fake_v4l2.without_huffman_tables(jpeg_of(picture(2)))
    send(fake, s.hub, whole)
    assert client.part() == whole  # byte for byte
    send(fake, s.hub, truncated(jpeg_of(picture(3))))  # skipped by the preview
    send(fake, s.hub, bare)
    part = client.part()
    assert part == with_huffman_tables(bare) and part.replace(STANDARD_DHT, b"") == bare
    assert s.hub.stats()["skipped"] == 1
    client.close()


def test_each_part_is_closed_at_once_by_the_next_boundary(fake, served):
    # A client cannot know a part has ended before the boundary after it arrives: sent only
    # with the next frame, it would leave every picture a frame period behind in a browser.
    dev = mjpeg_stream(fake)
    s = served(dev)
    client = s.stream()
    whole = jpeg_of(picture(1))
    send(fake, s.hub, whole)
    assert client.part() == whole
    # No frame follows; the boundary is there all the same (the read waits up to PATIENCE).
    assert client.response.readline() == b"--korvexframe\r\n"
    client.close()


def yuy2_bars(w, h):
    """Colour bars (white, yellow, cyan, green, magenta, red, blue, black) in BT.601 limited YUY2,
    and their RGB."""
    rgb = np.array([(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0), (255, 0, 255),
                    (255, 0, 0), (0, 0, 255), (0, 0, 0)], float)
    r, g, b = rgb.T
    y = 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255
    u = 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255
    v = 128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255
    bar = np.arange(w) * 8 // w
    out = np.empty((h, w, 2), np.uint8)
    out[:, :, 0] = np.round(y[bar])
    out[:, 0::2, 1] = np.round(u[bar[0::2]])
    out[:, 1::2, 1] = np.round(v[bar[1::2]])
    picture_rgb = np.broadcast_to(rgb[bar], (h, w, 3))
    return out.tobytes(), picture_rgb


def test_raw_frames_are_compressed_once_and_only_while_watched(fake, served):
    dev = fake.stream(width=W, height=H, fmt=F.YUY2)
    bars, rgb = yuy2_bars(W, H)
    s = served(dev)
    for _ in range(3):  # nobody watches: nothing compressed
        send(fake, s.hub, bars)
    assert s.hub.stats()["encoded"] == 0
    clients = [s.stream() for _ in range(3)]
    parts = [c.part() for c in clients]  # the newest frame, already there
    assert parts[0] == parts[1] == parts[2]
    assert s.hub.stats()["encoded"] == 1
    send(fake, s.hub, bars)
    parts = [c.part() for c in clients]
    assert parts[0] == parts[1] == parts[2]
    assert s.hub.stats()["encoded"] == 2  # once per frame, shared by every client
    got = decode(parts[0])
    # The bars' colours, away from their edges (JPEG blurs those).
    w8 = W // 8
    for k in range(8):
        centre = got[:, k * w8 + w8 // 4:(k + 1) * w8 - w8 // 4]
        assert np.abs(centre - rgb[0, k * w8]).max() <= 12, f"bar {k}"
    for c in clients:
        c.close()


@pytest.mark.parametrize("fmt, mode, sampling", [
    (F.NV12, "RGB", 2), (F.UYVY, "RGB", 2), (F.I420, "RGB", 2), (F.GREY, "L", -1),
    (F.Y10, "L", -1),
], ids=lambda v: v.name if isinstance(v, F) else None)
def test_every_raw_format_is_compressed_from_its_own_planes(fake, served, fmt, mode, sampling):
    from PIL import JpegImagePlugin
    from test_frame_jpeg import FOURCCS, image
    fake.camera()
    fake.set_formats("video0", FOURCCS)
    dev = korvex.open(fake.info())
    dev.start(W, H, 30, fmt)
    fake._devices.append(dev)
    s = served(dev)
    client = s.stream()
    send(fake, s.hub, image(fmt, W, H))
    part = client.part()
    img = Image.open(io.BytesIO(part))
    assert (img.mode, JpegImagePlugin.get_sampling(img)) == (mode, sampling)
    frame = s.hub._frame
    assert frame is not None and frame.format is fmt
    assert part == frame.convert_to_jpeg(korvex.preview.JPEG_QUALITY)
    client.close()


def test_a_stalled_client_slows_neither_capture_nor_the_others(fake, served):
    dev = fake.stream(width=W, height=H, fmt=F.YUY2)
    s = served(dev)
    # Nine clients that never read, and one that does: the stalled ones' sockets fill up.
    stalled = [s.stream() for _ in range(9)]
    reader = s.stream()
    last = None
    for _ in range(40):
        send(fake, s.hub)
        part = reader.part()
        assert part != last  # every frame a new picture: the fake's pattern moves
        last = part
    assert s.hub.stats()["dropped"] == 0
    assert s.hub.stats()["frames"] == 40
    for c in stalled + [reader]:
        c.close()


def test_a_client_that_leaves_mid_frame_is_dropped_quietly(fake, served, caplog):
    dev = fake.stream(width=W, height=H, fmt=F.YUY2)
    s = served(dev)
    send(fake, s.hub)
    for _ in range(3):
        raw = socket.create_connection(("127.0.0.1", s.port), timeout=PATIENCE)
        raw.sendall(b"GET /stream HTTP/1.1\r\nHost: x\r\n\r\n")
        got = b""
        while b"--korvexframe" not in got:
            got += raw.recv(100)
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        raw.close()  # a reset, half-way through the part
        send(fake, s.hub)
    client = s.stream()
    assert client.part()
    client.close()
    assert wait_until(lambda: not s.server._streams or len(s.server._streams) <= 1)
    assert not [r for r in caplog.records if r.levelname in ("ERROR", "CRITICAL")]


# ---- status, controls, token -------------------------------------------------------------------


def test_status_tells_mode_rate_drops_and_age(fake, served):
    dev = fake.stream(width=W, height=H, fmt=F.YUY2)
    s = served(dev)
    for _ in range(3):
        send(fake, s.hub)
    status, st = s.json("/status")
    assert status == 200
    assert st["mode"] == repr(dev.mode) and st["frames"] == 3 and st["dropped"] == 0
    assert st["age_ms"] is not None and st["fps"] is not None and st["error"] is None
    assert s.get("/frame.jpg?after=x")[0] == 400
    status, jpeg, kind = s.get("/frame.jpg")
    assert status == 200 and kind == "image/jpeg" and jpeg[:2] == b"\xff\xd8"
    status, page, kind = s.get("/")
    assert status == 200 and kind.startswith("text/html")
    assert b'src="stream"' in page and b"Controls" in page


def test_controls_are_listed_and_set_and_bad_values_answered(fake, served):
    dev = fake.stream(width=W, height=H, fmt=F.YUY2)
    fake.add_camera_controls("video0")
    s = served(dev)
    status, controls = s.json("/controls")
    assert status == 200
    by_name = {c["name"]: c for c in controls}
    assert [c["name"] for c in controls] == [c.name for c in dev.controls()]
    ints = [c for c in controls if c["type"] == "integer" and not c["read_only"]
            and not c["inactive"] and c["maximum"] > c["minimum"]]
    assert ints, by_name
    c = ints[0]
    status, answer = s.json("/control", "POST", {"name": c["name"], "value": c["maximum"]})
    assert status == 200 and answer["value"] == c["maximum"] == dev.get_control(c["name"])
    # Past the maximum: the driver clamps, and the page shows the value it kept.
    status, answer = s.json("/control", "POST", {"name": c["name"], "value": c["maximum"] + 1})
    assert status == 200 and answer["value"] == c["maximum"]
    for body, text in [
        ({"name": c["name"], "value": 2**40}, "takes values from"),
        ({"name": "power_line_frequency", "value": 7}, "power_line_frequency"),
        ({"name": "no_such_control", "value": 1}, "no such control"),
        ({"name": c["name"], "value": "eleven"}, ""),
        ({"value": 1}, "bad request"),
    ]:
        status, answer = s.json("/control", "POST", body)
        assert status == 400 and text in answer["error"], answer
    assert s.json("/status")[0] == 200  # the server lives on
    assert dev.get_control(c["name"]) == c["maximum"]


def test_a_token_is_needed_where_one_is_set(fake, served):
    dev = fake.stream(width=W, height=H, fmt=F.YUY2)
    s = served(dev, token="sesame")
    for path in ["/", "/stream", "/status", "/controls", "/frame.jpg", "/?token=wrong"]:
        status, body, _ = s.get(path)
        assert status == 403, path
    send(fake, s.hub)
    assert s.get("/status?token=sesame")[0] == 200
    status, page, _ = s.get("/?token=sesame")
    assert status == 200 and b'src="stream?token=sesame"' in page
    client = s.stream("/stream?token=sesame")
    assert client.part()
    client.close()


@pytest.mark.parametrize("host, needs_token", [
    ("127.0.0.1", False), ("localhost", False), ("::1", False), ("127.3.2.1", False),
    ("0.0.0.0", True), ("::", True), ("192.0.2.7", True), ("camera.example", True),
])
def test_a_token_is_made_for_every_address_but_loopback(fake, host, needs_token):
    dev = fake.stream(width=W, height=H, fmt=F.YUY2)
    server = PreviewServer(dev, host=host, port=8123)  # not started: nothing listens
    assert is_loopback(host) is not needs_token
    assert (server.token is not None) is needs_token
    if needs_token:
        assert len(server.token) >= 16 and f"?token={server.token}" in server.url
        assert PreviewServer(dev, host=host).token != server.token


# ---- python -m korvex serve --------------------------------------------------------------------


def test_serve_command_runs_until_cancelled(fake, capsys):
    import asyncio
    from korvex.cli import args, serve
    fake.camera(rate=0)
    opts = args.serve_options(args.build_parser().parse_args(["serve", "0", "--port", "0",
                                                              "--size", "64x48"]))
    import io as _io
    out = _io.StringIO()

    async def run():
        ready = asyncio.Event()
        task = asyncio.create_task(serve.serve(opts, out, ready))
        await asyncio.wait_for(ready.wait(), PATIENCE)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(run())
    text = out.getvalue()
    assert "Serving Mode(64x48 YUY2" in text and "Open http://127.0.0.1:" in text


def test_serve_command_failures(fake, capsys):
    from korvex import cli
    fake.camera()
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    try:
        port = busy.getsockname()[1]
        for argv, message in [
            (["serve", "/dev/video7"], "not a V4L2 capture device"),
            (["serve", "0", "--port", str(port)], "Address already in use"),
            (["serve", "0", "--size", "64x48", "--format", "MJPEG"], "cannot start"),
        ]:
            assert cli.main(argv) == 1, argv
            err = capsys.readouterr().err
            assert message in err and "Traceback" not in err, err
    finally:
        busy.close()
    assert cli.main(["serve", "0", "--port", "70000"]) == 2
