"""What the benchmark scripts share: where a build folder keeps the module for
this interpreter, how a module of another build is loaded beside this one's,
and how a time is written in their tables."""
import glob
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


def load_module(build, name):
    """The module `name` (quorvel or quorvel_ufunc) of the build folder
    `build`, loaded beside this build's under its own name; None where that
    build has none."""
    import importlib.util
    found = glob.glob(os.path.join(module_dir(build), name + ".*.so"))
    if not found:
        return None
    origin = importlib.util.spec_from_file_location(name, found[0])
    mod = importlib.util.module_from_spec(origin)
    origin.loader.exec_module(mod)
    return mod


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
