#!/usr/bin/env bash
# A chroot of Debian's testing suite with its CPython 3.14 (built with the GIL), the headers and a
# compiler to build korvex against it, and a virtual environment at /opt/korvex-venv inside it
# with the pinned Python packages. Testing's 3.14 needs newer libraries than this machine's Debian
# has, so it lives in a folder of the cache instead of on the machine.
# Prints the chroot's path on stdout; progress goes to stderr.
#   provision/py314.sh HOST_PYTHON     (the provisioned interpreter, whose pip fetches the wheels)
#
# The chroot is keyed by its recipe (suite, packages, steps) and the pins, trusted only once it was
# completed and while its interpreter and packages still pass the check. Testing moves on, a cached
# chroot does not: a new recipe follows it, and so does KORVEX_REBUILD_CHROOT=1, which makes a new
# one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
log() { printf 'provision: %s\n' "$*" >&2; }
. "$here/mirror.sh"
host_python=$1

cache=${KORVEX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvex}
suite=testing
library_packages=$(grep -v -e '^#' -e '^$' "$here/library-packages.txt" | paste -sd, -)
packages=python3.14,libpython3.14-dev,python3.14-venv,g++,make,$library_packages
venv=/opt/korvex-venv
steps=v1  # bump when the steps below change what the chroot holds
key=$( { echo "$suite $packages $venv $steps"; cat "$here/requirements.txt"; } | sha256sum | cut -c1-16)
root="$cache/chroot-$suite-$key"
# Inside, nothing of this machine's environment applies.
in_chroot() { local dir=$1; shift; env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 chroot "$dir" "$@"; }

check() {
    [ -f "$1/.complete" ] && in_chroot "$1" "$venv/bin/python" - <<'PY' >/dev/null 2>&1
import sys, sysconfig
import nanobind, numpy, pytest, scikit_build_core
sys.exit(0 if sys.version_info[:2] == (3, 14) and not sysconfig.get_config_var("Py_GIL_DISABLED") else 1)
PY
}

if [ -z "${KORVEX_REBUILD_CHROOT:-}" ] && check "$root"; then echo "$root"; exit 0; fi

mkdir -p "$cache"
exec 9>"$cache/.chroot-testing.lock"
flock 9
if [ -z "${KORVEX_REBUILD_CHROOT:-}" ] && check "$root"; then echo "$root"; exit 0; fi

if ! command -v debootstrap >/dev/null; then
    log "installing debootstrap"
    apt-get -q update >&2 || true
    DEBIAN_FRONTEND=noninteractive apt-get -q install -y --no-install-recommends --no-upgrade debootstrap >&2
fi

t0=$(date +%s)
work="$cache/.chroot-testing-build"
rm -rf "$work"
log "debootstrap of the $suite suite with $packages into $root (a few minutes)"
debootstrap --variant=minbase --include="$packages" "$suite" "$work" "$(mirror)" >"$cache/chroot-testing.log" 2>&1 \
    || { tail -n 20 "$cache/chroot-testing.log" >&2; exit 1; }

# The wheels come through this machine's pip and are installed offline inside the chroot, which
# then needs no network set-up of its own.
platforms=()
for minor in $(seq 39 -1 5); do platforms+=(--platform "manylinux_2_${minor}_x86_64"); done
platforms+=(--platform manylinux2014_x86_64 --platform manylinux2010_x86_64 --platform manylinux1_x86_64)
mkdir -p "$work/tmp/wheels"
cp "$here/requirements.txt" "$work/tmp/wheels/requirements.txt"
"$host_python" -m pip download -q --disable-pip-version-check --only-binary=:all: \
    --python-version 3.14 --implementation cp --abi cp314 "${platforms[@]}" \
    -r "$here/requirements.txt" -d "$work/tmp/wheels" >&2
in_chroot "$work" python3.14 -m venv "$venv"
in_chroot "$work" "$venv/bin/python" -m pip install -q --disable-pip-version-check --no-index \
    --find-links /tmp/wheels -r /tmp/wheels/requirements.txt >&2
rm -rf "$work/tmp/wheels" "$work/var/cache/apt/archives/"*.deb
touch "$work/.complete"
check "$work" || { log "the chroot at $work does not pass its check"; exit 1; }
rm -rf "$root"
mv "$work" "$root"
# Chroots of older recipes are of no further use (~850 MB each). A stage still running in one keeps
# its mounts in a namespace of its own, so only its empty mount points are removed here.
for old in "$cache"/chroot-"$suite"-*; do
    [ "$old" = "$root" ] || rm -rf "$old"
done
log "chroot ready in $(( $(date +%s) - t0 )) s"
echo "$root"
