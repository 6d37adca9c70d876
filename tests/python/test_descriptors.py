"""DeviceInfo and FormatInfo read from the fake's cards and tables: fields and indices, cards that
are no UTF-8, snapshots without equality, and how Format and unsigned arguments convert. The repr
texts are pinned in test_contract.py."""

import pytest

import korvex

F = korvex.Format

pytestmark = pytest.mark.usefixtures("no_leaks")


def test_device_info_fields_and_indices_follow_the_listing(fake):
    fake.add_node("video3", card="Front")
    fake.add_entry("null")
    fake.add_node("video1", card="Back")
    infos = korvex.list_devices()
    assert [(i.name, i.unique_id, i.index) for i in infos] == [
        ("Front", "/dev/video3", 0), ("Back", "/dev/video1", 1)]
    assert repr(infos[1]) == "DeviceInfo(name='Back', index=1)"


def test_a_card_of_32_bytes_without_nul_is_read_whole(fake):
    card = "0123456789abcdefghijklmnopqrstuv"
    assert len(card) == 32
    fake.add_node("video0", card=card)
    assert korvex.list_devices()[0].name == card


@pytest.mark.parametrize("card", [b"Cam\xff\xfe", b"\xc3", b"\xed\xa0\x80surrogate", b"\x80" * 32])
def test_a_card_that_is_not_utf8_raises_on_access_and_on_repr(fake, card):
    fake.add_node("video0", card=card)
    info, = korvex.list_devices()
    for _ in range(3):  # the failure leaves nothing half-done behind
        with pytest.raises(UnicodeDecodeError):
            info.name
        with pytest.raises(UnicodeDecodeError):
            repr(info)
    assert (info.unique_id, info.index) == ("/dev/video0", 0)
    # The device itself works; only the name cannot become a str.
    dev = korvex.open(info)
    dev.start(64, 48, 30, F.YUY2)
    assert dev.is_running
    with pytest.raises(UnicodeDecodeError):
        dev.info.name
    dev.stop()


def test_list_devices_returns_distinct_lists_of_distinct_objects(fake):
    fake.add_node("video0")
    fake.add_node("video1")
    a = korvex.list_devices()
    b = korvex.list_devices()
    assert type(a) is list and a is not b
    assert len({id(x) for x in a + b}) == 4
    assert [(x.name, x.unique_id, x.index) for x in a] == [(x.name, x.unique_id, x.index) for x in b]
    # No equality of their own: equal fields, still unequal objects.
    assert a[0] != b[0]
    assert not (a[0] == b[0])
    assert a[0] == a[0]


def test_device_info_snapshot_outlives_its_camera(fake):
    fake.add_node("video0", card="Gone Soon")
    info, = korvex.list_devices()
    fake.unplug("video0")
    assert korvex.list_devices() == []
    assert (info.name, info.unique_id, info.index) == ("Gone Soon", "/dev/video0", 0)
    dev = korvex.open(info)  # opening does not reach the camera ...
    with pytest.raises(RuntimeError) as caught:
        dev.start(640, 480, 30, F.YUY2)  # ... starting does
    # The message alone: the cause (no such node) is a note beside it.
    assert str(caught.value) == "Failed to open device: /dev/video0"


def table(fake, rows):
    fake.add_node("video0")
    fake.clear_tables("video0")
    for fourcc, w, h, intervals in rows:
        fake.add_size("video0", fourcc, w, h)
        for num, den in intervals:
            fake.add_interval("video0", fourcc, w, h, num, den)
    return korvex.open(0).get_supported_formats()


def test_format_info_repr_texts(fake):
    formats = table(fake, [
        ("NV12", 640, 480, [(1, 60)]),
        ("YUYV", 1920, 1080, [(1, 30), (2, 1), (2, 15), (1, 1)]),
    ])
    assert [repr(f) for f in formats] == [
        "640x480@60fps (NV12)",
        "1920x1080@30fps (YUY2)",
        "1920x1080@0fps (YUY2)",  # an interval of two seconds has no whole rate
        "1920x1080@7fps (YUY2)",  # 7.5 fps
        "1920x1080@1fps (YUY2)",
    ]
    f = formats[1]
    assert (f.width, f.height, f.fps) == (1920, 1080, 30)
    assert f.format is F.YUY2
    assert str(f) == repr(f)


def test_format_info_fields_are_read_only_and_objects_have_no_equality(fake):
    a, = table(fake, [("YUYV", 320, 240, [(1, 30)])])
    with pytest.raises(AttributeError):
        a.width = 1
    with pytest.raises(AttributeError):
        del a.format
    b, = korvex.open(0).get_supported_formats()
    assert a != b and repr(a) == repr(b)


def test_device_info_fields_are_read_only(fake):
    fake.add_node("video0")
    info, = korvex.list_devices()
    for name, value in [("index", 3), ("name", "x"), ("unique_id", "/dev/null")]:
        with pytest.raises(AttributeError):
            setattr(info, name, value)
        with pytest.raises(AttributeError):
            delattr(info, name)
    assert (info.index, info.name, info.unique_id) == (0, "Fake Camera", "/dev/video0")


class TestArgumentConversion:
    """The conversions every binding shares, seen through Device.start and open."""

    @pytest.mark.parametrize("value, fmt", [(F.NV12, F.NV12), (2, F.NV12), (1, F.YUY2),
                                            (True, F.YUY2)])
    def test_a_format_argument_accepts_members_and_their_integer_values(self, fake, value, fmt):
        dev = korvex.open(fake.camera())
        dev.start(64, 48, 30, value)
        assert fake.next_frame(dev).format is fmt
        dev.stop()

    @pytest.mark.parametrize("value", [len(F), -1, 2.0, "NV12", None, 2**32, object()])
    def test_other_format_arguments_do_not_match(self, fake, value):
        dev = korvex.open(fake.camera())
        with pytest.raises(TypeError):
            dev.start(64, 48, 30, value)
        assert fake.state("video0", "open_fds") == 0

    @pytest.mark.parametrize("value", [-1, 2**32, 2**64, 1.0, 1.5, "-1", "x", None])
    def test_unsigned_arguments_out_of_range_or_not_integers_raise_type_error(self, fake, value):
        fake.camera()
        dev = korvex.open(0)
        with pytest.raises(TypeError):
            dev.start(value, 48, 30, F.YUY2)
        if isinstance(value, str):
            # A string that is no index is the text naming a camera (path, link or stable id).
            with pytest.raises(ValueError, match=f"'{value}'"):
                korvex.open(value)
        else:
            with pytest.raises(TypeError):
                korvex.open(value)

    def test_the_ends_of_the_unsigned_range_convert(self, fake):
        fake.camera()
        assert korvex.open(0).info.index == 0
        with pytest.raises(RuntimeError) as caught:
            korvex.open(2**32 - 1)
        assert str(caught.value) == "Device index out of range"

    def test_integer_like_objects_convert_in_the_second_pass(self, fake):
        class Index:
            def __index__(self):
                return 0

        fake.camera()
        fake.camera("video1")
        assert korvex.open(Index()).info.index == 0
        assert korvex.open("1").info.index == 1  # as int() converts it

