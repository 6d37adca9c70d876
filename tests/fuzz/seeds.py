#!/usr/bin/env python3
"""Writes the seed corpus of the inotify_records, enumeration, dequeued_buffers, dequeued_planes,
usb_descriptors, metadata_records and jpeg_decode targets (corpus/<target>/): answers shaped like
those vivid and uvcvideo give, frames and descriptors as UVC cameras send them, and a few of the
hostile kinds. The JPEGs are made with Pillow.

Run from anywhere; the files are small and committed, so this is needed only to change them."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fake"))
import fake_v4l2  # noqa: E402 (the fake's JPEG forms)
IN_CREATE, IN_DELETE, IN_ISDIR, IN_IGNORED = 0x100, 0x200, 0x40000000, 0x8000

DISCRETE, CONTINUOUS, STEPWISE = 1, 2, 3
NV12, YUYV = 0x3231564E, 0x56595559


def write(target: str, name: str, data: bytes) -> None:
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def inotify(wd: int, mask: int, name: bytes, padded: int | None = None) -> bytes:
    """One record as the kernel writes it: the name NUL-padded to a multiple of 16 bytes."""
    length = padded if padded is not None else (len(name) // 16 + 1) * 16 if name else 0
    return struct.pack("<iIII", wd, mask, 0, length) + name.ljust(length, b"\0")


def inotify_seeds() -> None:
    write("inotify_records", "unplug-both-folders",
          b"\0" + inotify(1, IN_DELETE, b"video0") + inotify(2, IN_DELETE, b"video0"))
    write("inotify_records", "replug-among-others",
          b"\0" + inotify(2, IN_CREATE, b"video1") + inotify(2, IN_CREATE, b"video0")
          + inotify(1, IN_CREATE, b"video0") + inotify(1, IN_IGNORED, b""))
    write("inotify_records", "stop-after-first",
          b"\1" + inotify(1, IN_CREATE, b"video0") + inotify(2, IN_CREATE, b"video0"))
    write("inotify_records", "cut-short",
          b"\0" + inotify(1, IN_DELETE, b"video0") + inotify(2, IN_DELETE, b"video0")[:20])
    write("inotify_records", "name-without-nul",
          b"\0" + inotify(1, IN_CREATE | IN_ISDIR, b"video0", padded=6))
    write("inotify_records", "length-past-end",
          b"\0" + struct.pack("<iIII", 1, IN_DELETE, 0, 0xFFFFFFF0) + b"video0")


def size(kind: int, *values: int) -> bytes:
    body = struct.pack("<" + "I" * len(values), *values).ljust(24, b"\0")
    return b"\0" + struct.pack("<III", 0, 0, kind) + body + bytes(8)


def interval(kind: int, *values: int) -> bytes:
    body = struct.pack("<" + "I" * len(values), *values).ljust(24, b"\0")
    return b"\0" + struct.pack("<IIIII", 0, 0, 0, 0, kind) + body + bytes(8)


END = b"\1"


def enumeration_seeds() -> None:
    # Two discrete sizes per format, each with its rates, as a webcam lists them.
    camera = b"\0"
    for w, h in ((640, 480), (1280, 720)):
        camera += size(DISCRETE, w, h) + interval(DISCRETE, 1, 30) + interval(DISCRETE, 1001, 30000)
        camera += interval(DISCRETE, 2, 25) + END
    camera += END
    camera += size(DISCRETE, 320, 180) + interval(DISCRETE, 1, 1) + END + END
    write("enumeration", "webcam", camera)
    # A stepwise size and a continuous interval range, as vivid's webcam input does not but
    # some drivers do.
    write("enumeration", "stepwise",
          b"\0" + size(STEPWISE, 16, 4096, 16, 16, 2160, 8) + END
          + size(DISCRETE, 640, 480) + interval(CONTINUOUS, 1, 60, 1, 1, 1, 1) + END + END)
    # Zero intervals, zero sizes and a driver that never ends its lists.
    write("enumeration", "zero-intervals",
          b"\0" + size(DISCRETE, 0, 0) + interval(DISCRETE, 0, 30) + interval(DISCRETE, 1, 0)
          + END + END + END)
    write("enumeration", "endless", b"\3" + size(DISCRETE, 640, 480) + interval(DISCRETE, 1, 30))


def dequeued(fmt: int, width: int, height: int, bytesperline: int, sizeimage: int,
             lengths: list[int], index: int, bytesused: int, flags: int = 0x2001,
             sequence: int = 0, sec: int = 0, usec: int = 0) -> bytes:
    """The dequeued_buffers target's input: a granted format, the mapped lengths, one record."""
    head = struct.pack("<BIIIIB", fmt, width, height, bytesperline, sizeimage, len(lengths))
    head += struct.pack("<" + "I" * len(lengths), *lengths)
    # struct v4l2_buffer on x86-64: index, type, bytesused, flags, field, timeval, timecode,
    # sequence, memory, m, length, reserved2, request_fd.
    record = struct.pack("<IIIII4xqq", index, 1, bytesused, flags, 1, sec, usec)
    record += bytes(16) + struct.pack("<IIQIII4x", sequence, 1, 0, bytesused, 0, 0)
    return head + record


