#!/usr/bin/env python3
"""Keeps the C++ layers: every production include stays within the
component's declared dependencies.

A component is a folder src/<name> with a CMakeLists.txt. Its declared
dependencies are the orvesta_<other> targets named in its
orvesta_component(... DEPS ...) and in target_link_libraries of its library
(orvesta_<name>; for src/app the program, orvesta). An include
"<other>/file.h" in a production file of the component must name the
component itself or one it declares directly: a dependency reached only
through another component is not enough, so each component's CMakeLists
says everything it uses. Production files never include the test helpers
("testutil/...", "fixtures/...").

Production files are the .cpp and .h files, except tests and their helpers
(*_test.*, *_testutil.h, test_util.h, testutil.h, *_rig.h, *_world.h,
*_testing.*, testing/), fuzz targets (*_fuzz.cpp) and the benchmark and
test programs (*.cc).

    tools/check_layers.py [--root DIR]

Prints one line per include outside the declared dependencies and exits 1
when there is any; DIR (default: the checkout holding this script) is the
tree to check.
"""
import argparse
import os
import re
import sys

KEYWORDS = {"DEPS", "TEST_DEPS", "TEST_LABELS", "MAIL_SERVERS", "NOT_DISCOVERED",
            "PUBLIC", "PRIVATE", "INTERFACE"}
TEST_HELPERS = ("testutil", "fixtures")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
TEST_FILE = re.compile(r"(_test\.(cpp|h)|_testutil\.h|^test_util\.h|^testutil\.h|_rig\.h|_world\.h|_testing\.(cpp|h)"
                       r"|_fuzz\.cpp|\.cc)$")


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def calls(text, function):
    """The argument words of every call of `function` in a CMake file."""
    for m in re.finditer(r"\b" + function + r"\s*\(([^)]*)\)", text):
        yield m.group(1).split()


def declared(cmake_text, name):
    """The components that src/<name>/CMakeLists.txt declares as dependencies."""
    text = strip_comments(cmake_text)
    library = "orvesta" if name == "app" else "orvesta_" + name
    deps = set()
    for words in calls(text, "orvesta_component"):
        if not words or words[0] != name:
            continue
        taking = False
        for w in words[1:]:
            if w in KEYWORDS:
                taking = w == "DEPS"
            elif taking:
                deps.add(w)
    for words in calls(text, "target_link_libraries"):
        if words and words[0] == library:
            deps.update(w for w in words[1:] if w not in KEYWORDS)
    return {d[len("orvesta_"):] for d in deps if d.startswith("orvesta_")}


def production_files(folder):
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames[:] = sorted(d for d in dirnames if d != "testing")
        for f in sorted(filenames):
            if f.endswith((".cpp", ".h")) and not TEST_FILE.search(f):
                yield os.path.join(dirpath, f)


def check(root):
    src = os.path.join(root, "src")
    components = sorted(c for c in os.listdir(src) if os.path.isfile(os.path.join(src, c, "CMakeLists.txt")))
    problems = []
    for c in components:
        with open(os.path.join(src, c, "CMakeLists.txt"), encoding="utf-8") as f:
            allowed = declared(f.read(), c) | {c}
        for path in production_files(os.path.join(src, c)):
            with open(path, encoding="utf-8", errors="replace") as f:
                for n, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m or "/" not in m.group(1):
                        continue
                    target = m.group(1).split("/", 1)[0]
                    rel = os.path.relpath(path, root)
                    if target in TEST_HELPERS:
                        problems.append(f'{rel}:{n}: includes "{m.group(1)}", a test helper')
                    elif target in components and target not in allowed:
                        problems.append(f'{rel}:{n}: includes "{m.group(1)}", but {c} does not declare {target} '
                                        f"(src/{c}/CMakeLists.txt)")
    return problems


def main():
    parser = argparse.ArgumentParser(description="Checks the C++ includes against each component's declared deps.")
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    args = parser.parse_args()
    problems = check(args.root)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) outside the declared dependencies")
        return 1
    print("every include is within its component's declared dependencies")
    return 0


if __name__ == "__main__":
    sys.exit(main())
