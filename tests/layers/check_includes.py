#!/usr/bin/env python3
"""Fails when a source file includes across the layers the wrong way.

Dependencies point one way, each room above the ones it may use:

    base <- net
    base <- storage <- proc <- tools <- registry <- media <- jobs
                                        registry <- history
    everything above <- api <- app

proc/ (child processes) knows nothing of jobs; tools/ (which programs run, their
updates) knows nothing of jobs either. The download module (modules/) shares only
its seam header with tools/, and uses only header-only helpers of base/. Only the
window unit includes the window kit (GTK, WebKit).

    check_includes.py SRC_DIR
"""
import pathlib
import re
import sys

_BELOW_API = {"base", "net", "storage", "proc", "tools", "registry", "media", "jobs", "history"}
ALLOWED = {
    "base": {"base"},
    "net": {"base", "net"},
    "storage": {"base", "storage"},
    "proc": {"base", "proc"},
    "tools": {"base", "proc", "tools", "modules"},
    "registry": {"base", "storage", "proc", "registry"},
    "media": {"base", "storage", "proc", "tools", "registry", "media"},
    "jobs": {"base", "storage", "proc", "tools", "registry", "media", "jobs"},
    "history": {"base", "proc", "registry", "history"},
    "api": _BELOW_API | {"api"},
    "app": _BELOW_API | {"api", "app"},
    "modules": {"modules", "base"},  # header-only helpers of base/ (the C locale)
}
WINDOW_KIT = re.compile(r'#\s*include\s*<(gtk|gdk|webkit2|glib|gio|jsc)/')
PROJECT = re.compile(r'#\s*include\s*"([a-z_]+)/[^"]+"')
WINDOW_UNIT = "app/window_gtk.cpp"


def problems(src: pathlib.Path):
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        rel = path.relative_to(src).as_posix()
        layer = rel.split("/")[0]
        allowed = ALLOWED.get(layer)
        if allowed is None:
            yield f"{rel}: folder {layer}/ has no place among the layers"
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = PROJECT.match(line.strip())
            if m and m.group(1) not in allowed:
                yield f"{rel}:{number}: {layer}/ may not include {m.group(1)}/ ({line.strip()})"
            if WINDOW_KIT.match(line.strip()) and rel != WINDOW_UNIT:
                yield f"{rel}:{number}: only {WINDOW_UNIT} includes the window kit ({line.strip()})"


def self_test():
    """The check itself: a small tree with one include of each kind."""
    import tempfile
    cases = {
        "base/a.h": ('#include "base/b.h"\n', 0),
        "net/a.cpp": ('#include "base/log.h"\n#include "net/x.h"\n', 0),
        "storage/a.cpp": ('#include "registry/registry.h"\n', 1),
        "proc/a.cpp": ('#include "base/log.h"\n#include "proc/guardian.h"\n', 0),
        "proc/b.cpp": ('#include "registry/registry.h"\n#include "tools/fetch.h"\n', 2),
        "proc/c.cpp": ('#include "storage/files.h"\n', 1),
        "tools/a.cpp": ('#include "proc/process.h"\n#include "modules/fetch_module.h"\n', 0),
        "tools/b.cpp": ('#include "media/ytdlp_args.h"\n#include "registry/registry.h"\n', 2),
        "registry/a.cpp": ('#include "proc/process.h"\n#include "storage/retention.h"\n', 0),
        "registry/b.cpp": ('#include "media/ytdlp_run.h"\n#include "jobs/pipeline.h"\n', 2),
        "registry/c.cpp": ('#include "history/history.h"\n#include "tools/fetch.h"\n', 2),
        "media/a.cpp": ('#include "registry/registry.h"\n#include "tools/managed_tools.h"\n', 0),
        "media/b.cpp": ('#include "jobs/pipeline.h"\n#include "history/history.h"\n', 2),
        "media/c.cpp": ('#include "modules/fetch_module.h"\n', 1),
        "jobs/a.cpp": ('#include "api/messages.h"\n', 1),
        "jobs/b.cpp": ('  #  include "storage/files.h"\n#include "media/ffmpeg_run.h"\n', 0),
        "jobs/c.cpp": ('#include "history/history.h"\n#include "modules/fetch_module.h"\n', 2),
        "history/a.cpp": ('#include "registry/registry.h"\n#include "proc/process.h"\n', 0),
        "history/b.cpp": ('#include "media/ytdlp_run.h"\n#include "jobs/pipeline.h"\n', 2),
        "history/c.cpp": ('#include "tools/fetch.h"\n#include "api/messages.h"\n', 2),
        "api/a.cpp": ('#include "app/routes.h"\n', 1),
        "api/b.cpp": ('#include "history/history.h"\n#include "jobs/pipeline.h"\n', 0),
        "app/a.cpp": ('#include <gtk/gtk.h>\n', 1),
        "app/window_gtk.cpp": ('#include <gtk/gtk.h>\n#include <webkit2/webkit2.h>\n', 0),
        "modules/a.cpp": ('#include "base/c_locale.h"\n#include "tools/fetch.h"\n', 1),
        "rooms/a.cpp": ("", 1),
    }
    with tempfile.TemporaryDirectory() as d:
        for rel, (text, _) in cases.items():
            p = pathlib.Path(d, rel)
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_text(text)
        found = list(problems(pathlib.Path(d)))
    wrong = 0
    for rel, (_, want) in cases.items():
        got = sum(1 for f in found if f.startswith(rel + ":"))
        if got != want:
            print(f"self-test: {rel}: {got} problem(s) found, {want} expected")
            wrong += 1
    print(f"self-test: {len(cases) - wrong} of {len(cases)} cases right")
    return 1 if wrong else 0


def main():
    if sys.argv[1] == "--self-test":
        return self_test()
    src = pathlib.Path(sys.argv[1])
    found = list(problems(src))
    for p in found:
        print(p)
    print(f"{len(found)} include(s) across the layers the wrong way")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
