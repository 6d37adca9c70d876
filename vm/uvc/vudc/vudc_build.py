"""The patched usbip-vudc that carries the UVC gadget's isochronous stream, and the rebuilt
usb_f_uvc whose camera controls can be configured: fetched, patched and built together once per
kernel on the host, and cached beside that kernel (the VM launcher, vm/v4l2-vm, asks for them with
--uvc).

The modules come out of Debian's own linux-source of the booted kernel's upload (one download, one
unpacking pass), with iso-and-reconnect.patch and Kbuild (beside this file) building usbip-vudc
alone, and ../f_uvc/controls.patch and ../f_uvc/Kbuild building usb_f_uvc alone; the cache is
keyed by those four files, the build steps and the kernel's Debian version, and trusted only when
its stamp matches both modules. Standard library only, like the launcher.
"""

from __future__ import annotations

import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import time

VUDC_DIR = os.path.dirname(os.path.realpath(__file__))
VUDC_FILES = ["iso-and-reconnect.patch", "Kbuild"]
FUVC_DIR = os.path.join(os.path.dirname(VUDC_DIR), "f_uvc")
FUVC_FILES = ["controls.patch", "Kbuild"]
# The UVC gadget function's own files in drivers/usb/gadget/function.
FUVC_SOURCES = ["f_uvc.c", "f_uvc.h", "u_uvc.h", "uvc.h", "uvc_configfs.c", "uvc_configfs.h",
                "uvc_queue.c", "uvc_queue.h", "uvc_v4l2.c", "uvc_v4l2.h", "uvc_video.c",
                "uvc_video.h"]
MODULES = ("usbip-vudc.ko", "usb_f_uvc.ko")
# The host builds the module with the compiler the kernel was built with.
HOST_PACKAGES = ["gcc-12", "make", "patch", "xz-utils", "binutils", "libelf1"]
VUDC_STEPS = "v2"  # bump when build_vudc() changes in a way that changes the modules
FETCH_TIMEOUT = 900
UNPACK_TIMEOUT = 300
BUILD_TIMEOUT = 300
_APT_ENV = dict(os.environ, DEBIAN_FRONTEND="noninteractive")


class BuildFailure(Exception):
    """The module could not be fetched, built or verified: one line saying why."""


def _run(argv: list[str], what: str, timeout: float | None = None, **kw) -> subprocess.CompletedProcess:
    try:
        r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           timeout=timeout, **kw)
    except subprocess.TimeoutExpired:
        raise BuildFailure(f"{what} did not finish in {timeout:g} s") from None
    if r.returncode != 0:
        last = (r.stdout.strip().splitlines() or ["(no output)"])[-1]
        raise BuildFailure(f"{what} failed ({r.returncode}): {last}")
    return r


def vudc_recipe(version: str, debian_version: str) -> str:
    h = hashlib.sha256(f"{VUDC_STEPS}\0{version}\0{debian_version}\0".encode())
    for folder, names in ((VUDC_DIR, VUDC_FILES), (FUVC_DIR, FUVC_FILES)):
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                h.update(name.encode() + b"\0" + f.read() + b"\0")
    return h.hexdigest()[:16]


