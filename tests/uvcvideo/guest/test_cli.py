"""python -m korvex against uvcvideo: `list` shows the gadget camera's MJPEG modes, and an MJPEG
grab reports the stream and saves the camera's picture, decoded."""

import re
import subprocess
import sys

import numpy as np
from PIL import Image

import check_frames

# A grab of a few dozen frames takes seconds under TCG; this only turns a hang into a failure.
PATIENCE_S = 120
# As for korvex's own MJPEG frames: the picture survives the camera's JPEG qualities within this.
PICTURE_TOLERANCE = 6


def korvex_cli(*args, cwd=None):
    r = subprocess.run([sys.executable, "-m", "korvex", *args], capture_output=True, text=True,
                       timeout=PATIENCE_S, cwd=cwd)
    assert "Traceback" not in r.stderr, r.stderr
    return r.returncode, r.stdout, r.stderr


def test_list_shows_the_mjpeg_modes(uvc_camera):
    code, out, err = korvex_cli("list")
    assert (code, err) == (0, "")
    block = out.split(f"({uvc_camera.unique_id})\n", 1)[1].split("\n[", 1)[0]
    mjpeg = re.findall(r"^    MJPEG (\d+x\d+) +([\d., ]+) fps$", block, re.M)
    assert mjpeg == [(size, "30, 15, 10") for size in ("640x480", "1280x720", "1920x1080")], out


def test_an_mjpeg_grab_saves_the_cameras_picture(uvc_camera, tmp_path):
    width, height = 1280, 720
    code, out, err = korvex_cli("grab", uvc_camera.unique_id, "--format", "MJPEG",
                                "--size", f"{width}x{height}", "--fps", "30", "--frames", "20",
                                "--snapshot", "shot.png", cwd=tmp_path)
    assert code == 0, err
    assert re.search(r"^Frames received: 20 \(0 incomplete\)$", out, re.M), out
    assert re.search(rf"^Size: {width}x{height} MJPEG \(as requested\)$", out, re.M), out
    assert re.search(rf"^Snapshot: shot\.png \({width}x{height}, timestamp \d+ us\)$", out, re.M), out
    # uvcvideo stamps the start of a frame's reception on CLOCK_MONOTONIC.
    assert "\nTimestamps: CLOCK_MONOTONIC, start of exposure (as the driver's buffers state)\n" in out
    with Image.open(tmp_path / "shot.png") as img:
        assert (img.format, img.size) == ("PNG", (width, height))
        rgb = np.asarray(img.convert("RGB"))
    for bar in range(8):
        x, y = (2 * bar + 1) * width // 16, height // 4
        want = np.array(check_frames.jpeg_picture(x, y, width, height))
        assert np.abs(rgb[y, x].astype(int) - want).max() <= PICTURE_TOLERANCE, (x, y, rgb[y, x])
