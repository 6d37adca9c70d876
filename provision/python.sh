#!/usr/bin/env bash
# Finds a free-threaded CPython, building one from Debian's source package when none is at hand.
# Prints the interpreter's path on stdout (progress goes to stderr).
#
# Order of preference:
#   1. $KORVEX_PYTHON, if set (must be a free-threaded interpreter);
#   2. python3.14t, then python3.13t on PATH;
#   3. a cached build in $KORVEX_CACHE (default ~/.cache/korvex), keyed by version;
#   4. a fresh build of the newest python3.X source that the testing suite serves.
# The machine's own apt configuration is never modified: apt runs on a private
# configuration in the cache folder.
set -euo pipefail

log() { printf 'provision: %s\n' "$*" >&2; }

is_free_threaded() {
    [ -x "$1" ] && "$1" - <<'PY' >/dev/null 2>&1
import sys, sysconfig
ok = sysconfig.get_config_var("Py_GIL_DISABLED") == 1 and not sys._is_gil_enabled()
sys.exit(0 if ok and sys.version_info >= (3, 13) else 1)
PY
}

if [ -n "${KORVEX_PYTHON:-}" ]; then
    if is_free_threaded "$KORVEX_PYTHON"; then echo "$KORVEX_PYTHON"; exit 0; fi
    log "KORVEX_PYTHON=$KORVEX_PYTHON is not a free-threaded CPython"; exit 1
fi
for cand in python3.14t python3.13t; do
    p=$(command -v "$cand" 2>/dev/null || true)
    if [ -n "$p" ] && is_free_threaded "$p"; then echo "$p"; exit 0; fi
done

cache=${KORVEX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvex}
mkdir -p "$cache"

# A cached interpreter is used only when its stamp is present and it still passes the check.
newest_cached() {
    local d
    for d in $(ls -d "$cache"/cpython-*t 2>/dev/null | sort -rV); do
        if [ -f "$d/.complete" ] && is_free_threaded "$d/bin/python3"; then
            echo "$d/bin/python3"; return 0
        fi
    done
    return 1
}

apt_dir="$cache/apt"
. "$(dirname "$0")/mirror.sh"

# Downloads the newest python3.X source (X >= $1) that the testing suite serves; prints X.
fetch_source() {
    local min=$1
    private_apt_sources "deb-src $(mirror) testing main" || return 1
    local minor ver suite_name=testing
    for minor in 16 15 14 13; do
        [ "$minor" -ge "$min" ] || continue
        ver=$(apt-cache $(apt_opts) showsrc "python3.$minor" 2>/dev/null | awk '/^Version:/{print $2; exit}')
        [ -n "$ver" ] || continue
        rm -rf "$apt_dir/src/"*
        chown _apt "$apt_dir/src" 2>/dev/null || true
        local out
        if out=$(cd "$apt_dir/src" && private_apt -q source --download-only "python3.$minor" 2>&1); then
            printf '%s\n' "$out" >&2
            echo "$minor"; return 0
        fi
        # A series the suite lists before the archive serves its files fails file by file with
        # "404 Not Found": one line says so. Any other failure is shown as apt gave it.
        if grep -q '404' <<<"$out"; then
            log "python3.$minor: listed by $suite_name but not in the archive yet, trying an older one"
        else
            printf '%s\n' "$out" >&2
            log "python3.$minor: source listed but not served, trying an older one"
        fi
    done
    return 1
}

min_minor=13
if [ -z "${KORVEX_REBUILD:-}" ] && cached=$(newest_cached); then
    # A newer series is built as soon as the archive serves its source; until then, and whenever
    # the archive cannot be reached, the cached interpreter is used.
    cached_minor=$("$cached" -c 'import sys; print(sys.version_info[1])')
    if [ -n "${KORVEX_OFFLINE:-}" ]; then echo "$cached"; exit 0; fi
    if ! minor=$(fetch_source $((cached_minor + 1)) 2>/dev/null); then echo "$cached"; exit 0; fi
    log "the archive now serves python3.$minor; building it"
    min_minor=$minor
fi

[ "$min_minor" -gt 13 ] || log "no free-threaded CPython found; building one (a few minutes)"
build_deps=(build-essential pkg-config xz-utils libssl-dev zlib1g-dev libffi-dev libbz2-dev
            liblzma-dev libsqlite3-dev libreadline-dev libncurses-dev uuid-dev libzstd-dev)
missing=()
for pkg in "${build_deps[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    log "installing build dependencies: ${missing[*]}"
    apt-get -q update >&2 || true
    DEBIAN_FRONTEND=noninteractive apt-get -q install -y --no-install-recommends --no-upgrade "${missing[@]}" >&2
fi

if [ "$min_minor" -eq 13 ]; then
    minor=$(fetch_source 13) || { log "the archive serves no python3 source"; exit 1; }
fi
orig=$(ls "$apt_dir/src"/python3.${minor}_*.orig.tar.xz | head -n1)
upstream=$(basename "$orig" | sed -E 's/^python3\.[0-9]+_([^.]+\.[^.]+\.[^.~+-]+).*/\1/')
prefix="$cache/cpython-${upstream}t"
if [ -f "$prefix/.complete" ] && is_free_threaded "$prefix/bin/python3"; then
    echo "$prefix/bin/python3"; exit 0
fi
work="$cache/build-$upstream"
rm -rf "$work" "$prefix"
mkdir -p "$work"
tar -xJf "$orig" -C "$work" --strip-components=1
log "building CPython $upstream (free-threaded) into $prefix"
(
    cd "$work"
    ./configure --disable-gil --disable-test-modules --prefix="$prefix" >"$work/configure.log" 2>&1 \
        || { tail -n 40 "$work/configure.log" >&2; exit 1; }
    make -j"$(nproc)" >"$work/make.log" 2>&1 || { tail -n 40 "$work/make.log" >&2; exit 1; }
    make install >"$work/install.log" 2>&1 || { tail -n 40 "$work/install.log" >&2; exit 1; }
)
if ! is_free_threaded "$prefix/bin/python3"; then
    log "the build at $prefix is not a working free-threaded interpreter"; exit 1
fi
touch "$prefix/.complete"
rm -rf "$work"
echo "$prefix/bin/python3"
