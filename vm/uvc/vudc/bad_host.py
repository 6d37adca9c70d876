"""A usbip host that misbehaves on purpose, to show whether usbip-vudc lets go of the camera.

Run in the guest, after vm/uvc/gadget-up and vm/uvc/unplug (usbipd exports the gadget and no host
holds it). Each case imports the gadget straight from usbipd on 127.0.0.1:3240, as `usbip attach`
would, sends what the case names and closes the connection; vudc must then give the camera back
(usbip_status 1). A case whose camera is still held after --wait seconds is counted, and the
camera is freed by hand (`echo -1 > usbip_sockfd`) for the next case.

  closed         import, then close at once (the usual unplug)
  unknown        a command header with a command vudc does not know
  out-cut        a control OUT request whose data stage stops after 8 of 64 bytes
  iso-packets    (streaming) an isochronous URB with more packets than its length holds
  iso-cut        (streaming) an isochronous URB whose packet descriptors stop after 2 of 8

and, named only (not among the defaults), a host that behaves but races itself:

  unlink-first   (streaming) the CMD_UNLINK of an isochronous URB sent before its CMD_SUBMIT, as
                 vhci's send thread does when uvcvideo kills a URB it has just resubmitted; vudc
                 must answer the unlink with -ECONNRESET, never send that URB's RET_SUBMIT, and
                 go on with the next URB (a vudc that answers "already completed" makes vhci drop
                 the camera at the RET_SUBMIT that follows)

The streaming cases first configure the camera and select the streaming interface's alternate
setting 1, which makes the responder stream, as uvcvideo would.

Prints one line per case and a summary; exit status 1 when any case left the camera held.
Standard library only (the guest runs the host's Python).
"""

from __future__ import annotations

import argparse
import socket
import struct
import subprocess
import sys
import time

BUSID = "usbip-vudc.0"
STATUS = f"/sys/bus/platform/devices/{BUSID}/usbip_status"
SOCKFD = f"/sys/bus/platform/devices/{BUSID}/usbip_sockfd"
VERSION = 0x0111
OP_REQ_IMPORT, OP_REP_IMPORT = 0x8003, 0x0003
CMD_SUBMIT, CMD_UNLINK, RET_SUBMIT, RET_UNLINK = 1, 2, 3, 4
ECONNRESET = 104
DIR_OUT, DIR_IN = 0, 1
# usbip's wire header: five u32 of the base, then 28 bytes of the command's own fields.
HEADER = 48
# What one answer may take under emulation; only a guard against a hang.
PATIENCE_S = 30.0
CASES = ("closed", "unknown", "out-cut", "iso-packets", "iso-cut")
NAMED_ONLY = ("unlink-first",)


class Fault(Exception):
    pass


def status() -> int:
    with open(STATUS) as f:
        return int(f.read().strip() or 0)


def wait_free(limit: float) -> float | None:
    """Seconds until vudc says the camera is available, or None after limit."""
    t0 = time.monotonic()
    while time.monotonic() - t0 < limit:
        if status() == 1:
            return time.monotonic() - t0
        time.sleep(0.05)
    return None


def recv_exact(s: socket.socket, n: int) -> bytes:
    buf = b""
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            raise Fault(f"connection closed after {len(buf)} of {n} bytes")
        buf += chunk
    return buf


def import_gadget() -> socket.socket:
    s = socket.create_connection(("127.0.0.1", 3240), timeout=PATIENCE_S)
    # An import that stops half-way must not stay open: vudc would keep the camera for it.
    try:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(struct.pack(">HHI32s", VERSION, OP_REQ_IMPORT, 0, BUSID.encode()))
        version, code, st = struct.unpack(">HHI", recv_exact(s, 8))
        if (version, code, st) != (VERSION, OP_REP_IMPORT, 0):
            raise Fault(f"import refused: version {version:#x} code {code:#x} status {st}")
        recv_exact(s, 312)  # the exported device's description
    except BaseException:
        s.close()
        raise
    return s


def submit(seqnum: int, direction: int, ep: int, length: int, setup: bytes = bytes(8),
           packets: int = 0, interval: int = 0) -> bytes:
    return struct.pack(">5I5i8s", CMD_SUBMIT, seqnum, 0, direction, ep,
                       0, length, 0, packets, interval, setup)


