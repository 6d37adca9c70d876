#!/usr/bin/env bash
# Everything a fresh machine needs to build and test korvex: Debian packages, a free-threaded
# CPython, and a virtual environment on it with the pinned Python packages.
# Prints the environment's python on stdout; progress goes to stderr.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
log() { printf 'provision: %s\n' "$*" >&2; }

# What the library builds against (library-packages.txt), GoogleTest for the C++ tests, clang
# with its libFuzzer and sanitizer runtimes for the fuzz targets, FFmpeg's ffprobe, which reads
# the recordings back in the tests, chromium, the headless browser the preview is tested in,
# ccache for run-tests' builds, and clang-format, which checks the C++ style.
mapfile -t library_packages < <(grep -v -e '^#' -e '^$' "$here/library-packages.txt")
debian_packages=(build-essential "${library_packages[@]}" libgtest-dev googletest clang-14
                 libclang-rt-14-dev ffmpeg chromium ccache clang-format-14)
missing=()
for pkg in "${debian_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    log "installing ${missing[*]}"
    apt-get -q update >&2 || true
    DEBIAN_FRONTEND=noninteractive apt-get -q install -y --no-install-recommends --no-upgrade "${missing[@]}" >&2
fi

python=$("$here/python.sh")
cache=${KORVEX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvex}
# The environment is keyed by the interpreter and the pins, and trusted only once it was completed.
key=$( { "$python" -c 'import sys; print(sys.version)'; cat "$here/requirements.txt"; } | sha256sum | cut -c1-16)
venv="$cache/venv-$key"
if [ ! -f "$venv/.complete" ] || ! "$venv/bin/python" -c 'import nanobind, numpy, pytest' 2>/dev/null; then
    log "creating the virtual environment $venv"
    rm -rf "$venv"
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check -r "$here/requirements.txt" >&2
    touch "$venv/.complete"
fi
echo "$venv/bin/python"
