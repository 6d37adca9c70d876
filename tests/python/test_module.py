"""The module itself: import on the free-threaded interpreter, enumeration, descriptor classes."""

import subprocess
import sys
import textwrap

import pytest

import korvex

# The module docstring, the registration order and the other texts the interface fixes are pinned
# in test_contract.py.


@pytest.mark.free_threaded
def test_import_keeps_the_gil_disabled():
    assert sys._is_gil_enabled() is False


def test_import_is_silent_on_this_build():
    # A free-threaded interpreter turns the GIL back on, with a RuntimeWarning, for a module that
    # does not declare itself safe without it; on a build with the GIL the module is an ordinary
    # extension and must import just as quietly.
    out = subprocess.run([sys.executable, "-W", "error", "-c", "import korvex; print(korvex.Format.NV12)"],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert (out.stdout, out.stderr) == ("Format.NV12\n", "")


def test_version_is_that_of_the_installed_distribution():
    from importlib.metadata import version
    assert isinstance(korvex.__version__, str)
    assert korvex.__version__ == version("korvex-uvc")


def test_import_in_a_subinterpreter_fails_with_import_error():
    code = textwrap.dedent(
        """
        try:
            import _interpreters
        except ImportError:  # before 3.13
            import _xxsubinterpreters as _interpreters
        interp = _interpreters.create()
        try:
            err = _interpreters.run_string(interp, "import korvex")
            print(err.type.__name__ if err is not None else "imported")
        except getattr(_interpreters, "RunFailedError", ()) as e:  # before 3.13 a failure raises
            print(str(e).split("'")[1])  # "<class 'ImportError'>: ..."
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ImportError"


class TestFormat:
    def test_members_are_not_integers(self):
        F = korvex.Format
        assert F.YUY2 != 1
        assert F(1) is F.YUY2
        assert F.RGBA.value == 4
        assert str(F.NV12) == "Format.NV12"
        assert repr(F.NV12) == "<Format.NV12: 2>"


class TestDescriptorClasses:
    @pytest.mark.parametrize("cls, props", [
        (korvex.DeviceInfo, ["name", "unique_id", "index"]),
        (korvex.FormatInfo, ["width", "height", "fps", "format"]),
        (korvex.Frame, ["width", "height", "format", "timestamp"]),
        (korvex.Device, ["is_running", "info"]),
    ])
    def test_properties_are_read_only(self, cls, props):
        for p in props:
            prop = vars(cls)[p]
            assert isinstance(prop, property)
            assert prop.fset is None and prop.fdel is None


def test_list_devices_without_cameras_is_empty_and_open_is_out_of_range(fake):
    assert korvex.list_devices() == []
    with pytest.raises(RuntimeError) as caught:
        korvex.open(0)
    assert str(caught.value) == "Device index out of range"
    assert caught.value.__notes__ == ["No camera is present"]


@pytest.mark.parametrize("bad", [-1, 2**32, 1.0, 2.0, None, b"x"])
def test_open_with_an_index_that_is_no_uint32_raises_type_error(bad):
    with pytest.raises(TypeError):
        korvex.open(bad)


def test_open_with_a_string_that_is_no_index_names_a_camera():
    with pytest.raises(ValueError, match="'x'"):
        korvex.open("x")