def unlink(seqnum: int, target: int) -> bytes:
    return struct.pack(">6I", CMD_UNLINK, seqnum, 0, 0, 0, target) + bytes(24)


def iso_in(seqnum: int, ep: int, per_packet: int, packets: int = 8) -> bytes:
    return (submit(seqnum, DIR_IN, ep, packets * per_packet, packets=packets, interval=1)
            + b"".join(struct.pack(">4I", k * per_packet, per_packet, 0, 0)
                       for k in range(packets)))


def answers_until(s: socket.socket, last: int) -> list[tuple[int, int, int]]:
    """(command, seqnum, status) of every answer up to and including the one to `last`."""
    got = []
    while not got or got[-1][1] != last:
        head = recv_exact(s, HEADER)
        command, seq, _, _, _ = struct.unpack(">5I", head[:20])
        st, actual, _, packets, _ = struct.unpack(">5i", head[20:40])
        if command == RET_SUBMIT:
            if not 0 <= actual <= 1 << 20 or not 0 <= packets <= 1024:
                raise Fault(f"RET_SUBMIT {seq} with {actual} bytes in {packets} packets")
            recv_exact(s, actual)
            recv_exact(s, 16 * packets)
        elif command != RET_UNLINK:
            raise Fault(f"answer {command} (seqnum {seq})")
        got.append((command, seq, st))
    return got


def unlink_first(s: socket.socket) -> None:
    ep, per_packet = start_streaming(s)
    s.sendall(unlink(11, 10) + iso_in(10, ep, per_packet) + iso_in(12, ep, per_packet))
    got = answers_until(s, 12)
    want = [(RET_UNLINK, 11, -ECONNRESET), (RET_SUBMIT, 12, 0)]
    if got != want:
        names = {RET_SUBMIT: "RET_SUBMIT", RET_UNLINK: "RET_UNLINK"}
        raise Fault("answers " + ", ".join(f"{names[c]} {q} status {st}" for c, q, st in got)
                    + "; wanted RET_UNLINK 11 status -104, RET_SUBMIT 12 status 0")


def control(s: socket.socket, seqnum: int, setup: bytes, want: int = 0) -> bytes:
    """A control request on ep0 and its answer's data (IN when want > 0)."""
    direction = DIR_IN if setup[0] & 0x80 else DIR_OUT
    s.sendall(submit(seqnum, direction, 0, want, setup))
    while True:
        head = recv_exact(s, HEADER)
        command, seq, _, _, _ = struct.unpack(">5I", head[:20])
        st, actual, _, packets, errors = struct.unpack(">5i", head[20:40])
        if command != RET_SUBMIT:
            raise Fault(f"answer {command} to a control request")
        if direction == DIR_IN and not 0 <= actual <= want:
            raise Fault(f"control answer of {actual} bytes to a request of {want}")
        data = recv_exact(s, actual) if direction == DIR_IN else b""
        if packets > 0:
            recv_exact(s, 16 * packets)
        if seq == seqnum:
            if st != 0:
                raise Fault(f"control request {setup.hex()} failed: status {st}")
            return data


def streaming_endpoint(config: bytes) -> tuple[int, int, int]:
    """(interface, endpoint address, bytes per service interval) of the video streaming
    interface's isochronous IN endpoint in its alternate setting 1."""
    i, intf, alt, cls = 0, None, None, None
    while i + 2 <= len(config):
        length, kind = config[i], config[i + 1]
        if length < 2 or i + length > len(config):
            break
        d = config[i:i + length]
        if kind == 4 and length >= 9:
            intf, alt, cls = d[2], d[3], (d[5], d[6])
        elif kind == 5 and length >= 7 and cls == (0x0E, 0x02) and alt == 1 and d[3] & 3 == 1:
            wmax = struct.unpack("<H", d[4:6])[0]
            return intf, d[2], (wmax & 0x7FF) * (1 + ((wmax >> 11) & 3))
        i += length
    raise Fault("no isochronous endpoint in the streaming interface's alternate setting 1")


def start_streaming(s: socket.socket) -> tuple[int, int]:
    control(s, 1, bytes([0x00, 0x09, 1, 0, 0, 0, 0, 0]))          # SET_CONFIGURATION 1
    config = control(s, 2, bytes([0x80, 0x06, 0, 2, 0, 0]) + struct.pack("<H", 4096), 4096)
    intf, address, per_packet = streaming_endpoint(config)
    if not address & 0x80 or per_packet == 0:
        raise Fault(f"endpoint {address:#x} with {per_packet} bytes per packet")
    # SET_INTERFACE(alt 1): answered once the responder streams on.
    control(s, 3, bytes([0x01, 0x0B, 1, 0, intf, 0, 0, 0]))
    return address & 0x0F, per_packet


