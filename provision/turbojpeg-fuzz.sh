#!/usr/bin/env bash
# libjpeg-turbo built from Debian's source package of the version this machine has, with the
# sanitizers and libFuzzer's coverage instrumentation, for the fuzz build: the jpeg_decode target
# links it instead of the system's uninstrumented libturbojpeg, so that libFuzzer steers through
# the decoder's own branches and AddressSanitizer sees its reads and writes.
# Prints the installed prefix (lib/libturbojpeg.a, include/turbojpeg.h) on stdout; progress goes
# to stderr.
#
# The build is keyed by the source version, the compiler and the flags, and trusted only once it
# was completed (its stamp is present). Built without SIMD: the assembly kernels are invisible to
# both the coverage and the sanitizers, and the C code they replace is what gets fuzzed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
log() { printf 'provision: %s\n' "$*" >&2; }

cache=${KORVEX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvex}
cc=${KORVEX_FUZZ_CC:-clang-14}
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g -O2"
steps=v1  # bump when the steps below change what the prefix holds
version=$(dpkg-query -W -f='${Version}' libturbojpeg0-dev)
. /etc/os-release
suite=$VERSION_CODENAME
key=$(echo "$version $suite $("$cc" --version | head -n1) $flags $steps" | sha256sum | cut -c1-16)
prefix="$cache/turbojpeg-fuzz-$key"

if [ -f "$prefix/.complete" ] && [ -f "$prefix/lib/libturbojpeg.a" ]; then echo "$prefix"; exit 0; fi

mkdir -p "$cache"
exec 9>"$cache/.turbojpeg-fuzz.lock"
flock 9
if [ -f "$prefix/.complete" ] && [ -f "$prefix/lib/libturbojpeg.a" ]; then echo "$prefix"; exit 0; fi

t0=$(date +%s)
apt_dir="$cache/apt-$suite"
. "$here/mirror.sh"
private_apt_sources "deb-src $(mirror) $suite main" || { log "the archive cannot be read"; exit 1; }
work="$cache/.turbojpeg-fuzz-build"
rm -rf "$work" "$prefix"
mkdir -p "$work/src"
chown _apt "$work/src" 2>/dev/null || true
log "libjpeg-turbo $version from Debian's source package, instrumented for fuzzing, into $prefix"
# The very version installed: the decoder fuzzed is the one the library runs with.
(cd "$work/src" && private_apt -q source --download-only "libjpeg-turbo=$version" >&2) \
    || { log "the archive serves no source of libjpeg-turbo $version for $suite"; exit 1; }
dsc=$(ls "$work/src"/libjpeg-turbo_*.dsc | head -n1)
dpkg-source --no-check -x "$dsc" "$work/tree" >"$work/unpack.log" 2>&1 \
    || { tail -n 20 "$work/unpack.log" >&2; exit 1; }
jobs=${KORVEX_JOBS:-$(nproc)}
# Its CMakeLists asks for a CMake older than 3.5, which CMake 4 no longer emulates unless told to.
CC=$cc CFLAGS="$flags" cmake -S "$work/tree" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF \
    -DWITH_TURBOJPEG=ON -DWITH_JAVA=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_POLICY_VERSION_MINIMUM=3.5 >"$work/configure.log" 2>&1 \
    || { tail -n 40 "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" -j "$jobs" --target turbojpeg-static >"$work/build.log" 2>&1 \
    || { tail -n 40 "$work/build.log" >&2; exit 1; }
mkdir -p "$prefix/lib" "$prefix/include"
cp "$work/build/libturbojpeg.a" "$prefix/lib/"
cp "$work/tree/turbojpeg.h" "$prefix/include/"
echo "$version" >"$prefix/version"
touch "$prefix/.complete"
rm -rf "$work"
log "libjpeg-turbo for fuzzing built in $(( $(date +%s) - t0 )) s"
echo "$prefix"
