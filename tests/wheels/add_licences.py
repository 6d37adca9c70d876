"""Adds the licence texts of the libraries a repaired wheel carries to its .dist-info/licenses and
lists them in its METADATA (License-File), rewriting RECORD to match.

    python add_licences.py WHEEL NAME=PATH [NAME=PATH ...]

NAME is the file's name under licenses/ (e.g. libyuv/copyright).
"""

import base64
import hashlib
import os
import sys
import tempfile
import zipfile


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def main() -> None:
    wheel, *pairs = sys.argv[1:]
    added = {}
    for pair in pairs:
        name, _, path = pair.partition("=")
        with open(path, "rb") as f:
            added[name] = f.read()
    with zipfile.ZipFile(wheel) as zin:
        entries = [(info, zin.read(info)) for info in zin.infolist()]
    dist_info = next(i.filename.split("/")[0] for i, _ in entries if i.filename.endswith(".dist-info/METADATA"))
    out_entries = []
    for info, data in entries:
        # RECORD lists files only; a folder's entry would read as a file of that name.
        if info.is_dir() or info.filename == f"{dist_info}/RECORD":
            continue
        if info.filename == f"{dist_info}/METADATA":
            # The new fields go after the header's last field, before the description.
            head, sep, body = data.decode().partition("\n\n")
            head += "".join(f"\nLicense-File: {name}" for name in added)
            data = (head + sep + body).encode()
        out_entries.append((info.filename, data))
    for name, data in added.items():
        out_entries.append((f"{dist_info}/licenses/{name}", data))
    record = [record_line(n, d) for n, d in out_entries] + [f"{dist_info}/RECORD,,"]
    out_entries.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode()))
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(wheel)), suffix=".whl")
    os.close(fd)
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as zout:
        for name, data in out_entries:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            # Executable bits survive (the extension and its libraries are mode 755).
            old = next((i for i, _ in entries if i.filename == name), None)
            info.external_attr = old.external_attr if old else (0o644 << 16)
            info.compress_type = zipfile.ZIP_DEFLATED
            zout.writestr(info, data)
    os.chmod(tmp, 0o644)
    os.replace(tmp, wheel)


if __name__ == "__main__":
    main()
