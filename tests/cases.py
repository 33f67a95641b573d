"""The cases that several tests share, each written once: the special doubles,
the calls that the Python entries must refuse with the exception each raises,
and the bit-for-bit comparison of doubles and of arrays of them.

Plain Python 2 and 3 with NumPy and nothing else, so that the scripts run under
every interpreter of the build (probe.py, valgrind_script.py) read the same
table as the tests."""
import math
import os
import re
import struct

import numpy as np

INF = float("inf")
NAN = float("nan")
BIG = 1.7976931348623157e308     # the largest finite double
TINY = 5e-324                    # the smallest subnormal
MIN_NORMAL = 2.2250738585072014e-308

# The kernels' named constants (constexpr lines of their headers), so that
# the tests use the figure the code states rather than a copy of it.
_KERNELS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernels")
_CONSTEXPR = re.compile(r"constexpr\s+[\w:]+(?:\s+[\w:]+)*\s+(\w+)\s*=\s*([^;]+);")


def kernel_constant(name):
    """The value of the constant `name` of the kernels' headers, an int or a
    double: defined once, as a plain number, in exactly one of them."""
    found = []
    for f in sorted(os.listdir(_KERNELS)):
        if f.endswith((".h", ".hpp")):
            with open(os.path.join(_KERNELS, f)) as src:
                found += [(f, v.strip()) for n, v in _CONSTEXPR.findall(src.read()) if n == name]
    if len(found) != 1:
        raise LookupError("constant %s: %d definitions in the kernels' headers %s"
                          % (name, len(found), found))
    v = found[0][1]
    if re.match(r"^-?\d+$", v):
        return int(v)
    if re.match(r"^-?0[xX]", v):
        return float.fromhex(v)
    try:
        return float(v)
    except ValueError:
        raise ValueError("constant %s in %s is not a plain number: %s" % (name, found[0][0], v))


# The thresholds of the exponential bracket, where the tighter of its two
# forms changes: below the first the upper end, below the second the lower.
EXP_SWITCHES = [kernel_constant("exp_upper_switch"), kernel_constant("exp_lower_switch")]

# Doubles at the edges of the kernels' domains, in increasing order, then
# the infinities and NaN.  Besides zero of either sign, the subnormals, the
# least normal and the ends of the range, they hold the Bernoulli clamp at
# 1e-15 and 1 - 1e-15 with doubles near it (2e-15, 1 - 2^-53),
# the thresholds of the exponential bracket (0.77, 1.61, and -4.5, where the
# argument of its square root is 0), the reach of exp (700, 709, 710), the
# magnitudes at which the gap between doubles passes the default precision
# 1e-6 and then 1 (2^33, 2^52), and ordinary values in between.
SPECIAL = [-BIG, -1e300, -4.5, -1.0, -1e-6, -TINY,
           -0.0, 0.0, TINY, MIN_NORMAL, 1e-300, 1e-15, 2e-15, 1e-10, 1e-6, 0.1, 0.3, 0.5,
           0.7, EXP_SWITCHES[0], 0.999999999999999, 1 - 2 ** -53, 1.0, 1.5, EXP_SWITCHES[1],
           2.0, 37.0, 700.0,
           709.0, 710.0, 1e3, 1e10, 2.0 ** 33, 2.0 ** 52, 1e300, BIG,
           INF, -INF, NAN]


def bits(v):
    """The exact bits of a double, for bit-for-bit comparisons."""
    return struct.pack("<d", v)


def same(a, b):
    """a and b are the same double, bit for bit; any NaN is the same as any
    other NaN."""
    return bits(a) == bits(b) or (math.isnan(a) and math.isnan(b))


def array_bits(a):
    """The exact bits of every double of an array, as unsigned integers of its
    shape (a number gives an array of one), for elementwise comparisons."""
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


# Arguments that refuse to be converted.

class Raises(object):
    """A number whose conversion to a double or an int raises."""

    def __float__(self):
        raise ZeroDivisionError("no float here")

    def __index__(self):
        raise ZeroDivisionError("no int here")

    def __repr__(self):
        return "Raises()"


