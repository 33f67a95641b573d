"""The kernels as a foreign caller sees them: plain C symbols in the shared
library, called through ctypes without the module's Python entries.

    python examples/ffi.py [PATH/TO/quorvel*.so]

Any other foreign-function interface (cffi, Julia's ccall, Rust's extern "C")
calls the same symbols; kernels/quorvel.h declares them all.
"""
import ctypes
import importlib.util
import math
import sys

path = sys.argv[1] if len(sys.argv) > 1 else importlib.util.find_spec("quorvel").origin
lib = ctypes.CDLL(path)

D = ctypes.c_double
DIV = ctypes.CFUNCTYPE(D, D, D)          # double (*)(double, double)
PD = ctypes.POINTER(D)

for name in ("_klBern", "_klPoisson", "_klExp"):
    getattr(lib, name).argtypes, getattr(lib, name).restype = [D, D], D
lib._klBin.argtypes, lib._klBin.restype = [D, D, ctypes.c_int], D
for name in ("_klucbBern", "_klucbPoisson", "_klucbExp", "_klucbGauss"):
    getattr(lib, name).argtypes, getattr(lib, name).restype = [D, D, D], D
lib._klucb.argtypes, lib._klucb.restype = [D, D, DIV, D, D, D], D
lib._maxEV.argtypes, lib._maxEV.restype = [ctypes.c_int, PD, PD, D, PD], None

print("_klBern(0.3, 0.5)            = %.17g" % lib._klBern(0.3, 0.5))
print("_klBin(0.3, 0.5, 10)         = %.17g" % lib._klBin(0.3, 0.5, 10))
print("_klucbBern(0.5, 0.1, 1e-6)   = %.17g" % lib._klucbBern(0.5, 0.1, 1e-6))
print("_klucbPoisson(1, 0.5, 1e-6)  = %.17g" % lib._klucbPoisson(1.0, 0.5, 1e-6))


# The generic solver with a divergence written in Python: the KL-UCB index of a
# geometric arm (number of failures before a success, mean x), whose
# divergence from mean x to mean y is
#   x log(x (1 + y) / (y (1 + x))) + log((1 + y) / (1 + x)).
calls = [0]


@DIV
def kl_geometric(x, y):
    calls[0] += 1
    return x * math.log(x * (1 + y) / (y * (1 + x))) + math.log((1 + y) / (1 + x))


x, d = 2.0, 0.2
q = lib._klucb(x, d, kl_geometric, x, 100.0, 1e-9)
print("_klucb(geometric, x=2, d=0.2) = %.12f after %d calls (divergence there: %.12f)"
      % (q, calls[0], kl_geometric(x, q)))

# The exported Bernoulli kernel through the same solver gives the index kernel's bits.
bern = ctypes.cast(lib._klBern, DIV)
ub = min(0.5 + math.sqrt(2 * 0.1), 1.0)
assert lib._klucb(0.5, 0.1, bern, 0.5, ub, 1e-6) == lib._klucbBern(0.5, 0.1, 1e-6)

# _maxEV writes the maximizing distribution into storage that the caller owns.
p = [0.2, 0.3, 0.5, 0.0]
V = [0.1, 0.4, 0.6, 1.0]
n = len(p)
Uq = (D * n)()
lib._maxEV(n, (D * n)(*p), (D * n)(*V), 0.1, Uq)
ev = sum(w * v for w, v in zip(Uq, V))
print("_maxEV(p=%s, V=%s, klMax=0.1) = [%s], expected value %.6f"
      % (p, V, ", ".join("%.6f" % w for w in Uq), ev))
