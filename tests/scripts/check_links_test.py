#!/usr/bin/env python3
"""scripts/check-links on small source trees: each case is a tree, whether
the script must pass, and the lines its output must hold."""
import pathlib
import subprocess
import sys
import tempfile

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-links"

B = {"pkg/b/CMakeLists.txt": "corvath_library(corvath_b)\n", "pkg/b/b.h": "#pragma once\n"}

CASES = [
    ("a link whose headers are included", {
        **B,
        "pkg/a/CMakeLists.txt": "corvath_library(corvath_a)\ntarget_link_libraries(corvath_a PRIVATE corvath_b fmt::fmt)\n",
        "pkg/a/a.cpp": '#include "pkg/b/b.h"\n',
    }, True, ["2 targets link what their files include, and nothing more"]),
    ("an include without its link", {
        **B,
        "pkg/a/CMakeLists.txt": "corvath_library(corvath_a)\n",
        "pkg/a/a.cpp": '#include "pkg/b/b.h"\n',
    }, False, ["pkg/a/a.cpp: includes pkg/b/b.h but corvath_a does not link corvath_b"]),
    ("a link without an include", {
        **B,
        "pkg/a/CMakeLists.txt": "corvath_library(corvath_a)\ntarget_link_libraries(corvath_a PUBLIC corvath_b)\n",
        "pkg/a/a.cpp": '#include "pkg/a/a.h"\n',
        "pkg/a/a.h": "#pragma once\n",
    }, False, ["pkg/a/CMakeLists.txt: corvath_a links corvath_b but no file of pkg/a/ includes a header of pkg/b/"]),
    ("a header reached through a PUBLIC link needs no link of its own", {
        **B,
        "pkg/c/CMakeLists.txt": "corvath_library(corvath_c)\ntarget_link_libraries(corvath_c PUBLIC corvath_b)\n",
        "pkg/c/c.h": '#include "pkg/b/b.h"\n',
        "pkg/a/CMakeLists.txt": "corvath_library(corvath_a)\ntarget_link_libraries(corvath_a PRIVATE corvath_c)\n",
        "pkg/a/a.cpp": '#include "pkg/b/b.h"\n#include "pkg/c/c.h"\n',
    }, True, ["3 targets link what their files include, and nothing more"]),
    ("every kind linked by the kind list, one not included", {
        "internal/metrics/collectors/core/CMakeLists.txt": "corvath_library(corvath_core)\n",
        "internal/metrics/collectors/pod/CMakeLists.txt":
            "corvath_library(corvath_pod)\ntarget_link_libraries(corvath_pod PUBLIC corvath_core)\n",
        "internal/metrics/collectors/pod/pod.h": '#include "internal/metrics/collectors/core/core.h"\n',
        "internal/metrics/collectors/volume/CMakeLists.txt":
            "corvath_library(corvath_volume)\ntarget_link_libraries(corvath_volume PUBLIC corvath_core)\n",
        "internal/metrics/collectors/volume/volume.h": '#include "internal/metrics/collectors/core/core.h"\n',
        "internal/metrics/CMakeLists.txt":
            "corvath_library(corvath_metrics)\ntarget_link_libraries(corvath_metrics PUBLIC ${CORVATH_KIND_TARGETS})\n",
        "internal/metrics/kinds.cpp": '#include "internal/metrics/collectors/pod/pod.h"\n',
    }, False, ["internal/metrics/CMakeLists.txt: corvath_metrics links corvath_volume but no file of "
               "internal/metrics/ includes a header of internal/metrics/collectors/volume/"]),
]


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = pathlib.Path(root) / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        done = subprocess.run([sys.executable, str(SCRIPT), root], capture_output=True, text=True)
        return done.returncode, done.stdout.splitlines()


def main():
    failures = 0
    for name, files, passes, lines in CASES:
        code, out = run(files)
        problems = []
        if (code == 0) != passes:
            problems.append(f"exit status {code}")
        problems += [f"no line {line!r}" for line in lines if line not in out]
        if not passes and len(out) != len(lines):
            problems.append(f"{len(out)} lines where {len(lines)} were wanted")
        for p in problems:
            print(f"{name}: {p}; output: {out}")
        failures += bool(problems)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
