"""Run at interpreter start under scripts/tsan.sh (its folder is on PYTHONPATH
there): loads the instrumented extension modules of build/tsan at once.

ThreadSanitizer's symbolizer in GCC's runtime (libbacktrace) reads the list
of loaded objects once, at the first stack it symbolizes, and a suppressed
report is enough for that. A module loaded later has no function names in
reports, so the suppressions, which match names, miss its frames and known
library races are reported as new. Loading every module before any thread
starts keeps all of them in that list; the later imports find them loaded.
"""
import ctypes
import glob
import os


def _load_instrumented_modules():
    folders = [os.path.join(entry, "viduvurar") for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep) if entry]
    folders.append(os.environ.get("VIDUVURAR_PROBE_DIR", ""))
    for folder in folders:
        for path in sorted(glob.glob(os.path.join(folder, "_*.so"))) if folder else []:
            ctypes.CDLL(path, mode=os.RTLD_LOCAL)


_load_instrumented_modules()
