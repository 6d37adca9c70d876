#!/usr/bin/env bash
# The wheels where a user installs them: fresh chroots of Debian releases with only their own
# python3 and venv (no compiler, no -dev package; provision/debian-chroot.sh user). In Debian 12
# (3.11) and Debian testing (its 3.14) pip picks the wheel from wheelhouse/ by its tags, NumPy
# comes from the package index as a binary wheel, and the Python tests run on the fake kernel
# against the installed package: the subset (tests/wheels/subset.sh) on Debian 12, every test on
# testing. In Debian 11 (3.9) pip must refuse every wheel, and on 3.9 a source build must stop at
# requires-python.
#   tests/wheels/installed.sh FREE_THREADED_PYTHON
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
python=$1
log() { printf 'installed: %s\n' "$*" >&2; }
cache=${KORVEX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvex}
wheelhouse=$root/wheelhouse
work=$root/build/wheels-installed
. "$root/tests/wheels/subset.sh"
pins=(pytest==8.4.2 pillow==12.2.0 av==16.1.0)
platforms=()
for minor in $(seq 36 -1 5); do platforms+=(--platform "manylinux_2_${minor}_x86_64"); done
platforms+=(--platform manylinux2014_x86_64 --platform manylinux2010_x86_64 --platform manylinux1_x86_64)

# The fake kernel, built here: it needs nothing newer than Debian 12's C library.
mkdir -p "$work"
cmake -S tests/fake -B "$work/fake" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFAKE_V4L2_TESTS=OFF >/dev/null
cmake --build "$work/fake" >/dev/null
fake=$work/fake/libfake_v4l2.so

in_chroot() {  # dir, script, args...: the script runs in the chroot, the checkout and $work bound
    local dir=$1 script=$2
    shift 2
    unshare --mount --propagation private -- sh -c '
        set -e
        dir=$1 src=$2 work=$3 script=$4
        shift 4
        mount -t proc proc "$dir/proc"
        mount --rbind /dev "$dir/dev"
        mount --rbind /sys "$dir/sys"
        for d in "$src" "$work"; do mkdir -p "$dir$d"; mount --bind "$d" "$dir$d"; done
        exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
            chroot "$dir" sh -c "$script" sh "$@"' sh "$dir" "$root" "$work" "$script" "$@"
}

