"""Turns the stub that nanobind's generator writes into the one korvex ships.

The generator knows only what the bindings' signatures say, and some of those are less precise than
the calls behind them, while the signatures themselves must stay as they are. This script corrects
the stub, never the runtime:

- A method listed in MAY_RETURN_NONE returns None as well as its declared type (the generator reads
  a std::shared_ptr result as never empty), so a caller's `if frame is None` is not unreachable.
- A parameter named on_* that takes `object | None` is a callback called without arguments, whose
  result is ignored: `Callable[[], object] | None`.
- `__eq__` and `__ne__` accept any object, as every binding with nb::is_operator() does (another
  type gives NotImplemented, so Python falls back to identity), instead of their operand type only.
- A class attribute listed in ATTRIBUTE_TYPES gets that type: the generator types it by the value
  the class holds (DeviceError's errno and strerror are None on the class, set on each instance).
- The module's `__getattr__`, which imports the classes written in Python (LAZY_ATTRIBUTES) on first
  use, becomes imports of those classes: typed by their own modules, and no other name of the
  module is typed `object` through it.

Everything else passes through unchanged, so members added to the bindings reach the stub with
their docstrings without touching this file. A rule that no longer finds what it corrects fails the
build, so that a changed binding or generator is noticed instead of shipping a wrong stub.

Usage: finish_stub.py GENERATED.pyi OUTPUT.pyi
"""

from __future__ import annotations

import ast
import sys

# Qualified names (Class.method or function) of calls that may return None.
MAY_RETURN_NONE = frozenset({
    "Device.get_frame",
})

# Class.attribute: the type of what instances hold.
ATTRIBUTE_TYPES = {
    "DeviceError.errno": "int | None",
    "DeviceError.strerror": "str | None",
}

# Module attributes that the extension's __getattr__ finds in a Python submodule.
LAZY_ATTRIBUTES = {
    "Recorder": "korvex.record",
}

CALLBACK = "Callable[[], object] | None"
CALLBACK_IMPORT = "from collections.abc import Callable"
COMPARISONS = frozenset({"__eq__", "__ne__"})


class StubError(Exception):
    pass


def _functions(tree: ast.Module) -> list[tuple[str, ast.FunctionDef]]:
    """Every function of the stub with its qualified name, overloads included."""
    found: list[tuple[str, ast.FunctionDef]] = []

    def visit(body: list[ast.stmt], prefix: str) -> None:
        for node in body:
            if isinstance(node, ast.ClassDef):
                visit(node.body, prefix + node.name + ".")
            elif isinstance(node, ast.FunctionDef):
                found.append((prefix + node.name, node))

    visit(tree.body, "")
    return found


def _offset(line_starts: list[int], node: ast.expr) -> tuple[int, int]:
    # The parser counts columns in UTF-8 bytes.
    assert node.end_lineno is not None and node.end_col_offset is not None
    return (line_starts[node.lineno - 1] + node.col_offset,
            line_starts[node.end_lineno - 1] + node.end_col_offset)