def dequeued_seeds() -> None:
    yuyv = 320 * 240 * 2
    write("dequeued_buffers", "yuyv-whole",
          dequeued(0, 320, 240, 640, yuyv, [yuyv] * 4, 2, yuyv, sequence=7, sec=12, usec=345))
    # Rows padded to 704 bytes; the record covers the rows but not the last row's padding.
    write("dequeued_buffers", "yuyv-padded",
          dequeued(0, 320, 240, 704, 704 * 240, [704 * 240] * 4, 0, 704 * 239 + 640))
    nv12 = 320 * 241 + 320 * 121
    write("dequeued_buffers", "nv12-odd-height-padded",
          dequeued(1, 320, 241, 336, 336 * 362, [336 * 362] * 2, 1, 336 * 362))
    write("dequeued_buffers", "nv12-short",
          dequeued(1, 320, 241, 320, nv12, [nv12] * 2, 1, nv12 - 1))
    write("dequeued_buffers", "index-past-end",
          dequeued(0, 320, 240, 640, yuyv, [yuyv] * 4, 4, yuyv))
    write("dequeued_buffers", "bytesused-past-length",
          dequeued(0, 320, 240, 640, yuyv, [yuyv - 64] * 4, 3, yuyv))
    write("dequeued_buffers", "error-flag",
          dequeued(0, 320, 240, 640, yuyv, [yuyv] * 4, 0, yuyv, flags=0x2041))
    # vivid's wrap_timestamp and wrap_sequence_number: a negative time, the last sequence.
    # I420 in lines of 352 (chroma 176): U at 352 * 240, V 176 * 120 further, ending 160 into
    # the V plane's last line.
    i420 = 352 * 240 + 176 * 120 + 176 * 119 + 160
    write("dequeued_buffers", "i420-padded",
          dequeued(7, 320, 240, 352, 352 * 360, [352 * 360] * 2, 1, i420))
    write("dequeued_buffers", "y16-padded",
          dequeued(3, 320, 240, 704, 704 * 240, [704 * 240] * 2, 0, 704 * 239 + 640))
    write("dequeued_buffers", "wrapped",
          dequeued(1, 64, 48, 64, 64 * 72, [64 * 72], 0, 64 * 72, sequence=0xFFFFFFFF,
                   sec=-9223372037, usec=999999))


def dequeued_planes(fmt: int, width: int, height: int, formats: list[tuple[int, int]],
                    lengths: list[list[int]], index: int, planes: list[tuple[int, int]],
                    claimed: int | None = None, flags: int = 0x2001, sequence: int = 0) -> bytes:
    """The dequeued_planes target's input: a granted multi-planar format ((bytesperline,
    sizeimage) per plane), each buffer's plane lengths, one record and its (bytesused,
    data_offset) plane records; `claimed` is the plane count the record says (its planes')."""
    head = struct.pack("<BIIB", fmt, width, height, len(formats))
    for bpl, image in formats + [(0, 0)] * (3 - len(formats)):
        head += struct.pack("<II", bpl, image)
    head += struct.pack("<B", len(lengths))
    for buffer in lengths:
        head += struct.pack("<" + "I" * len(buffer), *buffer)
    count = len(planes) if claimed is None else claimed
    record = struct.pack("<IIIII4xqq", index, 9, 0, flags, 1, 0, 0)
    record += bytes(16) + struct.pack("<IIQIII4x", sequence, 1, 0, count, 0, 0)
    # struct v4l2_plane: bytesused, length, m, data_offset, reserved[11].
    body = b"".join(struct.pack("<IIQI44x", used, 0, 0, offset) for used, offset in planes)
    return head + record + body.ljust(8 * 64, b"\0")


