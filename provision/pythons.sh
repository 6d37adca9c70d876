#!/usr/bin/env bash
# The interpreters of the wheel matrix, each with a virtual environment of the pinned packages
# (matrix-requirements.txt). Prints one line per interpreter, "TAG PYTHON", PYTHON being the
# environment's; progress goes to stderr.
#   provision/pythons.sh FREE_THREADED_PYTHON
# TAG is cp310, cp311, cp312, cp313 (CPython built with the GIL, from pyenv: the machine image
# carries 3.10.13, 3.11.7, 3.12.1 and 3.13.0 in /root/.pyenv) and that of the provisioned
# free-threaded interpreter given as the argument (cp313t today). Neither Debian nor PyPI serves
# the sources of 3.10 to 3.12, so a GIL interpreter that pyenv does not have is left out, with a
# warning on stderr that names it and what goes untested (its wheel is then neither built nor
# tested); KORVEX_FULL_MATRIX=1 makes that an error instead.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
log() { printf 'provision: %s\n' "$*" >&2; }
free_threaded=$1
cache=${KORVEX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvex}
pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}

# The base interpreter behind the provisioned free-threaded environment.
ft_base=$("$free_threaded" -c 'import sys; print(sys._base_executable)')

find_gil() {  # minor
    local d
    for d in $(ls -d "$pyenv_root/versions/3.$1".* 2>/dev/null | sort -rV); do
        if [ -x "$d/bin/python3.$1" ] && "$d/bin/python3.$1" -c \
            'import sys, sysconfig; sys.exit(1 if sysconfig.get_config_var("Py_GIL_DISABLED") else 0)' 2>/dev/null; then
            echo "$d/bin/python3.$1"; return 0
        fi
    done
    return 1
}

missing() {  # minor, what goes untested
    local text="no CPython 3.$1 built with the GIL in $pyenv_root/versions (set PYENV_ROOT, or install it: pyenv install 3.$1)"
    if [ -n "${KORVEX_FULL_MATRIX:-}" ]; then log "$text"; exit 1; fi
    printf '\nWARNING: %s: %s\n\n' "$text" "$2" >&2
}

# Keyed by the interpreter and the pins, trusted only once completed, as setup.sh's environment.
venv_for() {  # tag, base interpreter
    local key venv
    key=$( { "$2" -c 'import sys; print(sys.version, sys.executable)'; cat "$here/matrix-requirements.txt"; } \
        | sha256sum | cut -c1-16)
    venv="$cache/venv-$1-$key"
    if [ ! -f "$venv/.complete" ] || ! "$venv/bin/python" -c 'import scikit_build_core, nanobind, numpy, pytest' 2>/dev/null; then
        log "creating the virtual environment $venv"
        rm -rf "$venv"
        "$2" -m venv "$venv"
        "$venv/bin/python" -m pip install -q --disable-pip-version-check --only-binary=:all: \
            -r "$here/matrix-requirements.txt" >&2
        touch "$venv/.complete"
    fi
    echo "$1 $venv/bin/python"
}

for minor in 10 11 12 13; do
    if py=$(find_gil "$minor"); then
        venv_for "cp3$minor" "$py"
    else
        case $minor in
        10) missing 10 "the cp310 wheel is neither built nor tested, and no build with the GIL runs every Python test from a wheel" ;;
        11) missing 11 "the cp311 wheel is neither built nor tested, nor installed in Debian 12" ;;
        12) missing 12 "the abi3 wheel is built by 3.13 if it is there" ;;
        13) missing 13 "the abi3 wheel is not tested on 3.13" ;;
        esac
    fi
done
venv_for "$("$ft_base" -c 'import sys; print("cp%d%dt" % sys.version_info[:2])')" "$ft_base"
