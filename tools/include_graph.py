#!/usr/bin/python3
"""Include graph of the engine: loops and includes that go up the floors.

The engine's folders are its floors, bottom up:

    runtime < kernel < p2p < manager, services

A module may include headers of its own floor and of the floors below it.
manager and services share the top floor and include each other (the
services read the task table and call the engine's API; the manager files
queue reports and run the member and offline-space services), so an include
between them is not upward. engine/include/ holds the public headers and sits
below every floor.

The tool reads the `#include "..."` lines of every .h/.cpp under engine/,
resolves each against the including file's folder, the repository root and
engine/include/, and reports:
  - every include that goes up the floors;
  - the include loops between modules (a module is a header and its source,
    engine/kernel/p2sp_task.{h,cpp}), as strongly connected components, and
    whether a loop crosses from kernel or p2p up into manager or services.

It exits with status 1 when any file includes a header of a higher floor
(a kernel file including a p2p header as much as a p2p file including a
manager header), or when a module loop spans floors of different heights;
loops inside one floor (or between manager and services) are reported as
notes. --strict is accepted for older callers and changes nothing.
"""

import argparse
import os
import re
import sys

FLOORS = {"include": -1, "runtime": 0, "kernel": 1, "p2p": 2, "manager": 3, "services": 3}
INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def engine_files(root):
    out = []
    engine = os.path.join(root, "engine")
    for folder, _dirs, names in os.walk(engine):
        for name in names:
            if name.endswith((".h", ".cpp")):
                out.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(out)


def resolve(root, src, target):
    for base in (os.path.dirname(src), "", "engine/include"):
        cand = os.path.normpath(os.path.join(base, target))
        if os.path.isfile(os.path.join(root, cand)):
            return cand
    return None


def floor_of(path):
    parts = path.split(os.sep)
    if len(parts) >= 3 and parts[0] == "engine":
        return parts[1]
    return None


def module_of(path):
    return os.path.splitext(path)[0]


def read_edges(root, files):
    edges = []  # (src, line, dst)
    for src in files:
        with open(os.path.join(root, src), encoding="utf-8", errors="replace") as f:
            for lineno, line in enumerate(f, 1):
                m = INCLUDE_RE.match(line)
                if not m:
                    continue
                dst = resolve(root, src, m.group(1))
                if dst and floor_of(dst):
                    edges.append((src, lineno, dst))
    return edges


def strongly_connected(nodes, succ):
    """Tarjan's algorithm, iterative; returns components of more than one node."""
    index = {}
    low = {}
    stack = []
    on_stack = set()
    comps = []
    counter = 0
    for start in sorted(nodes):
        if start in index:
            continue
        work = [(start, iter(sorted(succ.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, it = work[-1]
            advanced = False
            for nxt in it:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(succ.get(nxt, ())))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                comp = []
                while True:
                    top = stack.pop()
                    on_stack.discard(top)
                    comp.append(top)
                    if top == node:
                        break
                if len(comp) > 1:
                    comps.append(sorted(comp))
    return comps


def main(argv):
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."),
                        help="repository root (default: the folder above tools/)")
    parser.add_argument("--strict", action="store_true",
                        help="no effect: every upward include fails")
    parser.add_argument("--loops", action="store_true", help="list the members of every module loop")
    args = parser.parse_args(argv)
    root = os.path.abspath(args.root)

    files = engine_files(root)
    edges = read_edges(root, files)

    upward = []
    for src, lineno, dst in edges:
        fs, fd = floor_of(src), floor_of(dst)
        if fs in FLOORS and fd in FLOORS and FLOORS[fd] > FLOORS[fs]:
            upward.append((src, lineno, dst, True))

    succ = {}
    nodes = set()
    for src, _lineno, dst in edges:
        a, b = module_of(src), module_of(dst)
        nodes.update((a, b))
        if a != b:
            succ.setdefault(a, set()).add(b)
    loops = strongly_connected(nodes, succ)

    failed = False
    for src, lineno, dst, fatal in upward:
        kind = "error" if fatal else "note"
        print(f"{src}:{lineno}: {kind}: upward include of {dst}")
        failed = failed or fatal

    for comp in loops:
        floors = {floor_of(m + ".h") for m in comp}
        crosses = len({FLOORS.get(f) for f in floors}) > 1
        kind = "error" if crosses else "note"
        print(f"{kind}: include loop of {len(comp)} modules over {', '.join(sorted(floors))}")
        if args.loops or crosses:
            for m in comp:
                print(f"    {m}")
        failed = failed or crosses

    print(f"{len(files)} files, {len(edges)} includes, {len(upward)} upward, {len(loops)} loops")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