def dequeued_planes_seeds() -> None:
    # NV12M at 320x240 as vivid answers it: luma and chroma planes of 320-byte lines.
    luma, chroma = 320 * 240, 320 * 120
    write("dequeued_planes", "nv12m-whole",
          dequeued_planes(0, 320, 240, [(320, luma), (320, chroma)], [[luma, chroma]] * 2, 1,
                          [(luma, 0), (chroma, 0)]))
    # Lines of 384 bytes and 64 bytes of data offset in each plane.
    pl, pc = 64 + 384 * 240, 64 + 384 * 120
    write("dequeued_planes", "nv12m-padded-offset",
          dequeued_planes(0, 320, 240, [(384, 384 * 240), (384, 384 * 120)], [[pl, pc]] * 2, 0,
                          [(pl, 64), (pc, 64)]))
    write("dequeued_planes", "nv12m-chroma-short",
          dequeued_planes(0, 320, 240, [(320, luma), (320, chroma)], [[luma, chroma]], 0,
                          [(luma, 0), (chroma - 1, 0)]))
    write("dequeued_planes", "nv12m-offset-past-bytesused",
          dequeued_planes(0, 320, 240, [(320, luma), (320, chroma)], [[luma, chroma]], 0,
                          [(luma, 0), (chroma, chroma + 1)]))
    write("dequeued_planes", "nv12m-one-plane-claimed",
          dequeued_planes(0, 320, 240, [(320, luma), (320, chroma)], [[luma, chroma]], 0,
                          [(luma, 0), (chroma, 0)], claimed=1))
    # YU12M: three planes, chroma lines half the luma's.
    u = 160 * 120
    write("dequeued_planes", "yu12m-whole",
          dequeued_planes(1, 320, 240, [(320, luma), (160, u), (160, u)], [[luma, u, u]] * 3, 2,
                          [(luma, 0), (u, 0), (u, 0)]))
    write("dequeued_planes", "yu12m-bytesused-past-length",
          dequeued_planes(1, 320, 240, [(320, luma), (160, u), (160, u)], [[luma, u, u - 1]], 0,
                          [(luma, 0), (u, 0), (u, 0)]))
    # YUYV through a one-plane queue, its image after 4096 bytes of offset.
    yuyv = 320 * 240 * 2
    write("dequeued_planes", "yuyv-one-plane-offset",
          dequeued_planes(2, 320, 240, [(640, yuyv)], [[4096 + yuyv]] * 2, 1,
                          [(4096 + yuyv, 4096)]))


def usb_device(configs: list[bytes]) -> bytes:
    """A sysfs `descriptors` file: the device descriptor, then each configuration's bytes."""
    device = bytes([18, 1, 0x00, 0x02, 0xEF, 0x02, 0x01, 64, 0x6D, 0x04, 0x25, 0x08, 0x10, 0x00,
                    1, 2, 3, len(configs)])
    return device + b"".join(configs)


def usb_configuration(body: bytes, value: int = 1) -> bytes:
    total = 9 + len(body)
    return bytes([9, 2, total & 0xFF, total >> 8, 2, value, 0, 0x80, 250]) + body


def usb_interface(number: int, alternate: int, endpoints: int, cls: int, subclass: int) -> bytes:
    return bytes([9, 4, number, alternate, endpoints, cls, subclass, 0, 0])


def usb_iso_in(address: int, packet: int) -> bytes:
    return bytes([7, 5, address, 0x05, packet & 0xFF, packet >> 8, 1])


def usb_camera(packets: list[int]) -> bytes:
    """A UVC camera's configuration: the control interface, then the streaming interface's
    alternate setting 0 (no endpoint) and one alternate setting per packet size."""
    body = usb_interface(0, 0, 1, 0x0E, 0x01) + bytes([7, 5, 0x83, 0x03, 16, 0, 6])
    body += usb_interface(1, 0, 0, 0x0E, 0x02) + bytes([14, 0x24, 1, 1, 0, 0, 0x81, 0, 0, 0, 0,
                                                         0, 0, 0])
    for i, packet in enumerate(packets, start=1):
        body += usb_interface(1, i, 1, 0x0E, 0x02) + usb_iso_in(0x81, packet)
    return usb_configuration(body)


