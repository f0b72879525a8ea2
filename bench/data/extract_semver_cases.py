#!/usr/bin/env python3
"""Writes bench/data/semver_cases.txt from the registry fixture.

For every package in tests/fixtures/registry/packuments that some other
fixture package depends on, the file lists the package's published versions
("v <version>") and every range the fixture declares on it ("r <range>"),
under a "p <name>" line. A benchmark tests each range against every version
of its package, which is the work a resolver does.

A few packages (react, scheduler) have thousands of versions and thousands
of exact pins on them; to keep the table balanced, at most SAMPLE versions
and SAMPLE ranges per package are kept, spread evenly over the list.
"""
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKUMENTS = os.path.join(ROOT, "tests", "fixtures", "registry", "packuments")
OUT = os.path.join(ROOT, "bench", "data", "semver_cases.txt")
SAMPLE = 64
FIELDS = ("dependencies", "optionalDependencies", "peerDependencies")


def packuments():
    for dirpath, _, files in os.walk(PACKUMENTS):
        for name in sorted(files):
            if name.endswith(".json"):
                with open(os.path.join(dirpath, name), encoding="utf-8") as f:
                    yield json.load(f)


def sample(items):
    if len(items) <= SAMPLE:
        return items
    step = len(items) / SAMPLE
    return [items[int(i * step)] for i in range(SAMPLE)]


def main():
    versions = {}
    ranges = {}
    for doc in packuments():
        versions[doc["name"]] = list(doc.get("versions", {}).keys())
        for meta in doc.get("versions", {}).values():
            for field in FIELDS:
                for dep, text in (meta.get(field) or {}).items():
                    if isinstance(text, str) and "\n" not in text:
                        ranges.setdefault(dep, set()).add(text)
    lines = []
    for name in sorted(ranges):
        if name not in versions:
            continue
        lines.append("p " + name)
        lines.extend("v " + v for v in sample(versions[name]))
        lines.extend("r " + r for r in sample(sorted(ranges[name])))
    with open(OUT, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    print(f"{OUT}: {sum(1 for l in lines if l[0] == 'r')} ranges, "
          f"{sum(1 for l in lines if l[0] == 'v')} versions", file=sys.stderr)


if __name__ == "__main__":
    main()
