"""What the benchmark scripts share: where a build folder keeps the module for
this interpreter, how a module of another build is loaded beside this one's,
how a time is written in their tables, and, for the kernel benchmarks that
g++ builds, the compiler flags and the kernels of an earlier revision."""
import glob
import os
import subprocess
import sys
import sysconfig

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
with open(os.path.join(ROOT, "cmake", "fp-flags.txt")) as _f:
    # the floating-point flags of every build, for the kernels' own bits
    CXX_FLAGS = ["-std=c++17", "-O2"] + _f.read().split()


def kernels_of(rev, folder):
    """Writes the kernels/ folder of the git revision rev into folder (as
    folder/kernels) and returns folder; None, with a line on standard error,
    where the revision is not found."""
    os.makedirs(os.path.join(folder, "kernels"))
    try:
        names = subprocess.check_output(["git", "-C", ROOT, "ls-tree", "--name-only", rev,
                                         "kernels/"]).decode().split()
        for f in names:  # every file of the folder
            with open(os.path.join(folder, f), "wb") as out:
                out.write(subprocess.check_output(["git", "-C", ROOT, "show", "%s:%s" % (rev, f)]))
    except subprocess.CalledProcessError:
        print("(no before build: revision %s not found)" % rev, file=sys.stderr)
        return None
    return folder


# This interpreter's build tag, the name of the folder in which a build keeps
# its modules: py313, or py313t for the free-threaded build of 3.13, whose
# modules are built apart from those of the same version with the lock.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
TAG = "py%d%d%s" % (sys.version_info[0], sys.version_info[1], "t" if FREE_THREADED else "")


def module_dir(build):
    """The folder in which the CMake build folder `build` keeps the modules for
    this interpreter (its tag, not its version alone)."""
    return os.path.join(build, TAG)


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
