#!/usr/bin/env bash
# Builds korvex's binary wheels into wheelhouse/ at the checkout's root, from its sdist (built
# first, into the same folder): one wheel each for CPython 3.10 and 3.11, one stable-ABI (abi3)
# wheel for 3.12 and every later CPython built with the GIL, and one for the free-threaded 3.13t.
#   tests/wheels/build.sh FREE_THREADED_PYTHON     (the provisioned interpreter's environment)
#
# Each wheel is built by its own interpreter (provision/pythons.sh) but compiled and linked inside
# a Debian 11 chroot (provision/debian-chroot.sh build): glibc 2.31 and g++ 10 there make them
# manylinux_2_31. auditwheel, run in the same chroot, then copies libturbojpeg, libjpeg and libyuv
# into each wheel and checks the tag; their licence texts go in beside them. The wheels are kept
# while the sources, the chroot and the interpreters are those they were built from.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
python=$1
log() { printf 'wheels: %s\n' "$*" >&2; }
cache=${KORVEX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvex}
plat=manylinux_2_31_x86_64
work=$root/build/wheels
wheelhouse=$root/wheelhouse

if [ "${1:-}" = --inside ]; then
    # In a mount namespace of this script's own (below): the chroot sees the checkout, the cache
    # (environments, ccache) and each interpreter's installation at their own paths, so that a
    # compiler started there by the host's CMake finds every file the command line names.
    python=$2 chroot_dir=$3 sdist_src=$4 binds=$5
    shift 5
    IFS=: read -r -a bind_dirs <<<"$binds"
    for dir in "$root" "$cache" /tmp "${bind_dirs[@]}"; do
        [ -d "$dir" ] || continue
        mountpoint -q "$chroot_dir$dir" && continue
        mkdir -p "$chroot_dir$dir"
        mount --bind "$dir" "$chroot_dir$dir"
    done
    mount -t proc proc "$chroot_dir/proc"
    mkdir -p "$work/raw"
    rm -f "$work/raw/"*.whl
    while [ $# -gt 0 ]; do
        tag=$1 py=$2
        shift 2
        log "building the $tag wheel"
        # TurboJPEG and libyuv as the chroot has them in /usr/local (Debian 12's, built there),
        # named by paths into the chroot, which are valid inside it too (the cache is bound).
        PKG_CONFIG_LIBDIR="$chroot_dir/usr/local/lib/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$chroot_dir" \
        CCACHE_DIR="$cache/ccache-wheels" CCACHE_BASEDIR="$sdist_src" \
            "$py" -m pip wheel -q --disable-pip-version-check --no-build-isolation --no-deps \
                -w "$work/raw" \
                --config-settings=build-dir="$work/build-$tag" \
                --config-settings=cmake.define.CMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
                --config-settings=cmake.define.LIBYUV_LIBRARY="$chroot_dir/usr/local/lib/libyuv.so" \
                --config-settings=cmake.define.LIBYUV_INCLUDE_DIR=/usr/local/include \
                --config-settings=cmake.define.KORVEX_WERROR=ON \
                "$sdist_src" >"$work/build-$tag.log" 2>&1 \
            || { tail -n 40 "$work/build-$tag.log" >&2; exit 1; }
    done
    for raw in "$work/raw/"*.whl; do
        env -i PATH=/opt/korvex-repair/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 chroot "$chroot_dir" \
            auditwheel repair --plat "$plat" -w "$wheelhouse" "$raw" >>"$work/repair.log" 2>&1 \
            || { tail -n 30 "$work/repair.log" >&2; exit 1; }
    done
    for wheel in "$wheelhouse/"*.whl; do
        "$python" "$root/tests/wheels/add_licences.py" "$wheel" \
            "libjpeg-turbo/copyright=$chroot_dir/usr/local/share/doc/libjpeg-turbo/copyright" \
            "libyuv/copyright=$chroot_dir/usr/local/share/doc/libyuv/copyright"
        env -i PATH=/opt/korvex-repair/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 chroot "$chroot_dir" \
            auditwheel show "$wheel" >"$work/$(basename "$wheel").show"
    done
    exit 0
fi

chroot_dir=$(provision/debian-chroot.sh build "$python")
# tag python, one line each: cp310, cp311, cp312, cp313, cp313t (those at hand: provision/pythons.sh
# warns of those it left out).
mapfile -t matrix < <(provision/pythons.sh "$python")
builds=()
binds=
abi3_by=
for line in "${matrix[@]}"; do
    read -r tag py <<<"$line"
    case $tag in
    cp312|cp313)
        # The first of them builds the abi3 wheel, which the other takes.
        [ -n "$abi3_by" ] && continue
        abi3_by=$tag
        ;;
    esac
    builds+=("$tag" "$py")
    binds+=$("$py" -c 'import sys; print(sys.base_prefix)'):
