#!/usr/bin/env python3
"""Shares of a profiled service's CPU by kind of work and by scrape phase.

    perf record -F 4000 -g --call-graph dwarf,32768 -o svc.data -p PID -- sleep 22   # while scraping
    perf script -i svc.data --comm corvath -F comm,tid,ip,sym > svc.txt
    bench/scrape/perf_phases.py svc.txt

A sample's kind is where its innermost frames are (page fault, a system
call, malloc, memcpy, or our own code); its phase is the first phase whose
marker appears anywhere on its stack, in the order listed.
"""
import collections
import sys

PHASES = [
    ("text encode", "AppendText"),
    ("gather sort", "SortAndFindDuplicates"),
    ("gather check", "CheckAndFile"),
    ("gather result", "GatherRun::Result"),
    ("emit samples", "emitSnapshot"),
    ("engine read", "ReadAll"),
    ("engine read", "SharedRead"),
    ("engine read", "ToolSource"),
    ("engine read", "exec::"),
    ("collect other", "CollectAll"),
    ("gather other", "GatherRegistry::Gather"),
    ("exposition other", "ServeExposition"),
    ("http write", "WriteAnswer"),
    ("http write", "async_write"),
    ("heap trim", "malloc_trim"),
    ("heap trim", "HeapTrimmer"),
    ("io thread", "scheduler::run"),
    ("thread start/exit", "clone3"),
]
ALLOCATOR = ("malloc", "free", "_int_", "unlink_chunk", "operator new", "operator delete", "tcache")


def stacks(path):
    frames = []
    with open(path) as f:
        for line in f:
            if not line.strip():
                if frames:
                    yield frames
                frames = []
            elif line[0] in " \t":
                parts = line.split(None, 1)
                frames.append(parts[1].strip() if len(parts) > 1 else "?")
            else:
                frames = []
    if frames:
        yield frames


def kind_of(frames, text):
    user = text.split("entry_SYSCALL")[0]
    if "exc_page_fault" in text:
        return "page fault"
    if "madvise" in text:
        return "madvise"
    if "munmap" in text or "zap_" in text:
        return "munmap"
    if "do_syscall_64" in text:
        return "mmap" if "mmap" in user else "other syscall"
    if any(a in frames[0] for a in ALLOCATOR):
        return "malloc/free"
    if frames[0].startswith("__mem") or "memcpy" in frames[0] or "memmove" in frames[0]:
        return "memcpy/cmp"
    return "user code"


def main():
    total = 0
    kinds, phases = collections.Counter(), collections.Counter()
    for frames in stacks(sys.argv[1]):
        text = " | ".join(frames)
        total += 1
        kinds[kind_of(frames, text)] += 1
        phases[next((name for name, marker in PHASES if marker in text), "unattributed")] += 1
    print("samples", total)
    for counter in (kinds, phases):
        for name, n in counter.most_common():
            print("%-18s %5.1f%%" % (name, 100.0 * n / max(total, 1)))
        print()


if __name__ == "__main__":
    main()