def usb_seeds() -> None:
    # 128 to 3 x 1024 bytes per microframe, as a high-speed webcam offers.
    packets = [0x0080, 0x0200, 0x0400, 0x0B20, 0x1400]
    write("usb_descriptors", "webcam", usb_device([usb_camera(packets)]))
    whole = usb_device([usb_camera(packets)])
    write("usb_descriptors", "cut-short", whole[:-3])
    write("usb_descriptors", "reserved-transactions", usb_device([usb_camera([0x1C00])]))
    companion = usb_interface(1, 1, 1, 0x0E, 0x02) + usb_iso_in(0x81, 0x0400) + bytes(
        [6, 0x30, 0, 0, 0x00, 0x30])
    write("usb_descriptors", "superspeed-companion", usb_device([usb_configuration(companion)]))
    write("usb_descriptors", "two-configurations",
          usb_device([usb_camera([0x0200]), usb_camera([0x1400])]))

def metadata_record(ns: int, host_sof: int, length: int, flags: int, pts: int | None = None,
                    stc: int | None = None, sof: int = 0) -> bytes:
    """One record of a UVC metadata buffer: host time and frame number, then the header's fields
    that the flags announce (as uvcvideo stores them)."""
    b = struct.pack("<QHBB", ns, host_sof, length, flags)
    if pts is not None:
        b += struct.pack("<I", pts)
    if stc is not None:
        b += struct.pack("<IH", stc, sof)
    return b


def metadata_seeds() -> None:
    # uvcvideo: a frame's records with PTS and SCR, one every 4 ms of the bus.
    write("metadata_records", "uvcvideo-frame", b"".join(
        metadata_record(5_000_000_000 + i * 4_000_000, (100 + 4 * i) & 0x7FF, 12, 0x8C | (i & 1),
                        48_000_000 + i * 7, 48_100_000 + i * 192_000, (100 + 4 * i) & 0x7FF)
        for i in range(24)))
    # vivid: one record at full length.
    write("metadata_records", "vivid", metadata_record(3222503234, 0, 12, 0x8F, 0x01010135,
                                                       0x010101B5, 0x100))
    write("metadata_records", "length-beyond", metadata_record(1, 1, 40, 0x8C, 1, 2, 3))
    write("metadata_records", "flags-without-bytes", metadata_record(1, 1, 2, 0x0C) + bytes(10))
    write("metadata_records", "cut-short", metadata_record(1, 1, 12, 0x8C, 1, 2, 3) + b"\1" * 5)



