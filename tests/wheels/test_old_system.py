"""The wheels on a system older than their tag: the import fails with the dynamic loader's own
message, never a crash.

No release older than Debian 11 can be installed here (the machine's Debian mirror no longer
serves Debian 10), so the older system is made the way the loader sees one: in a copy of a wheel's
module, the newest version of the C library (or of the C++ runtime) that it needs is renamed to
one that no release has, which is what an older C library lacks. The loader checks those versions
when it maps the module, before a byte of its code runs."""

import pathlib
import re
import subprocess
import sys
import sysconfig
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
WHEELHOUSE = ROOT / "wheelhouse"


def wheels():
    found = sorted(WHEELHOUSE.glob("korvex_uvc-*.whl"))
    assert found, f"no wheel in {WHEELHOUSE} (tests/wheels/build.sh makes them)"
    return found


def unpack(wheel, into, family):
    """Unpacks the wheel and renames the newest `family` version (GLIBC, GLIBCXX) that its module
    needs, keeping the length; returns the module's path and the new version's name."""
    with zipfile.ZipFile(wheel) as z:
        z.extractall(into)
    module = next((into / "korvex").glob("__init__*.so"))
    data = module.read_bytes()
    names = set(re.findall(rb"\0(" + family.encode() + rb"_[0-9][0-9.]*)\0", data))
    assert names, f"{module.name} needs no {family} version"
    newest = max(names, key=lambda n: [int(p) for p in n.split(b"_")[1].split(b".")])
    renamed = re.sub(rb"[0-9]", b"9", newest)
    assert renamed not in names
    module.write_bytes(data.replace(b"\0" + newest + b"\0", b"\0" + renamed + b"\0"))
    return module, renamed.decode()


def this_interpreters_wheel():
    tag = "cp%d%d" % sys.version_info[:2]
    abi = tag + "t" if sysconfig.get_config_var("Py_GIL_DISABLED") else tag
    fits = [w for w in wheels() if f"-{tag}-{abi}-" in w.name or
            (not abi.endswith("t") and sys.version_info >= (3, 12) and "-abi3-" in w.name)]
    assert fits, f"no wheel in {WHEELHOUSE} for {abi}"
    return fits[0]


# Where the loader finds each family's versions: the C library's are spread over its parts
# (libpthread's own before glibc 2.34 merged them into libc).
LIBRARIES = [(r"lib(c|pthread|m|dl|rt)\.so\.[0-9]+", "GLIBC"), (r"libstdc\+\+\.so\.6", "GLIBCXX")]


@pytest.mark.parametrize("library, family", LIBRARIES)
def test_an_import_on_an_older_system_fails_with_the_loaders_message(tmp_path, library, family):
    module, version = unpack(this_interpreters_wheel(), tmp_path, family)
    # Isolated, without site-packages: the copy is the only korvex there is.
    out = subprocess.run([sys.executable, "-I", "-S", "-c",
                          f"import sys; sys.path.insert(0, {str(tmp_path)!r}); import korvex"],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 1, out
    last = out.stderr.strip().splitlines()[-1]
    assert re.fullmatch(rf"ImportError: /\S*/{library}: version `{re.escape(version)}' "
                        rf"not found \(required by {re.escape(str(module))}\)", last), out.stderr
    assert "Fatal Python error" not in out.stderr


@pytest.mark.parametrize("library, family", LIBRARIES)
def test_every_wheels_module_is_refused_by_the_loader_of_an_older_system(tmp_path, library,
                                                                         family):
    # The loader's answer does not depend on the interpreter: each module, mapped by itself.
    for wheel in wheels():
        module, version = unpack(wheel, tmp_path / wheel.name, family)
        out = subprocess.run([sys.executable, "-I", "-S", "-c",
                              "import ctypes, sys; ctypes.CDLL(sys.argv[1])", str(module)],
                             capture_output=True, text=True, timeout=60)
        assert out.returncode == 1, (wheel.name, out)
        assert re.search(rf"/{library}: version `{re.escape(version)}' not found "
                         rf"\(required by {re.escape(str(module))}\)", out.stderr), \
            (wheel.name, out.stderr)
