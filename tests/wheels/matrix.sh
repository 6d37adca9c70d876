#!/usr/bin/env bash
# Installs each wheel of wheelhouse/ (tests/wheels/build.sh) into the environment of every
# interpreter it is for and runs the Python tests against the installed package, on the fake
# kernel; then offers wheels to interpreters they are not for, which pip must refuse.
#   tests/wheels/matrix.sh FREE_THREADED_PYTHON
# The whole suite runs on 3.10 (the oldest); the others run the subset below, which the 2-core
# CI's time allows: the whole suite runs there on 3.13t (./run-tests python) and 3.14 (py314)
# from source.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
python=$1
log() { printf 'wheels: %s\n' "$*" >&2; }
wheelhouse=$root/wheelhouse
work=$root/build/wheels-test
. "$root/tests/wheels/subset.sh"

mkdir -p "$work"
cmake -S tests/fake -B "$work/fake" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFAKE_V4L2_TESTS=OFF >/dev/null
cmake --build "$work/fake" >/dev/null
fake=$work/fake/libfake_v4l2.so

wheel_for() {  # tag
    local pattern
    case $1 in
    cp310|cp311) pattern="*-$1-$1-*.whl" ;;
    cp312|cp313) pattern="*-cp312-abi3-*.whl" ;;
    cp3*t) pattern="*-${1%t}-$1-*.whl" ;;
    esac
    ls "$wheelhouse"/$pattern
}

mapfile -t matrix < <(provision/pythons.sh "$python")
declare -A env_of
pids=()
for line in "${matrix[@]}"; do
    read -r tag py <<<"$line"
    env_of[$tag]=$py
    case $tag in cp3*t) ft=$tag ;; esac
    wheel=$(wheel_for "$tag")
    "$py" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps "$wheel"
    # The tests must see the installed package, never the checkout's.
    where=$(cd "$work" && "$py" -c 'import korvex; print(korvex.__file__)')
    case $where in */site-packages/korvex/*) ;; *) log "$tag imports korvex from $where"; exit 1 ;; esac
    if [ "$tag" = cp310 ]; then tests=("$root/tests/python"); else tests=("${subset[@]/#/$root/}"); fi
    log "$tag: $(basename "$wheel"), $([ "$tag" = cp310 ] && echo "every test" || echo "the subset")"
    # All interpreters at once: the tests mostly wait for the fake's frames, and hold on a
    # loaded host.
    (cd "$work" && KORVEX_FAKE_LIB="$fake" LD_PRELOAD="$fake" \
        "$py" -m pytest -q -p no:cacheprovider "${tests[@]}") >"$work/$tag.log" 2>&1 &
    pids+=("$tag:$!")
done
failed=
for entry in "${pids[@]}"; do
    tag=${entry%%:*}
    if wait "${entry#*:}"; then
        log "$tag: $(tail -n 1 "$work/$tag.log")"
    else
        cat "$work/$tag.log" >&2
        log "$tag: the tests failed"
        failed=1
    fi
done
[ -z "$failed" ] || exit 1

# A wheel offered to an interpreter it does not fit: pip refuses it by its tags, with its own
# message, before anything is installed.
refused=(
    "$ft *-cp312-abi3-*"          # the stable ABI does not exist on a free-threaded interpreter
    "${ft%t} *-${ft%t}-$ft-*"     # nor a free-threaded module on one with the GIL
    "cp311 *-cp312-abi3-*"     # abi3 from 3.12 on
    "cp310 *-cp311-cp311-*"
)
for case in "${refused[@]}"; do
    read -r tag pattern <<<"$case"
    [ -n "${env_of[$tag]:-}" ] || continue  # no such interpreter in the matrix
    if ! wheel=$(ls "$wheelhouse"/$pattern.whl 2>/dev/null); then
        printf '\nWARNING: no wheel %s.whl (its interpreter was left out): not offered to %s\n\n' "$pattern" "$tag" >&2
        continue
    fi
    if out=$("${env_of[$tag]}" -m pip install --dry-run --no-deps --no-index --disable-pip-version-check \
            "$wheel" 2>&1); then
        log "pip on $tag accepted $(basename "$wheel")"; exit 1
    fi
    grep -q "is not a supported wheel on this platform" <<<"$out" \
        || { printf '%s\n' "$out" >&2; log "pip on $tag refused $(basename "$wheel") for another reason"; exit 1; }
    log "$tag refuses $(basename "$wheel")"
done