def jpeg_seeds() -> None:
    import io

    from PIL import Image

    # 64x48 colour bars with a gradient: small, so that each run is quick.
    img = Image.new("RGB", (64, 48))
    img.putdata([((255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255))[x // 16][:2]
                 + ((x * 4 + y * 5) % 256,) for y in range(48) for x in range(64)])

    def jpeg(picture=img, **options) -> bytes:
        buf = io.BytesIO()
        picture.save(buf, "JPEG", **options)
        return buf.getvalue()

    uvc = jpeg(quality=85, subsampling=1)  # 4:2:2, as UVC cameras send
    write("jpeg_decode", "422", uvc)
    write("jpeg_decode", "420-q50", jpeg(quality=50, subsampling=2))
    write("jpeg_decode", "no-huffman-tables", fake_v4l2.without_huffman_tables(uvc))
    write("jpeg_decode", "progressive", jpeg(quality=75, progressive=True))
    write("jpeg_decode", "restart-markers", jpeg(quality=75, restart_marker_rows=1))
    write("jpeg_decode", "grey", jpeg(img.convert("L")))
    sos = uvc.index(b"\xff\xda")
    write("jpeg_decode", "truncated", uvc[:(sos + len(uvc)) // 2])
    write("jpeg_decode", "comment-counter", uvc[:2] + b"\xff\xfe\x00\x0aframe 42" + uvc[2:])
    write("jpeg_decode", "trailing-padding", uvc + bytes(64))
    big = bytearray(uvc)  # a header stating 4096x4096: refused at the fixed size
    sof = big.index(b"\xff\xc0")
    big[sof + 5:sof + 9] = (4096).to_bytes(2, "big") * 2
    write("jpeg_decode", "huge-header", bytes(big))


INTEGER, BOOLEAN, MENU, BUTTON, INTEGER64, CTRL_CLASS, STRING, BITMASK, INTEGER_MENU = range(1, 10)
U32 = 0x0102
NEXT = 0xC0000000


def query(cid: int, kind: int, name: bytes, lo: int, hi: int, step: int = 1, default: int = 0,
          flags: int = 0, elems: int = 1, dims: int = 0) -> bytes:
    """A VIDIOC_QUERY_EXT_CTRL answer (232 bytes) after its status byte."""
    return b"\0" + struct.pack("<II32sqqQqIIII4I", cid, kind, name, lo, hi, step, default, flags,
                               4, elems, dims, elems if dims else 0, 0, 0, 0) + bytes(128)


def entry(cid: int, index: int, name: bytes = b"", value: int | None = None) -> bytes:
    """A VIDIOC_QUERYMENU answer (44 bytes) after its status byte."""
    body = struct.pack("<q", value).ljust(32, b"\0") if value is not None else name.ljust(32, b"\0")
    return b"\0" + struct.pack("<II", cid, index) + body + bytes(4)


def controls_seeds() -> None:
    # vivid's kinds: a class, an integer, a menu with a gap, a string, an integer menu, a button,
    # a 64-bit integer, a bitmask and an array left out.
    vivid = (b"\0" + query(0x980001, CTRL_CLASS, b"User Controls", 0, 0, 0, flags=0x44)
             + query(0x980900, INTEGER, b"Brightness", 0, 255, 1, 128, flags=0x20)
             + query(0x98F908, MENU, b"Menu", 1, 4, 1, 3)
             + entry(0x98F908, 1, b"Menu Item 1") + END + entry(0x98F908, 3, b"Menu Item 3")
             + entry(0x98F908, 4, b"Menu Item 4")
             + query(0x98F909, STRING, b"String", 2, 4, 1, 0, flags=0x100)
             + query(0x98F90B, INTEGER_MENU, b"Integer Menu", 1, 3, 1, 2)
             + entry(0x98F90B, 1, value=1) + entry(0x98F90B, 2, value=5000000000) + END
             + query(0x98F900, BUTTON, b"Button", 0, 0, 0, flags=0x240)
             + query(0x98F903, INTEGER64, b"Integer 64 Bits", -2**63, 2**63 - 1)
             + query(0x98F90A, BITMASK, b"Bitmask", 0, 0x8000250F, 0, 0x80000250)
             + query(0x98F904, U32, b"U32 1 Element Array", 0, 255, elems=1, dims=1) + END)
    write("controls", "vivid", vivid)
    # What does not hold together: a range upside down, a name of symbols only, a string longer
    # than any allowed, an entry for another control, a menu whose range is endless.
    write("controls", "hostile",
          b"\2" + query(0x980901, INTEGER, b"Upside Down", 10, 1)
          + query(0x980902, INTEGER, b"!!!", 0, 1)
          + query(0x980903, STRING, b"Long", 0, 2**40)
          + query(0x980904, MENU, b"Stranger", 0, 2)
          + entry(0x980999, 0, b"Not Mine") + entry(0x980904, 7, b"Wrong Index")
          + query(0x980905, MENU, b"Endless Menu", 0, 2**31 - 1))
    # Ids that stop growing, and a camera gone in the middle of a menu.
    write("controls", "ids-stop-growing",
          b"\0" + query(0x980910, INTEGER, b"A", 0, 1) + query(0x980910, INTEGER, b"A", 0, 1))
    write("controls", "gone", b"\0" + query(0x980911, MENU, b"M", 0, 3) + b"\2")
    write("controls", "endless", b"\1")


if __name__ == "__main__":
    inotify_seeds()
    enumeration_seeds()
    controls_seeds()
    dequeued_seeds()
    dequeued_planes_seeds()
    usb_seeds()
    metadata_seeds()
    jpeg_seeds()
