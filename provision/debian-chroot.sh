#!/usr/bin/env bash
# Chroots of older and newer Debian releases for the wheels: the one they are built in, and the
# ones a user installs them in. Prints the chroot's path on stdout; progress goes to stderr.
#   provision/debian-chroot.sh build HOST_PYTHON
#       Debian 11 (glibc 2.31, g++ 10) with ccache, where the wheels are compiled and linked;
#       libjpeg-turbo and libyuv built there from Debian 12's source packages into /usr/local
#       (Debian 11 has no libyuv, and its libjpeg-turbo 2.0 lacks the limit on progressive scans
#       that the decoder sets); and a virtual environment at /opt/korvex-repair with
#       auditwheel, which repairs the wheels against this release's libraries (manylinux_2_31).
#   provision/debian-chroot.sh user SUITE HOST_PYTHON
#       A release as a user has it: its own python3 with venv, and nothing else (no compiler, no
#       -dev package). SUITE: bookworm (Debian 12), testing, or bullseye (Debian 11).
# HOST_PYTHON is the provisioned interpreter, whose pip fetches the wheels that go inside.
#
# Like the 3.14 chroot: keyed by the recipe, trusted only once completed and while it passes its
# check, rebuilt with KORVEX_REBUILD_CHROOT=1 (testing moves on, a cached chroot does not).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
log() { printf 'provision: %s\n' "$*" >&2; }
. "$here/mirror.sh"

kind=$1
case $kind in
build)
    suite=bullseye host_python=$2
    packages=g++,ccache,cmake,make,nasm,python3,python3-venv
    source_suite=bookworm
    pins="$here/wheel-requirements.txt"
    ;;
user)
    suite=$2 host_python=$3
    case $suite in bookworm|testing|bullseye) ;; *) log "unknown suite $suite"; exit 2 ;; esac
    packages=python3,python3-venv
    pins=/dev/null
    ;;
*) log "unknown kind $kind"; exit 2 ;;
esac
steps=v3${source_suite:+-sources-$source_suite}  # bump when the steps below change what the chroot holds
key=$( { echo "$kind $suite $packages $steps"; cat "$pins"; } | sha256sum | cut -c1-16)
cache=${KORVEX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvex}
name=chroot-$kind-$suite
root="$cache/$name-$key"
in_chroot() { local dir=$1; shift; env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 chroot "$dir" "$@"; }

check() {
    [ -f "$1/.complete" ] || return 1
    if [ "$kind" = build ]; then
        in_chroot "$1" /opt/korvex-repair/bin/auditwheel --version >/dev/null 2>&1 \
            && in_chroot "$1" g++ --version >/dev/null 2>&1 \
            && [ -f "$1/usr/local/share/doc/libyuv/copyright" ] \
            && [ -f "$1/usr/local/share/doc/libjpeg-turbo/copyright" ] \
            && [ -f "$1/usr/local/lib/pkgconfig/libturbojpeg.pc" ] \
            && in_chroot "$1" sh -c 'ldd /usr/local/lib/libyuv.so.0 | grep -q "libjpeg.so.62 => /usr/local/lib/"'
    else
        in_chroot "$1" python3 -c 'import venv, ensurepip' >/dev/null 2>&1 \
            && ! in_chroot "$1" sh -c 'command -v cc || command -v gcc || command -v g++' >/dev/null 2>&1
    fi
}

if [ -z "${KORVEX_REBUILD_CHROOT:-}" ] && check "$root"; then echo "$root"; exit 0; fi

mkdir -p "$cache"
exec 9>"$cache/.$name.lock"
flock 9
if [ -z "${KORVEX_REBUILD_CHROOT:-}" ] && check "$root"; then echo "$root"; exit 0; fi

if ! command -v debootstrap >/dev/null; then
    log "installing debootstrap"
    apt-get -q update >&2 || true
    DEBIAN_FRONTEND=noninteractive apt-get -q install -y --no-install-recommends --no-upgrade debootstrap >&2
fi

t0=$(date +%s)
work="$cache/.$name-build"
rm -rf "$work"
log "debootstrap of $suite with $packages into $root (a few minutes)"
debootstrap --variant=minbase --include="$packages" "$suite" "$work" "$(mirror)" >"$cache/$name.log" 2>&1 \
    || { tail -n 20 "$cache/$name.log" >&2; exit 1; }