def run_case(case: str) -> str:
    s = import_gadget()
    try:
        if case == "unknown":
            s.sendall(struct.pack(">5I", 0x7, 1, 0, 0, 0) + bytes(28))
        elif case == "out-cut":
            # a vendor request to the device, so no function of the gadget is involved
            setup = bytes([0x40, 0x01, 0, 0, 0, 0]) + struct.pack("<H", 64)
            s.sendall(submit(1, DIR_OUT, 0, 64, setup) + bytes(8))
        elif case == "unlink-first":
            unlink_first(s)
        elif case in ("iso-packets", "iso-cut"):
            ep, per_packet = start_streaming(s)
            if case == "iso-packets":
                # one packet's worth of buffer, eight packets
                s.sendall(submit(10, DIR_IN, ep, per_packet, packets=8, interval=1)
                          + b"".join(struct.pack(">4I", 0, per_packet, 0, 0) for _ in range(8)))
            else:
                descs = b"".join(struct.pack(">4I", k * per_packet, per_packet, 0, 0)
                                 for k in range(8))
                s.sendall(submit(10, DIR_IN, ep, 8 * per_packet, packets=8, interval=1)
                          + descs[:32])
        # Let vudc's receive thread take what was sent before the connection goes.
        time.sleep(0.5)
    finally:
        s.close()
    return case


def kernel_log() -> list[str]:
    return subprocess.run(["dmesg"], capture_output=True, text=True).stdout.splitlines()


def kernel_lines(since: int) -> list[str]:
    return [ln for ln in kernel_log()[since:]
            if any(k in ln for k in ("vudc", "usbip", "v_rx", "v_tx", "CMD_SUBMIT", "BUG:", "Oops",
                                     "RIP:"))]


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("cases", nargs="*", metavar="CASE",
                   help=f"of {', '.join(CASES + NAMED_ONLY)} (default all but the last)")
    p.add_argument("--rounds", type=int, default=1, help="times each case is run (default 1)")
    p.add_argument("--wait", type=float, default=10.0,
                   help="seconds a release may take before it counts as never coming (default 10)")
    p.add_argument("--keep", action="store_true",
                   help="leave a camera still held so, and stop there (for vm/uvc/replug's "
                        "hand-close to find)")
    args = p.parse_args()
    for case in args.cases:
        if case not in CASES + NAMED_ONLY:
            p.error(f"no case {case!r}")
    args.cases = args.cases or list(CASES)
    if status() != 1:
        print(f"bad_host: usbip_status is {status()}, not 1: unplug the camera first",
              file=sys.stderr)
        return 2
    held = wrong = 0
    for case in args.cases:
        for rnd in range(1, args.rounds + 1):
            since = len(kernel_log())
            try:
                run_case(case)
                if case in NAMED_ONLY:
                    print(f"{case} {rnd}: answered as wanted")
            except (Fault, OSError) as e:
                print(f"{case} {rnd}: the host side failed: {e}")
                # the named cases check vudc's answers; the others only that it lets go
                wrong += case in NAMED_ONLY
            took = wait_free(args.wait)
            log = " | ".join(kernel_lines(since)[-6:])
            if took is not None:
                print(f"{case} {rnd}: released after {took:.2f} s; kernel: {log}")
                continue
            held += 1
            print(f"{case} {rnd}: STILL HELD (usbip_status {status()}) after {args.wait:g} s; "
                  f"kernel: {log}")
            if args.keep:
                return 1
            with open(SOCKFD, "w") as f:
                f.write("-1")
            freed = wait_free(20.0)
            print(f"{case} {rnd}: hand-close "
                  + (f"freed it after {freed:.2f} s" if freed is not None else "did not free it"))
            if freed is None:
                return 1
    runs = len(args.cases) * args.rounds
    print(f"bad_host: {held} of {runs} connections left the camera held"
          + (f", {wrong} got wrong answers" if wrong else ""))
    return 1 if held or wrong else 0


if __name__ == "__main__":
    sys.exit(main())