def kernel_debian_version(kdir: str, stamp: dict) -> str:
    """The Debian version of the kernel's source, read from the banner inside the kernel itself.

    That banner names the source upload the image was built from, so it stays right when apt's
    lists have moved on; apt is asked only for a compressed kernel, whose banner is not readable."""
    version = stamp["version"]
    if stamp["kernel"] == "vmlinux":
        with open(os.path.join(kdir, "vmlinux"), "rb") as f:
            data = f.read()
        m = re.search(rb"Linux version " + re.escape(version.encode()) +
                      rb" [ -~]*? Debian ([0-9][0-9A-Za-z.+~-]*) \(", data)
        if m:
            return m.group(1).decode()
    r = subprocess.run(["apt-cache", "show", "--no-all-versions", "linux-image-" + version],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for ln in r.stdout.splitlines():
        if ln.startswith("Version:"):
            return ln.split(":", 1)[1].strip()
    raise BuildFailure(f"cannot tell which Debian version kernel {version} is, so no matching "
                  f"linux-source to build usbip-vudc from")


def apt_download(folder: str, specs: list[str], why: str) -> None:
    r = subprocess.run(["apt-get", "download", "-q", *specs], cwd=folder, env=_APT_ENV,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       timeout=FETCH_TIMEOUT)
    if r.returncode != 0:
        # apt's own last line names the package it could not find or fetch.
        last = (r.stdout.strip().splitlines() or ["(no output)"])[-1]
        raise BuildFailure(f"cannot build usbip-vudc: {why} ({last})")


def unpack_usbip_source(deb: str, series: str, dest: str) -> tuple[str, str]:
    """drivers/usb/usbip and the UVC gadget function's files out of the linux-source .deb, in one
    streamed pass (decompressing the stream is most of the cost): the ~1.3 GB tree never lands."""
    inner = f"./usr/src/linux-source-{series}.tar.xz"
    member = f"linux-source-{series}/drivers/usb/usbip"
    function = f"linux-source-{series}/drivers/usb/gadget/function"
    procs = []
    try:
        p1 = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
        procs.append(p1)
        p2 = subprocess.Popen(["tar", "-xO", "-f", "-", inner], stdin=p1.stdout,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        procs.append(p2)
        p1.stdout.close()
        p3 = subprocess.Popen(["tar", "-xJ", "-f", "-", "-C", dest, member,
                               *(f"{function}/{n}" for n in FUVC_SOURCES)], stdin=p2.stdout,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        procs.append(p3)
        p2.stdout.close()
        deadline = time.monotonic() + UNPACK_TIMEOUT
        for p in reversed(procs):
            _, err = p.communicate(timeout=max(1.0, deadline - time.monotonic()))
            if p.returncode != 0:
                last = (err.decode(errors="replace").strip().splitlines() or ["(no output)"])[-1]
                raise BuildFailure(f"unpacking {member} from {os.path.basename(deb)} failed: {last}")
    except subprocess.TimeoutExpired:
        raise BuildFailure(f"unpacking {member} did not finish in {UNPACK_TIMEOUT} s") from None
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
    src = os.path.join(dest, member)
    if not os.path.isfile(os.path.join(src, "vudc_transfer.c")):
        raise BuildFailure(f"{os.path.basename(deb)} has no {member}/vudc_transfer.c")
    fsrc = os.path.join(dest, function)
    if not os.path.isfile(os.path.join(fsrc, "uvc_configfs.c")):
        raise BuildFailure(f"{os.path.basename(deb)} has no {function}/uvc_configfs.c")
    return src, fsrc


def read_vudc_stamp(vdir: str) -> tuple[str, str] | None:
    """(usbip-vudc.ko, usb_f_uvc.ko) of a finished build folder, else None."""
    try:
        with open(os.path.join(vdir, "stamp")) as f:
            stamp = json.load(f)
        kos = tuple(os.path.join(vdir, n) for n in MODULES)
        if all(os.path.getsize(ko) == stamp["sizes"][n] for ko, n in zip(kos, MODULES)):
            return kos
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        pass
    return None


def ensure(kdir: str, stamp: dict, lock, log) -> tuple[str, str]:
    """Paths of the patched usbip-vudc.ko and usb_f_uvc.ko for the booted kernel, built on first
    use and cached beside that kernel, keyed by the patches, Kbuild files, build steps and Debian
    version.

    kdir and stamp are the launcher's kernel cache folder and its stamp (version, kernel kind);
    lock is held while building (it serialises cache builds between concurrent VMs); log takes
    one line of progress."""
    for folder, names in ((VUDC_DIR, VUDC_FILES), (FUVC_DIR, FUVC_FILES)):
        for name in names:
            if not os.path.isfile(os.path.join(folder, name)):
                raise BuildFailure(f"cannot build usbip-vudc: {os.path.join(folder, name)} is missing")
    version = stamp["version"]
    debian_version = kernel_debian_version(kdir, stamp)
    vdir = os.path.join(kdir, "vudc-" + vudc_recipe(version, debian_version))
    kos = read_vudc_stamp(vdir)
    if kos:
        return kos
    with lock:
        kos = read_vudc_stamp(vdir)
        if kos:
            return kos
        # Builds of an older patch stay: a VM still booting may be about to load one (~4 MB).
        shutil.rmtree(vdir, ignore_errors=True)
        return build_vudc(kdir, vdir, version, debian_version, log)


def build_vudc(kdir: str, vdir: str, version: str, debian_version: str, log) -> tuple[str, str]:
    m = re.match(r"(\d+\.\d+)\.", version)
    if not m:
        raise BuildFailure(f"cannot build usbip-vudc: no kernel series in the version {version!r}")
    series = m.group(1)
    t0 = time.monotonic()
    # Kbuild cannot take a path with spaces, which the cache's may have: build in the temp folder.
    work = tempfile.mkdtemp(prefix="korvex-vudc-")
    try:
        os.chmod(work, 0o755)
        dl = os.path.join(work, "debs")
        os.mkdir(dl)
        try:
            shutil.chown(dl, user="_apt")
        except (LookupError, OSError):
            pass
        log(f"fetching linux-source-{series} and linux-headers-{version} {debian_version}")
        headers = f"linux-headers-{version}"
        apt_download(dl, [f"{headers}={debian_version}"],
                     f"apt serves no {headers} at {debian_version}, the kernel's version")
        hdeb = [n for n in os.listdir(dl) if n.startswith(headers + "_")]
        if len(hdeb) != 1:
            raise BuildFailure(f"cannot build usbip-vudc: apt-get download {headers} left {hdeb}")
        depends = _run(["dpkg-deb", "-f", os.path.join(dl, hdeb[0]), "Depends"],
                            "dpkg-deb -f").stdout
        # The arch flavour's headers lean on the -common tree and the kbuild tools of this upload.
        extra = sorted({d.split()[0] for d in depends.split(",")
                        if d.split() and d.split()[0].startswith(("linux-headers-", "linux-kbuild-"))})
        apt_download(dl, [f"{n}={debian_version}" for n in extra],
                     f"apt serves no {' or '.join(extra)} at {debian_version}")
        apt_download(dl, [f"linux-source-{series}={debian_version}"],
                     f"apt serves no linux-source-{series} at {debian_version}, the kernel's version")
        t1 = time.monotonic()
        tree = os.path.join(work, "tree")
        os.mkdir(tree)
        source = None
        for deb in sorted(os.listdir(dl)):
            path = os.path.join(dl, deb)
            if deb.startswith("linux-source-"):
                source, fsource = unpack_usbip_source(path, series, work)
            else:
                _run(["dpkg-deb", "-x", path, tree], f"dpkg-deb -x {deb}", UNPACK_TIMEOUT)
            os.unlink(path)
        if source is None:
            raise BuildFailure(f"cannot build usbip-vudc: apt-get download left no linux-source-{series}")
        kbuild = os.path.join(tree, "usr", "src", headers)
        makefile = os.path.join(kbuild, "Makefile")
        with open(makefile) as f:
            text = f.read()
        # Debian's flavour Makefile includes the -common one by its installed, absolute path.
        text, n = re.subn(r"(?m)^include /usr/src/", f"include {tree}/usr/src/", text)
        if n != 1:
            raise BuildFailure(f"cannot build usbip-vudc: unexpected {headers}/Makefile")
        with open(makefile, "w") as f:
            f.write(text)
        built, logs, vermagic = {}, [], ""
        for what, src, folder, names, patch in (
                ("usbip-vudc", source, VUDC_DIR, VUDC_FILES, "iso-and-reconnect.patch"),
                ("usb_f_uvc", fsource, FUVC_DIR, FUVC_FILES, "controls.patch")):
            for name in names:
                shutil.copy2(os.path.join(folder, name), src)
            _run(["patch", "-p1", "-N", "-s", "-d", src, "-i", os.path.join(src, patch)],
                 f"patching {what}", BUILD_TIMEOUT)
        t2 = time.monotonic()
        for what, src in (("usbip-vudc", source), ("usb_f_uvc", fsource)):
            r = subprocess.run(["make", "-C", kbuild, f"M={src}", f"-j{min(os.cpu_count() or 1, 8)}",
                                "modules"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, timeout=BUILD_TIMEOUT)
            ko = os.path.join(src, what + ".ko")
            if r.returncode != 0 or not os.path.isfile(ko):
                errors = [ln for ln in r.stdout.splitlines() if "error" in ln.lower()]
                raise BuildFailure(f"building {what} failed ({r.returncode}): "
                                   f"{(errors or r.stdout.strip().splitlines() or ['(no output)'])[0]}")
            vermagic = _run(["modinfo", "-F", "vermagic", ko], "modinfo").stdout.strip()
            if vermagic.split()[:1] != [version]:
                raise BuildFailure(f"the built {what} is for {vermagic!r}, not {version}")
            built[what + ".ko"] = ko
            logs.append(r.stdout)
        stage = tempfile.mkdtemp(prefix=".vudc-", dir=kdir)
        try:
            for name, ko in built.items():
                shutil.copy2(ko, os.path.join(stage, name))
            with open(os.path.join(stage, "build.log"), "w") as f:
                f.write("\n".join(logs))
            with open(os.path.join(stage, "stamp"), "w") as f:
                json.dump({"sizes": {n: os.path.getsize(k) for n, k in built.items()},
                           "debian_version": debian_version, "vermagic": vermagic}, f)
                f.flush()
                os.fsync(f.fileno())
            os.chmod(stage, 0o755)
            os.rename(stage, vdir)
        except BaseException:
            shutil.rmtree(stage, ignore_errors=True)
            raise
        log(f"usbip-vudc and usb_f_uvc for {version} ({debian_version}) built in "
            f"{time.monotonic() - t0:.1f} s "
            f"(fetch {t1 - t0:.1f} s, unpack and patch {t2 - t1:.1f} s, "
            f"compile {time.monotonic() - t2:.1f} s)")
    except subprocess.TimeoutExpired as e:
        raise BuildFailure(f"cannot build usbip-vudc: {e.cmd[0]} did not finish in {e.timeout:g} s") from None
    finally:
        shutil.rmtree(work, ignore_errors=True)
    kos = read_vudc_stamp(vdir)
    if kos is None:
        raise BuildFailure(f"the usbip-vudc cache at {vdir} did not verify after building it")
    return kos