if [ "$kind" = build ]; then
    # Fetched by this machine's pip, installed offline: the chroot needs no network of its own.
    py=$(in_chroot "$work" python3 -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
    mkdir -p "$work/tmp/wheels"
    cp "$pins" "$work/tmp/wheels/requirements.txt"
    "$host_python" -m pip download -q --disable-pip-version-check --only-binary=:all: \
        --python-version "$py" --implementation cp --abi "cp${py/./}" \
        --platform manylinux_2_31_x86_64 --platform manylinux_2_17_x86_64 \
        --platform manylinux2014_x86_64 --platform manylinux_2_5_x86_64 --platform manylinux1_x86_64 \
        -r "$pins" -d "$work/tmp/wheels" >&2
    in_chroot "$work" python3 -m venv /opt/korvex-repair
    in_chroot "$work" /opt/korvex-repair/bin/python -m pip install -q --disable-pip-version-check \
        --no-index --find-links /tmp/wheels -r /tmp/wheels/requirements.txt >&2
    rm -rf "$work/tmp/wheels"

    # Both libraries from Debian's source packages, with Debian's patches (libyuv's soname among
    # them), through a private apt configuration: the machine's own is never modified.
    apt_dir="$cache/apt-$name"
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$work/tmp/sources"
    echo "deb-src $(mirror) $source_suite main" >"$apt_dir/sources.list"
    apt_opts=(-o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
              -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
              -o Acquire::Check-Valid-Until=false)
    chown -R _apt "$apt_dir" "$work/tmp/sources" 2>/dev/null || true
    apt-get "${apt_opts[@]}" -q update >&2
    (cd "$work/tmp/sources" && apt-get "${apt_opts[@]}" -q source libjpeg-turbo libyuv >&2)
    jpeg=$(cd "$work/tmp/sources" && ls -d libjpeg-turbo-*/ | head -n1)
    yuv=$(cd "$work/tmp/sources" && ls -d libyuv-*/ | head -n1)
    log "building ${jpeg%/} and ${yuv%/} in the chroot"
    in_chroot "$work" sh -c 'set -e
        cd /tmp/sources/"$1"
        # The libjpeg 6.2 ABI (libjpeg.so.62) and TurboJPEG, as Debian ships them, SIMD included.
        cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr/local \
            -DCMAKE_INSTALL_LIBDIR=/usr/local/lib -DENABLE_STATIC=OFF -DREQUIRE_SIMD=ON
        cmake --build build -j "$3"
        cmake --install build
        mkdir -p /usr/local/share/doc/libjpeg-turbo
        cp debian/copyright /usr/local/share/doc/libjpeg-turbo/copyright
        ldconfig
        cd /tmp/sources/"$2"
        # As Debian builds it: the converter links the shared library.
        sed -i "s|yuvconvert \${JPEG_LIBRARY}|\${ly_lib_shared} \${JPEG_LIBRARY}|g" CMakeLists.txt
        cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr/local -DUNIT_TEST=OFF
        cmake --build build -j "$3"
        cmake --install build
        mkdir -p /usr/local/share/doc/libyuv
        cp debian/copyright /usr/local/share/doc/libyuv/copyright
        ldconfig' sh "$jpeg" "$yuv" "$(nproc)" >"$cache/$name.sources.log" 2>&1 \
        || { tail -n 30 "$cache/$name.sources.log" >&2; exit 1; }
    rm -rf "$work/tmp/sources"
fi
rm -rf "$work/var/cache/apt/archives/"*.deb
touch "$work/.complete"
check "$work" || { log "the chroot at $work does not pass its check"; exit 1; }
rm -rf "$root"
mv "$work" "$root"
# Chroots of older recipes are of no further use; a stage still running in one keeps its mounts
# in a namespace of its own, so only its empty mount points are removed here.
for old in "$cache/$name"-*; do
    [ "$old" = "$root" ] || rm -rf "$old"
done
log "chroot ready in $(( $(date +%s) - t0 )) s"
echo "$root"
