"""Ctrl-C during a wait on a stalled stream, measured in a child interpreter of its own (a wait
that ignored SIGINT would otherwise take the test run down with it): how long after the signal
KeyboardInterrupt came, the CPU the process spent over a long wait, whether other signal handlers
ran meanwhile, and whether the device streams again afterwards.

The child imports this module and calls `report(dev, unstall)` with a device that streams but
delivers no frame (the fake at rate 0, vivid dropping every buffer); `unstall()` lets frames come
again. It prints one line, `INTERRUPTS {...}`, that `parse` reads back for the test to judge.
"""

import ast
import resource
import signal
import sys
import threading
import time

# Into the wait before the signal is sent: the first measures the CPU of a long wait. Each try
# sends it a little later than the one before, so that the tries fall at different points of the
# wait's 50 ms slices.
LONG_WAIT_S = 2.0
SHORT_WAIT_S = 0.3
STAGGER_S = 0.017
# Tries of the short kind: a loaded host may hold the woken thread back now and then, and the
# fastest of them tells what the wait itself does.
TRIES = 3
PATIENCE_S = 10.0


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def interrupted(call, after, sig=signal.SIGINT):
    """Runs call() on this (the main) thread and sends it `sig` `after` seconds in. Returns
    (what call raised or returned, seconds from the signal's delivery to the end of the call,
    process CPU seconds over the call)."""
    main = threading.get_ident()
    sent = []

    def send():
        signal.pthread_kill(main, sig)
        sent.append(time.monotonic())

    timer = threading.Timer(after, send)
    cpu = cpu_seconds()
    timer.start()
    try:
        outcome = ("returned", repr(call()))
    except KeyboardInterrupt:
        outcome = ("KeyboardInterrupt", "")
    except Exception as exc:  # noqa: BLE001 - reported to the test
        outcome = (type(exc).__name__, str(exc))
    ended = time.monotonic()
    cpu = cpu_seconds() - cpu
    timer.join()
    return outcome, (ended - sent[0] if sent else None), cpu


def settle(limit_s=5.0, step_s=0.2, idle_cpu_s=0.01):
    """Waits, up to limit_s, for the process to be idle: one that has just imported NumPy (as
    importing korvex does) spends CPU in its BLAS threads for a moment as they start, which is no
    wait's. A wait that spun would keep it from settling, and the measurement after still sees it."""
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        before = cpu_seconds()
        time.sleep(step_s)
        if cpu_seconds() - before < idle_cpu_s:
            return


def step(text):
    """Where the child is, on stderr: a child that hangs shows how far it came."""
    print(f"{time.monotonic():.3f} {text}", file=sys.stderr, flush=True)


def report(dev, unstall):
    results = {}
    settle()
    step("wait_frame(), a long wait")
    # wait_frame with no time-out: a long wait first, for its CPU, then the short ones.
    outcome, latency, cpu = interrupted(dev.wait_frame, LONG_WAIT_S)
    results["wait_frame"] = outcome
    results["long_wait_cpu"] = cpu
    latencies = [latency]
    for i in range(TRIES):
        outcome, latency, _ = interrupted(dev.wait_frame, SHORT_WAIT_S + (i + 1) * STAGGER_S)
        results.setdefault("wait_frame_again", []).append(outcome[0])
        latencies.append(latency)
    # frames(): one step of the iteration, and the iteration goes on afterwards. Its time-out only
    # bounds the wait for the frame once the stream flows again.
    step("frames()")
    frames = dev.frames(timeout=PATIENCE_S)
    outcome, latency, _ = interrupted(lambda: next(frames), SHORT_WAIT_S + (TRIES + 1) * STAGGER_S)
    results["frames"] = outcome
    latencies.append(latency)
    results["latencies"] = latencies
    # A wait with a time-out is interrupted too.
    results["timed_wait"] = interrupted(lambda: dev.wait_frame(30.0), SHORT_WAIT_S)[0]

    # Another handler runs during the wait, and the wait goes on until its time-out.
    step("other handlers")
    ran = []
    previous = signal.signal(signal.SIGUSR1, lambda *_: ran.append(time.monotonic()))
    began = time.monotonic()
    outcome, _, _ = interrupted(lambda: dev.wait_frame(1.0), SHORT_WAIT_S, signal.SIGUSR1)
    results["other_handler"] = (outcome, bool(ran) and ran[0] - began < 1.0)

    # What a handler raises ends the wait with that exception.
    def refuse(*_):
        raise LookupError("raised by the handler")

    signal.signal(signal.SIGUSR1, refuse)
    results["raising_handler"] = interrupted(dev.wait_frame, SHORT_WAIT_S, signal.SIGUSR1)[0]
    signal.signal(signal.SIGUSR1, previous)

    # The device is untouched: frames come again, to wait_frame and to the same iterator.
    step("frames again")
    unstall()
    frame = dev.wait_frame(PATIENCE_S)
    results["usable_after"] = frame is not None and dev.is_running
    unstall()
    results["iterator_after"] = next(frames, None) is not None
    print("INTERRUPTS " + repr(results), flush=True)


def parse(stdout):
    for line in stdout.splitlines():
        if line.startswith("INTERRUPTS "):
            return ast.literal_eval(line[len("INTERRUPTS "):])
    raise AssertionError(f"the child printed no INTERRUPTS line:\n{stdout}")


# A signal sent while the wait is under way raises within this long when the host lets the main
# thread run; the wait itself looks for signals every 50 ms.
LATENCY_LIMIT_S = 0.2
# Any try at all: a loaded host may hold a thread back for a second.
WORST_LATENCY_S = 3.0
# The CPU of a 2 s wait: 20 wake-ups a second cost microseconds each; a wait that polled would
# spend the whole 2 s.
CPU_LIMIT_S = 0.2


def judge(results):
    """Asserts what every backend must show."""
    assert results["wait_frame"] == ("KeyboardInterrupt", ""), results
    assert results["wait_frame_again"] == ["KeyboardInterrupt"] * TRIES, results
    assert results["frames"] == ("KeyboardInterrupt", ""), results
    assert results["timed_wait"] == ("KeyboardInterrupt", ""), results
    assert min(results["latencies"]) < LATENCY_LIMIT_S, results
    assert max(results["latencies"]) < WORST_LATENCY_S, results
    assert results["long_wait_cpu"] < CPU_LIMIT_S, results
    assert results["other_handler"] == (("returned", "None"), True), results
    assert results["raising_handler"] == ("LookupError", "raised by the handler"), results
    assert results["usable_after"] is True, results
    assert results["iterator_after"] is True, results