class Seq(object):
    """A sequence of length 2 whose items cannot be read."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise KeyError(i)

    def __repr__(self):
        return "Seq()"


class Wrong(object):
    """A call of an entry that must raise one of `raises` (a type or a tuple
    of types) whose message, when `words` is given, contains them."""

    def __init__(self, entry, args, raises, kwargs=None, words=None):
        self.entry, self.args, self.raises = entry, args, raises
        self.kwargs, self.words = kwargs or {}, words

    def call(self, module):
        return getattr(module, self.entry)(*self.args, **self.kwargs)

    def accepts(self, name, message):
        """Whether an exception of the type named, with that message, is one
        that the call may raise: the type itself, not a subclass."""
        raises = self.raises if isinstance(self.raises, tuple) else (self.raises,)
        return name in [e.__name__ for e in raises] and (self.words is None or self.words in message)

    def check(self, module):
        """Makes the call and returns the exception it raised; AssertionError
        where it raised none, or one that it may not."""
        try:
            self.call(module)
        except Exception as e:
            if not self.accepts(type(e).__name__, str(e)):
                raise AssertionError("%r raised %s: %s" % (self, type(e).__name__, e))
            return e
        raise AssertionError("%r raised nothing" % self)

    def __repr__(self):
        args = [_short(a) for a in self.args]
        args += ["%s=%r" % kv for kv in sorted(self.kwargs.items())]
        return "%s(%s)" % (self.entry, ", ".join(args))


def _short(a):
    if isinstance(a, np.ndarray):
        return "array(%s, %s)" % (a.shape, a.dtype)
    return repr(a)


_two = np.array([0.25, 0.75])

WRONG_CALLS = [
    # arity and keywords: every argument is required and positional
    Wrong("klBern", (), TypeError),
    Wrong("klBern", (0.3,), TypeError),
    Wrong("klBern", (0.3, 0.5, 0.1), TypeError),
    Wrong("klBern", (), TypeError, {"x": 0.3, "y": 0.5}),
    Wrong("klBern", (0.3,), TypeError, {"y": 0.5}),
    Wrong("klBern", (0.1,), TypeError, {"q": 0.2}),
    Wrong("klGamma", (2.0, 1.0), TypeError),
    Wrong("klGauss", (1.0, 2.0), TypeError, {"sig2": 1.0}),
    Wrong("klucbGauss", (0.5, 0.1, 0.25, 0.0), TypeError),
    Wrong("klucbPoisson", (1.0, 0.5), TypeError),
    Wrong("klucbBern", (0.5, 0.1), TypeError),
    Wrong("klucbBern", (0.5, 0.1), TypeError, {"precision": 1e-6}),
    Wrong("klucbExp", (1.0, 0.5), TypeError),
    Wrong("klucbGamma", (1.0, 0.5, 1e-6, 1.0), TypeError),
    Wrong("maxEV", (), TypeError),
    Wrong("maxEV", ([0.5], [1.0]), TypeError),
    Wrong("maxEV", ([0.5], [1.0], 0.1, 0.2), TypeError),
    Wrong("maxEV", ([0.5], [1.0]), TypeError, {"klMax": 0.1}),
    # what is not a double
    Wrong("klBern", (None, 0.2), TypeError),
    Wrong("klBern", ("0.3", 0.5), TypeError),
    Wrong("klBern", ("a", 0.5), TypeError),
    Wrong("klBern", (b"0.1", 0.2), TypeError),
    Wrong("klBern", ([0.1], 0.2), TypeError),
    Wrong("klBern", (1j, 0.2), TypeError),
    Wrong("klBern", (Raises(), 0.2), ZeroDivisionError),
    Wrong("klBern", (10 ** 400, 0.2), OverflowError),
    Wrong("klucbBern", ("a", 0.1, 1e-6), TypeError),
    Wrong("klucbExp", (1.0, "x", 1e-6), TypeError),
    Wrong("klucbExp", (1.0, 0.5, "1e-6"), TypeError),
    Wrong("klucbGamma", (1.0, Raises(), 1e-6), ZeroDivisionError),
    Wrong("maxEV", ([0.5], [1.0], "0.1"), TypeError),
    Wrong("maxEV", (_two, _two, "k"), TypeError),
    Wrong("maxEV", ([0.5], [1.0], Raises()), ZeroDivisionError),
    # what is not an int, or not one of 32 bits
    Wrong("klBin", (0.3, 0.5, 2.0), TypeError),
    Wrong("klBin", (0.3, 0.5, 2.5), TypeError),
    Wrong("klBin", (0.1, 0.2, Raises()), (TypeError, ZeroDivisionError)),
    Wrong("klBin", (0.3, 0.5, 2 ** 31), OverflowError),
    Wrong("klBin", (0.1, 0.2, -2 ** 31 - 1), OverflowError),
    Wrong("klBin", (0.3, 0.5, 2 ** 40), OverflowError),
    Wrong("klBin", (0.1, 0.2, 10 ** 100), OverflowError),
    # arrays of unequal length
    Wrong("maxEV", ([0.5, 0.5], [1.0], 0.1), ValueError, words="2 and 1"),
    Wrong("maxEV", ([0.5], [1.0, 2.0], 0.1), ValueError),
    Wrong("maxEV", ([0.25, 0.25, 0.5, 0.0], [0.1, 0.4], 0.1), ValueError),
    Wrong("maxEV", (_two, [0.0], 0.3), ValueError),
    Wrong("maxEV", (["x"], _two, 0.3), ValueError),
    # arrays that are not one-dimensional
    Wrong("maxEV", (np.zeros((2, 2)), np.zeros((2, 2)), 0.1), ValueError, words="one-dimensional"),
    Wrong("maxEV", (np.zeros((2, 2)), np.zeros(4), 0.1), ValueError),
    Wrong("maxEV", (_two, np.zeros((2, 1)), 0.3), ValueError),
    Wrong("maxEV", ([[0.5]], [1.0], 0.1), ValueError, words="one-dimensional"),
    Wrong("maxEV", ([[0.5]], [[1.0]], 0.1), ValueError),
    Wrong("maxEV", (0.5, 1.0, 0.1), ValueError, words="one-dimensional"),
    Wrong("maxEV", (np.float64(0.5), np.float64(1.0), 0.1), ValueError),
    Wrong("maxEV", (None, [1.0], 0.1), (TypeError, ValueError)),
    Wrong("maxEV", ([[0.5, 0.5], [1.0]], [1.0, 2.0], 0.1), ValueError),
    # arrays too long for the kernels' int size
    Wrong("maxEV", (np.broadcast_to(0.0, (2 ** 31,)), np.broadcast_to(0.0, (2 ** 31,)), 0.1),
          ValueError, words="2147483648"),
    # items that are not doubles
    Wrong("maxEV", (["a"], [1.0], 0.1), ValueError),
    Wrong("maxEV", (["a", "b"], [1.0, 2.0], 0.1), ValueError),
    Wrong("maxEV", ([0.5], ["y"], 0.1), ValueError),
    Wrong("maxEV", ([0.5, "x"], [1.0, 2.0], 0.1), ValueError),
    Wrong("maxEV", ([0.5, 0.5], [None, {}], 0.1), TypeError),
    Wrong("maxEV", (np.array([0.5, 0.5], dtype=object), [1.0, {}], 0.1), TypeError),
    Wrong("maxEV", ([0.5, Raises()], [1.0, 2.0], 0.1), ZeroDivisionError),
    Wrong("maxEV", (Seq(), [1.0, 2.0], 0.1), (KeyError, ValueError)),
    Wrong("maxEV", (iter([0.5, 0.5]), [0.0, 1.0], 0.1), TypeError),
]


def wrong_calls(*entries):
    """The rows of WRONG_CALLS for the entries named, all where none is."""
    return [w for w in WRONG_CALLS if not entries or w.entry in entries]