def finish(text: str) -> str:
    tree = ast.parse(text)
    data = text.encode("utf-8")
    line_starts = [0]
    for line in data.splitlines(keepends=True):
        line_starts.append(line_starts[-1] + len(line))
    edits: list[tuple[int, int, str]] = []  # (start, end, replacement) in the bytes of the text
    unmatched = set(MAY_RETURN_NONE)
    callbacks = 0

    def source(node: ast.expr) -> str:
        start, end = _offset(line_starts, node)
        return data[start:end].decode("utf-8")

    for name, fn in _functions(tree):
        if name in MAY_RETURN_NONE:
            if fn.returns is None:
                raise StubError(f"{name}: the generated stub declares no result")
            result = source(fn.returns)
            if "None" not in result.split(" | "):
                edits.append((*_offset(line_starts, fn.returns), f"{result} | None"))
            unmatched.discard(name)
        params = fn.args.posonlyargs + fn.args.args + fn.args.kwonlyargs
        for param in params:
            if param.annotation is None:
                continue
            annotation = source(param.annotation)
            if param.arg.startswith("on_") and annotation in ("object | None", CALLBACK):
                if annotation != CALLBACK:
                    edits.append((*_offset(line_starts, param.annotation), CALLBACK))
                callbacks += 1
        if name.rsplit(".", 1)[-1] in COMPARISONS and "." in name:
            operands = fn.args.posonlyargs + fn.args.args
            if len(operands) != 2 or operands[1].annotation is None:
                raise StubError(f"{name}: expected (self, other), got another shape")
            if source(operands[1].annotation) != "object":
                edits.append((*_offset(line_starts, operands[1].annotation), "object"))

    lazy = [n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == "__getattr__"]
    imports = [f"from {module} import {attr} as {attr}" for attr, module in LAZY_ATTRIBUTES.items()]
    finished_before = all(i in text.split("\n") for i in imports)
    if len(lazy) > 1 or (not lazy and not finished_before):
        raise StubError("no module-level __getattr__ in the generated stub")
    for fn in lazy:
        assert fn.end_lineno is not None
        edits.append((line_starts[fn.lineno - 1], line_starts[fn.end_lineno], ""))

    untyped = set(ATTRIBUTE_TYPES)
    for cls in (n for n in tree.body if isinstance(n, ast.ClassDef)):
        for stmt in cls.body:
            if isinstance(stmt, ast.AnnAssign) and isinstance(stmt.target, ast.Name):
                name = f"{cls.name}.{stmt.target.id}"
                if name in ATTRIBUTE_TYPES:
                    edits.append((*_offset(line_starts, stmt.annotation), ATTRIBUTE_TYPES[name]))
                    untyped.discard(name)
    unmatched |= untyped

    if unmatched:
        raise StubError("not in the generated stub: " + ", ".join(sorted(unmatched)))
    if callbacks == 0:
        raise StubError("no on_* callback parameter typed `object | None` in the generated stub")

    for start, end, replacement in sorted(edits, reverse=True):
        data = data[:start] + replacement.encode("utf-8") + data[end:]
    text = data.decode("utf-8")
    if CALLBACK_IMPORT not in text.split("\n"):
        text = _add_import(text, CALLBACK_IMPORT)
    for statement in imports:
        if statement not in text.split("\n"):
            text = _add_import(text, statement, last=True)
    ast.parse(text)  # what is shipped must still be a valid stub
    return text


def _add_import(text: str, statement: str, last: bool = False) -> str:
    """Puts the import before the stub's first one, after its docstring (last: after the imports
    that open the stub)."""
    tree = ast.parse(text)
    first = next((n for n in tree.body if isinstance(n, (ast.Import, ast.ImportFrom))), None)
    lines = text.encode("utf-8").splitlines(keepends=True)  # the parser's own line breaks
    at = first.lineno - 1 if first is not None else 0
    if last and first is not None:
        opening = tree.body[tree.body.index(first):]
        block = _takewhile_imports(opening)
        at = (block[-1].end_lineno or block[-1].lineno)
    lines.insert(at, statement.encode("utf-8") + b"\n")
    return b"".join(lines).decode("utf-8")


def _takewhile_imports(body: list[ast.stmt]) -> list[ast.stmt]:
    out: list[ast.stmt] = []
    for node in body:
        if not isinstance(node, (ast.Import, ast.ImportFrom)):
            break
        out.append(node)
    return out


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print("usage: finish_stub.py GENERATED.pyi OUTPUT.pyi", file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        text = f.read()
    try:
        finished = finish(text)
    except StubError as e:
        print(f"finish_stub.py: {argv[1]}: {e}", file=sys.stderr)
        return 1
    with open(argv[2], "w", encoding="utf-8") as f:
        f.write(finished)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
