"""The harness's --uvc chain: the real uvcvideo driver, fed by the UVC gadget over usbip-vudc.

Each case boots a VM (~12 s with the chain under TCG); skipped with the reason when the chain
cannot come up here (no VM, or no linux-source/headers of the kernel's version to build from).
Part of the uvcvideo tier (./run-tests uvcvideo); alone: python3 -m pytest tests/uvcvideo/test_chain.py -q
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

import pytest

VM = Path(__file__).resolve().parents[2] / "vm"
sys.path.insert(0, str(VM))
import v4l2_vm  # noqa: E402  (vm/ is not a package: imported by path)

FRAME = 640 * 480 * 2  # YUYV 640x480


@pytest.fixture(scope="module", autouse=True)
def chain_comes_up():
    ok, why = v4l2_vm.uvc_available()
    if not ok:
        pytest.skip(why)


# Streams complete frames, is unplugged while streaming, comes back and streams again.  A stock
# usbip-vudc fails the first count (every buffer comes back empty with the error flag), one that
# keeps the old connection's replies fails the second (the re-attach breaks).
STREAM_REPLUG = r"""
set -u
. /run/korvex-uvc/nodes
U=$(cd "$UVC" && pwd)
fmt="--set-fmt-video=width=640,height=480,pixelformat=YUYV"
full() { grep -c "bytesused: $FRAME " "$1"; }
echo "driver=$(v4l2-ctl -d "$capture" -D | sed -n 's/^[[:space:]]*Driver name[[:space:]]*: //p' | head -n1)"
echo "vivid=$(cat /sys/class/video4linux/video0/name)"
# Bounded: a driver that never completes a buffer would otherwise hang here.
timeout 60 v4l2-ctl -d "$capture" $fmt --stream-mmap --stream-count=30 --verbose >/tmp/a.log 2>&1
echo "before=$(full /tmp/a.log)"
[ "$(full /tmp/a.log)" -eq 30 ] || exit 0  # the rest would only wait out its time-outs
timeout 120 v4l2-ctl -d "$capture" $fmt --stream-mmap --stream-count=100000 --verbose >/tmp/b.log 2>&1 &
S=$!
i=0; while [ "$(full /tmp/b.log)" -lt 10 ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done
# For a failure's message: a camera gone before the planned unplug fell off the emulated link.
[ -e "$capture" ] || echo "gone before the unplug: $capture"
[ "$(full /tmp/b.log)" -ge 10 ] || echo "streamer: $(grep -v bytesused /tmp/b.log | tail -n 3 | tr '\n' ' ')"
"$U/unplug" || exit 3
i=0; while kill -0 $S 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
kill -0 $S 2>/dev/null && { echo "the streamer outlived the unplug"; kill $S; }
echo "during=$(full /tmp/b.log)"
"$U/replug" >/dev/null || exit 4
. /run/korvex-uvc/nodes
timeout 60 v4l2-ctl -d "$capture" $fmt --stream-mmap --stream-count=30 --verbose >/tmp/c.log 2>&1
echo "after=$(full /tmp/c.log)"
"""


def test_uvcvideo_streams_whole_frames_and_comes_back_after_an_unplug_while_streaming():
    # Combined with --vivid: vivid keeps its node first, the chain's nodes come after it.
    rc, out, err = v4l2_vm.run(["sh", "-c", STREAM_REPLUG], vivid="n_devs=1 node_types=0x1",
                               uvc=True, timeout=240,
                                env={"FRAME": str(FRAME), "UVC": str(VM / "uvc")})
    assert rc == 0, out + err
    got = dict(re.findall(r"^(\w+)=(.*)$", out, re.M))
    assert got.get("driver") == "uvcvideo", out
    assert got.get("vivid") == "vivid-000-vid-cap", out
    assert int(got["before"]) == 30, out
    assert int(got["during"]) >= 10, out
    assert int(got["after"]) == 30, out


def test_an_unlink_that_overtakes_its_submit_cancels_that_urb():
    # vhci sends its queued submits, then its queued unlinks, so when uvcvideo kills a URB it has
    # just resubmitted (every stream stop) the unlink can reach vudc first. Answered "already
    # completed", the URB's RET_SUBMIT follows, vhci cannot find it and drops the camera, and the
    # next stream finds no node. bad_host.py sends that order itself, three times.
    rc, out, err = v4l2_vm.run(["sh", "-c", "sh vm/uvc/unplug && "
                                "python3 vm/uvc/vudc/bad_host.py --rounds 3 unlink-first"],
                               uvc=True, timeout=180)
    assert rc == 0, out + err
    assert out.count("answered as wanted") == 3, out
    assert "bad_host: 0 of 3 connections left the camera held" in out, out


def test_a_chain_that_does_not_come_up_is_a_vm_error_with_its_reason(tmp_path, monkeypatch):
    broken = tmp_path / "gadget-up"
    broken.write_text("#!/bin/sh\necho 'progress line'\necho 'gadget-up: no UDC, on purpose' >&2\n"
                      "exit 1\n")
    broken.chmod(0o755)
    monkeypatch.setenv("KORVEX_VM_GADGET_UP", str(broken))
    rc, out, err = v4l2_vm.run(["sh", "-c", "echo must-not-run"], uvc=True, timeout=120)
    assert rc == v4l2_vm.EXIT_VM
    assert out == ""
    assert err.count("\n") == 1 and "gadget-up: no UDC, on purpose" in err, err


def test_the_bring_up_script_gets_modules_built_for_the_booted_kernel(tmp_path, monkeypatch):
    # The harness hands gadget-up the modules it built for this kernel (never the stock ones),
    # and the responder and JPEGs it built from this checkout.
    spy = tmp_path / "gadget-up"
    spy.write_text('#!/bin/sh\nfor k in "$KORVEX_VUDC_KO" "$KORVEX_UVC_KO"; do '
                   'modinfo -F vermagic "$k"; done >/run/spy\n'
                   'echo "$KORVEX_UVC_RESPONDER" "$KORVEX_UVC_JPEGS" >>/run/spy\n')
    spy.chmod(0o755)
    monkeypatch.setenv("KORVEX_VM_GADGET_UP", str(spy))
    rc, out, err = v4l2_vm.run(["sh", "-c", 'cat /run/spy; uname -r; echo "$KORVEX_VUDC_KO"'],
                               uvc=True, timeout=120)
    assert rc == 0, err
    vudc_magic, fuvc_magic, built, release, ko = out.splitlines()
    assert vudc_magic.split()[0] == release and fuvc_magic.split()[0] == release
    assert ko.endswith("/usbip-vudc.ko") and "/vudc-" in ko
    responder, jpegs = built.split()
    assert Path(responder).name == "uvc-responder" and Path(jpegs).name == "jpegs"
    assert Path(responder).parent == Path(jpegs).parent and "/uvc-" in responder
