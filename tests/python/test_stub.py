"""The shipped stub: what finish_stub.py makes of the generator's text, and what it ships."""

import importlib.util
import pathlib
import re
import textwrap

import pytest

import korvex

ROOT = pathlib.Path(__file__).resolve().parents[2]
_spec = importlib.util.spec_from_file_location("finish_stub", ROOT / "src/module/finish_stub.py")
finish_stub = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(finish_stub)

# The shape of what the generator writes, trimmed to one member of each kind the script touches.
GENERATED = textwrap.dedent('''\
    """Module docstring"""

    import enum
    from typing import overload


    class Frame:
        @property
        def timestamp(self) -> int: ...

    class Device:
        def get_frame(self) -> Frame:
            """Get next frame"""

        def stop(self) -> None:
            """Stop capturing"""

    @overload
    def open(index: int, on_connected: object | None = None, on_disconnected: object | None = None) -> Device:
        """Open device by index"""

    @overload
    def open(info: str, on_connected: object | None = None) -> Device:
        """Open device by name"""

    class Mode:
        def __eq__(self, arg: Mode, /) -> bool:
            """Same size, format and interval"""

    class DeviceError(RuntimeError):
        """A device step that failed with an errno"""

        errno: None = None

        strerror: None = None

    def __getattr__(name: str) -> object:
        """
        The module's attributes defined in Python submodules (Recorder: korvex.record)
        """
    ''')
GETATTR = GENERATED[GENERATED.index("\ndef __getattr__"):]


def test_corrects_results_callbacks_and_comparisons_and_nothing_else():
    finished = finish_stub.finish(GENERATED)
    assert finished.splitlines()[2] == "from collections.abc import Callable"
    assert "    def get_frame(self) -> Frame | None:\n" in finished
    assert finished.count("on_connected: Callable[[], object] | None = None") == 2
    assert finished.count("on_disconnected: Callable[[], object] | None = None") == 1
    assert "object | None" not in finished
    assert "    def __eq__(self, arg: object, /) -> bool:\n" in finished
    assert "    errno: int | None = None\n" in finished
    assert "    strerror: str | None = None\n" in finished
    # The classes written in Python: imported from their modules, no __getattr__ typing every
    # other name `object`.
    assert "def __getattr__" not in finished
    assert finished.splitlines()[5] == "from korvex.record import Recorder as Recorder"
    # Every other line is the generator's, in its order.
    corrected = {"get_frame", "on_connected", "__eq__", "from collections.abc", "errno:",
                 "strerror:", "from korvex.record"}
    kept = [line for line in finished.splitlines() if not any(c in line for c in corrected)]
    assert kept == [line for line in GENERATED.replace(GETATTR, "\n").splitlines()
                    if not any(c in line for c in corrected)]


def test_is_idempotent():
    once = finish_stub.finish(GENERATED)
    assert finish_stub.finish(once) == once


def test_new_members_pass_through_with_their_docstrings():
    added = GENERATED.replace(
        '    def stop(self) -> None:\n',
        '    def wait(self, timeout: float | None = None) -> bool:\n'
        '        """Wait for a frame — up to timeout seconds, or for ever"""\n\n'
        '    def stop(self) -> None:\n')
    finished = finish_stub.finish(added)
    assert ('    def wait(self, timeout: float | None = None) -> bool:\n'
            '        """Wait for a frame — up to timeout seconds, or for ever"""\n') in finished
    assert "    def stop(self) -> None:\n" in finished


def test_characters_of_several_bytes_before_a_correction_do_not_shift_it():
    generated = GENERATED.replace("def open(info: str,", 'def open(info: str = "Kamera für Flur",')
    finished = finish_stub.finish(generated)
    assert ('def open(info: str = "Kamera für Flur", on_connected: Callable[[], object] | None = None)'
            ' -> Device:\n') in finished


@pytest.mark.parametrize("generated, complaint", [
    (GENERATED.replace("def get_frame(self)", "def take_frame(self)"), "Device.get_frame"),
    (GENERATED.replace("object | None = None", "int = 0"), "on_* callback"),
    (GENERATED.replace("arg: Mode, /", "arg: Mode, extra: int, /"), "Mode.__eq__"),
    (GENERATED.replace("strerror: None", "text: None"), "DeviceError.strerror"),
    (GENERATED.replace(GETATTR, "\n"), "__getattr__"),
], ids=["result-rule", "callback-rule", "comparison-rule", "attribute-rule", "lazy-rule"])
def test_a_rule_that_finds_nothing_to_correct_fails(generated, complaint):
    with pytest.raises(finish_stub.StubError, match=re.escape(complaint)):
        finish_stub.finish(generated)


def test_main_reports_a_failure_without_writing(tmp_path, capsys):
    src = tmp_path / "generated.pyi"
    src.write_text(GENERATED.replace("def get_frame(self)", "def take_frame(self)"))
    out = tmp_path / "finished.pyi"
    assert finish_stub.main(["finish_stub.py", str(src), str(out)]) == 1
    assert not out.exists()
    assert "Device.get_frame" in capsys.readouterr().err


def test_the_installed_package_ships_the_finished_stub():
    stub = pathlib.Path(korvex.__file__).with_name("__init__.pyi").read_text()
    assert "def get_frame(self) -> Frame | None:" in stub
    assert "on_disconnected: Callable[[], object] | None = None" in stub
    assert "    errno: int | None = None\n" in stub
    assert "from korvex.record import Recorder as Recorder\n" in stub
    assert (pathlib.Path(korvex.__file__).with_name("py.typed")).exists()