done

# What the wheels are made of; the same key keeps them.
key=$( { git ls-files -z -- src CMakeLists.txt pyproject.toml LICENSE README.md tests/wheels \
            | xargs -0 sha256sum; echo "$chroot_dir ${builds[*]}"; } | sha256sum | cut -c1-16)
if [ -f "$wheelhouse/.key" ] && [ "$(cat "$wheelhouse/.key")" = "$key" ]; then
    log "the wheels in $wheelhouse are those of these sources ($key)"
    exit 0
fi

rm -rf "$wheelhouse" "$work"
mkdir -p "$wheelhouse" "$work/bin"
t0=$(date +%s)
# The sdist first, as a user's `python -m build --sdist` makes it (the same PEP 517 hook), and
# every wheel from it: what the sdist leaves out cannot be built from.
"$python" -c 'import sys, scikit_build_core.build as b; print(b.build_sdist(sys.argv[1]))' "$wheelhouse" >/dev/null
sdist=$(ls "$wheelhouse"/*.tar.gz)
tar -xzf "$sdist" -C "$work"
sdist_src=$(ls -d "$work"/korvex_uvc-*/)
sdist_src=${sdist_src%/}
log "sdist $(basename "$sdist") in $(( $(date +%s) - t0 )) s"

# The chroot's compiler, linker and archiver, started from the host's CMake and ninja.
for tool in gcc:cc g++:c++ ar:ar ranlib:ranlib strip:strip; do
    inner=${tool%%:*} name=${tool##*:}
    launcher=
    case $inner in gcc|g++) launcher=ccache ;; esac
    cat >"$work/bin/$name" <<SH
#!/bin/sh
exec chroot "$chroot_dir" /usr/bin/env -i -C "\$PWD" PATH=/usr/bin:/bin LANG=C.UTF-8 \\
    CCACHE_DIR="\${CCACHE_DIR:-$cache/ccache-wheels}" CCACHE_BASEDIR="\${CCACHE_BASEDIR:-}" CCACHE_NOHASHDIR=1 \\
    $launcher /usr/bin/$inner "\$@"
SH
    chmod +x "$work/bin/$name"
done
cat >"$work/toolchain.cmake" <<CMAKE
set(CMAKE_C_COMPILER "$work/bin/cc")
set(CMAKE_CXX_COMPILER "$work/bin/c++")
set(CMAKE_AR "$work/bin/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "$work/bin/ranlib" CACHE FILEPATH "")
set(CMAKE_STRIP "$work/bin/strip" CACHE FILEPATH "")
CMAKE

unshare --mount --propagation private -- "$0" --inside "$python" "$chroot_dir" "$sdist_src" "$binds" "${builds[@]}"
echo "$key" >"$wheelhouse/.key"
log "built in $(( $(date +%s) - t0 )) s:"
for wheel in "$wheelhouse/"*.whl; do
    # auditwheel's verdict (the tag reached; a library outside the policy would have stopped the
    # repair) and the libraries the wheel carries.
    show=$work/$(basename "$wheel").show
    printf '  %s: %s; carries %s\n' "$(basename "$wheel")" \
        "$(tr '\n' ' ' <"$show" | sed -n 's/.*is consistent with the following platform tag: *"\([^"]*\)".*/\1/p')" \
        "$("$python" -c 'import sys, zipfile; print(" ".join(sorted(n.split("/")[-1] for n in zipfile.ZipFile(sys.argv[1]).namelist() if ".libs/" in n)))' "$wheel")"
done
