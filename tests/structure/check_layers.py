"""Checks that Kestrum's libraries include only downward.

The layers, lowest first: core, audit, net, rexx, commands, server, ui. A source file
of one layer may include headers of its own layer and of the layers below it, never
of a layer above. main.cpp and the tools sit above every layer. Exits 1 and names
each offending include when the rule is broken.
"""

import os
import re
import sys

LAYERS = ["core", "audit", "net", "rexx", "commands", "server", "ui"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/')


def layer_of(relative):
    top = relative.split("/", 1)[0]
    return LAYERS.index(top) if top in LAYERS else None


def violations(source_root):
    found = []
    for folder, _, files in os.walk(source_root):
        for name in files:
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, source_root)
            own = layer_of(relative)
            if own is None:
                continue
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    match = INCLUDE.match(line)
                    if not match or match.group(1) not in LAYERS:
                        continue
                    if LAYERS.index(match.group(1)) > own:
                        found.append("%s:%d includes %s" % (relative, number, line.strip()))
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")
    found = violations(root)
    for line in found:
        print(line)
    if found:
        print("%d upward include(s)" % len(found))
        return 1
    print("every include goes downward")
    return 0


if __name__ == "__main__":
    sys.exit(main())
