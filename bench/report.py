"""What the benchmark scripts share: where a build folder keeps the module for
this interpreter, and how a time is written in their tables."""
import os
import sys


def module_dir(build):
    """The folder in which the CMake build folder `build` keeps the modules for
    this interpreter."""
    return os.path.join(build, "py%d%d" % sys.version_info[:2])


def use_build(build):
    """Puts the modules of `build` for this interpreter first on the path,
    where the build has made them."""
    if os.path.isdir(module_dir(build)):
        sys.path.insert(0, module_dir(build))


def fmt(ns):
    """A time in nanoseconds, in the unit that gives it three figures or so;
    None (nothing measured) as a dash."""
    if ns is None:
        return "–"
    if ns >= 1e6:
        return "%.2f ms" % (ns / 1e6)
    if ns >= 1e3:
        return "%.2f µs" % (ns / 1e3)
    return "%.0f ns" % ns
