"""A build on a machine without TurboJPEG, libyuv or pkg-config stops at configure with one
message that names what is missing and the packages to install on each distribution; a machine
without pyenv leaves the interpreters it lacks out of the wheel matrix, naming each."""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PACKAGES = ("sudo apt install pkg-config libturbojpeg0-dev libyuv-dev",
            "sudo dnf install pkgconf-pkg-config turbojpeg-devel libyuv-devel",
            "sudo pacman -S pkgconf libjpeg-turbo libyuv")


@pytest.mark.parametrize("hide, env, missing", [
    # pkg-config knows no package: TurboJPEG is missing, libyuv is still found directly.
    ([], {"PKG_CONFIG_LIBDIR": "{empty}"}, "TurboJPEG (libjpeg-turbo)"),
    # libyuv's header is nowhere to be found.
    (["-DCMAKE_IGNORE_PATH=/usr/include;/usr/local/include"], {}, "libyuv"),
    (["-DPKG_CONFIG_EXECUTABLE=/nonexistent/pkg-config"], {}, "pkg-config, TurboJPEG (libjpeg-turbo)"),
])
def test_a_missing_library_stops_configure_naming_the_packages(tmp_path, hide, env, missing):
    empty = tmp_path / "empty"
    empty.mkdir()
    environment = {**os.environ, **{k: v.format(empty=empty) for k, v in env.items()}}
    out = subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(tmp_path / "build"), "-DKORVEX_BUILD_PYTHON=OFF", *hide],
        capture_output=True, text=True, timeout=120, env=environment)
    assert out.returncode != 0
    text = " ".join(out.stderr.split())
    assert f"not found: {missing}. Install their development packages:" in text
    for line in PACKAGES:
        assert line in text
    assert text.count("CMake Error") == 1


def test_without_pyenv_the_matrix_leaves_each_gil_interpreter_out_naming_it(tmp_path):
    # A machine without pyenv (a CI image of its own) gets the free-threaded interpreter alone,
    # and a warning for each interpreter left out; KORVEX_FULL_MATRIX=1 makes that an error.
    script = str(ROOT / "provision" / "pythons.sh")
    env = {**os.environ, "PYENV_ROOT": str(tmp_path)}
    out = subprocess.run([script, sys.executable], capture_output=True, text=True, timeout=600,
                         env=env)
    assert out.returncode == 0, out.stderr
    tag = "cp%d%dt" % sys.version_info[:2]
    assert [line.split()[0] for line in out.stdout.splitlines()] == [tag], out.stdout
    for minor in (10, 11, 12, 13):
        warning = f"WARNING: no CPython 3.{minor} built with the GIL in {tmp_path}/versions"
        assert warning in out.stderr
    out = subprocess.run([script, sys.executable], capture_output=True, text=True, timeout=600,
                         env={**env, "KORVEX_FULL_MATRIX": "1"})
    assert out.returncode == 1 and out.stdout == "", out
    assert "no CPython 3.10 built with the GIL" in out.stderr