pids=()
for suite in bookworm testing; do
    dir=$(provision/debian-chroot.sh user "$suite" "$python")
    ver=$(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin chroot "$dir" python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    # Built only where its interpreter was at hand (provision/pythons.sh).
    case $ver in 3.10|3.11) wheel="*-cp${ver/./}-cp${ver/./}-*.whl" ;; *) wheel="*-cp312-abi3-*.whl" ;; esac
    if ! ls "$wheelhouse"/$wheel >/dev/null 2>&1; then
        printf '\nWARNING: no wheel for CPython %s in %s: Debian %s is not tested\n\n' "$ver" "$wheelhouse" "$suite" >&2
        continue
    fi
    # What pip in the chroot may install, fetched by this machine's pip: the wheel's own
    # dependencies as binaries and the tests' pins.
    deps=$work/deps-$suite
    rm -rf "$deps"
    mkdir -p "$deps"
    "$python" -m pip download -q --disable-pip-version-check --only-binary=:all: \
        --python-version "$ver" --implementation cp --abi "cp${ver/./}" \
        "${platforms[@]}" --find-links "$wheelhouse" \
        -d "$deps" korvex-uvc "${pins[@]}" $([ "$suite" = testing ] && echo aiohttp==3.14.5) >&2
    rm -f "$deps"/korvex_uvc-*  # from wheelhouse/ below, as a user's pip picks it
    # Every test but those that drive programs a user's system need not have (the browser that
    # loads the preview page, ffprobe that reads recordings back): the host's runs have them.
    if [ "$suite" = testing ]; then
        tests=(tests/python --ignore=tests/python/test_preview_browser.py
            --deselect=tests/python/test_record.py::test_mjpeg_packets_are_the_camera_bytes_at_the_frames_times)
    else
        tests=("${subset[@]}")
    fi
    log "Debian $suite (CPython $ver): installing from $wheelhouse, then $([ "$suite" = testing ] && echo "every test" || echo "the subset")"
    in_chroot "$dir" '
        set -e
        root=$1 work=$2 deps=$3 fake=$4 wheelhouse=$5
        shift 5
        for tool in cc gcc g++ c++ clang; do
            if command -v "$tool" >/dev/null; then echo "a compiler is present: $tool" >&2; exit 1; fi
        done
        if dpkg-query -W -f="\${Package} \${Status}\n" | grep -E "^[^ ]+-dev .*installed"; then
            echo "a -dev package is present" >&2; exit 1
        fi
        rm -rf /tmp/v
        python3 -m venv /tmp/v
        /tmp/v/bin/pip install -q --disable-pip-version-check --no-index \
            --find-links "$deps" --find-links "$wheelhouse" korvex-uvc pytest pillow av \
            $(ls "$deps" | grep -q "^aiohttp-" && echo aiohttp)
        /tmp/v/bin/pip list --disable-pip-version-check 2>/dev/null | grep -E "^(korvex-uvc|numpy) "
        cd /tmp
        /tmp/v/bin/python -c "import korvex; print(korvex.__file__); print(korvex.__version__, korvex.list_devices())"
        cd "$root"
        KORVEX_FAKE_LIB="$fake" LD_PRELOAD="$fake" /tmp/v/bin/python -m pytest -q -p no:cacheprovider "$@"
        rm -rf /tmp/v' "$root" "$work" "$deps" "$fake" "$wheelhouse" "${tests[@]}" >"$work/$suite.log" 2>&1 &
    # Both releases at once, as the wheel matrix runs its interpreters.
    pids+=("$suite:$!")
done
failed=
for entry in "${pids[@]}"; do
    suite=${entry%%:*}
    if wait "${entry#*:}"; then
        grep -v -e '^\.' -e '^s' -e '^\[' "$work/$suite.log" | sed "s/^/  $suite: /" >&2
    else
        cat "$work/$suite.log" >&2
        log "Debian $suite: failed"
        failed=1
    fi
done
[ -z "$failed" ] || exit 1

# Debian 11: its 3.9 is older than every wheel is for; pip refuses each, saying why.
dir=$(provision/debian-chroot.sh user bullseye "$python")
log "Debian 11 (CPython 3.9): pip must refuse every wheel"
in_chroot "$dir" '
    set -e
    python3 -m venv /tmp/v
    for wheel in "$1"/*.whl; do
        if out=$(/tmp/v/bin/pip install --no-index --no-deps "$wheel" 2>&1); then
            echo "pip on Debian 11 installed $wheel" >&2; exit 1
        fi
        echo "$out" | grep -q "is not a supported wheel on this platform" || { echo "$out" >&2; exit 1; }
        echo "refused: $(echo "$out" | grep "is not a supported wheel" | sed "s|$1/||")"
    done
    rm -rf /tmp/v' "$wheelhouse"

# A source build on 3.9 stops at requires-python, before anything is compiled.
py39=$(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.9.*/bin/python3.9 2>/dev/null | sort -V | tail -n1 || true)
if [ -n "$py39" ]; then
    out=$("$py39" -m pip install --dry-run --no-deps --disable-pip-version-check "$wheelhouse"/korvex_uvc-*.tar.gz 2>&1) \
        && { log "pip on 3.9 accepted the sdist"; exit 1; }
    grep -q "requires a different Python" <<<"$out" || { printf '%s\n' "$out" >&2; exit 1; }
    log "3.9: $(grep "requires a different Python" <<<"$out")"
else
    printf '\nWARNING: %s\n\n' "no CPython 3.9 in pyenv: the sdist's refusal on 3.9 is not checked" >&2
fi
