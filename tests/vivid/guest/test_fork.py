"""fork and exec while korvex streams from vivid, where a child's copy of the stream's descriptor
really shares the parent's open file: a child that never touches korvex leaves the parent's stream
running when it exits, a child may stream a camera of its own and exit, and a program started
while streaming holds no descriptor of any camera.

The fork cases run in a child interpreter with a time limit (a hang at exit fails the test)."""

import os
import subprocess
import sys
import textwrap

import korvex

import children

CASE_TIMEOUT_S = 120

# argv: the parent's camera, then the child's (vivid's second instance).
FORK = children.IN_CHILD + textwrap.dedent("""
    import sys
    import korvex
    PATIENCE = 30


    def frames_come(dev, count=3):
        for _ in range(count):
            if dev.wait_frame(timeout=PATIENCE) is None:
                return False
        return dev.error is None


    parent = korvex.open(sys.argv[1])
    parent.start(640, 360, 25, korvex.Format.YUY2)
    assert frames_come(parent)
""")


def run_case(body, *paths):
    out = children.run(["-c", FORK + textwrap.dedent(body), *paths], CASE_TIMEOUT_S, "the case")
    assert out.returncode == 0, f"exit status {out.returncode}\n{out.stdout}\n{out.stderr}"
    assert "Traceback" not in out.stderr, out.stderr
    return out.stdout.split()


def second_camera(first):
    others = [d for d in korvex.list_devices()
              if d.bus_info == "platform:vivid-001" and d.unique_id != first.unique_id]
    assert len(others) == 1, korvex.list_devices()
    return others[0]


def test_a_child_that_exits_untouched_leaves_the_parents_stream_running(vivid_camera):
    words = run_case("""
        print(in_child(lambda: None))
        print(frames_come(parent, 10))
        parent.stop()
    """, vivid_camera.unique_id)
    assert words == ["0", "True"]


def test_a_child_streams_a_camera_of_its_own_and_exits(vivid_camera):
    words = run_case("""
        def child():
            own = korvex.open(sys.argv[2])
            own.start(640, 360, 25, korvex.Format.YUY2)
            assert frames_come(own)
            assert not parent.is_running
            # own is left streaming: the exit hook stops it.

        print(in_child(child))
        print(frames_come(parent, 10))
        parent.stop()
    """, vivid_camera.unique_id, second_camera(vivid_camera).unique_id)
    assert words == ["0", "True"]


def test_a_program_started_while_streaming_holds_no_descriptor_of_a_camera(vivid_camera):
    # close_fds=False: the child keeps every descriptor not marked close-on-exec.
    listing = ("import os\n"
               "for fd in os.listdir('/proc/self/fd'):\n"
               "    try: print(os.readlink(f'/proc/self/fd/{fd}'))\n"
               "    except OSError: pass\n")
    with korvex.open(vivid_camera) as dev:
        dev.start(640, 360, 25, korvex.Format.YUY2)
        assert dev.wait_frame(timeout=30) is not None
        mine = [os.readlink(f"/proc/self/fd/{fd}") for fd in os.listdir("/proc/self/fd")
                if os.path.exists(f"/proc/self/fd/{fd}")]
        assert vivid_camera.unique_id in mine, "the stream's node is open here"
        held = subprocess.run([sys.executable, "-c", listing], close_fds=False, check=True,
                              capture_output=True, text=True).stdout.split()
    assert not [p for p in held if p.startswith("/dev/video") or "inotify" in p], held
