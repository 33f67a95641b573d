"""KL divergences, KL-UCB and KL-LCB indexes and KL-constrained maximization
as NumPy ufuncs."""
from typing import Any, List, Optional, Protocol, Sequence, Tuple, Union, overload

import numpy
import numpy.typing
from typing_extensions import TypedDict, Unpack

__version__: str
# the lane form of the batched index searches, chosen at import: "avx512",
# "avx2", "sse2", "neon", "generic" or "portable"
__lane_form__: str

_ArrayLike = numpy.typing.ArrayLike
_Array = numpy.ndarray[Any, numpy.dtype[numpy.float64]]

# NumPy's keyword arguments of a ufunc call.
class _Options(TypedDict, total=False):
    out: Union[numpy.ndarray[Any, Any], Tuple[numpy.ndarray[Any, Any]], None]
    where: _ArrayLike
    casting: str
    order: str
    dtype: numpy.typing.DTypeLike
    subok: bool

# What each ufunc of the module is besides its call (a numpy.ufunc).
class _Ufunc(Protocol):
    @property
    def __name__(self) -> str: ...
    @property
    def nin(self) -> int: ...
    @property
    def nout(self) -> int: ...
    @property
    def nargs(self) -> int: ...
    @property
    def ntypes(self) -> int: ...
    @property
    def types(self) -> List[str]: ...
    @property
    def signature(self) -> Optional[str]: ...

# Floats give a float; arrays, or anything NumPy makes one of, an array of
# their broadcast shape.
class _Two(_Ufunc, Protocol):
    @overload
    def __call__(self, x: float, y: float, /) -> float: ...
    @overload
    def __call__(self, x: _ArrayLike, y: _ArrayLike, /, **kw: Unpack[_Options]) -> _Array: ...

class _Three(_Ufunc, Protocol):
    @overload
    def __call__(self, x: float, y: float, z: float, /) -> float: ...
    @overload
    def __call__(
        self, x: _ArrayLike, y: _ArrayLike, z: _ArrayLike, /, **kw: Unpack[_Options]
    ) -> _Array: ...

# klBin: the number of trials an integer.
class _Trials(_Ufunc, Protocol):
    @overload
    def __call__(self, x: float, y: float, n: int, /) -> float: ...
    @overload
    def __call__(
        self, x: _ArrayLike, y: _ArrayLike, n: _ArrayLike, /, **kw: Unpack[_Options]
    ) -> _Array: ...

# Over rows: p and V of n entries each and a budget per row give a row of n.
class _Rows(_Ufunc, Protocol):
    def __call__(
        self, p: _ArrayLike, V: _ArrayLike, klMax: _ArrayLike, /, **kw: Unpack[_Options]
    ) -> _Array: ...

# Over rows to a number per row: a float for one row given as sequences of
# floats; for arrays a float or an array, as their number of dimensions
# decides, which the types do not tell.
class _RowIndex(_Ufunc, Protocol):
    @overload
    def __call__(self, p: Sequence[float], V: Sequence[float], d: float, /) -> float: ...
    @overload
    def __call__(
        self, p: _ArrayLike, V: _ArrayLike, d: _ArrayLike, /, **kw: Unpack[_Options]
    ) -> Any: ...

# Divergences: x, y (and n, a or sig2).
klBern: _Two
"""KL divergence from Bernoulli(x) to Bernoulli(y), probabilities clamped into [1e-15, 1 - 1e-15]."""
klPoisson: _Two
"""KL divergence from Poisson(x) to Poisson(y): x log(x/y) + (y - x); means raised to 1e-15."""
klExp: _Two
"""KL divergence from the exponential of mean x to that of mean y: (x/y - 1) - log(x/y); means raised to 1e-15."""
klBin: _Trials
"""KL divergence of binomials of n trials: n * klBern(x, y); n an integer array (C int range)."""
klGamma: _Three
"""KL divergence of Gammas of common shape a: a * klExp(x, y)."""
klGauss: _Three
"""KL divergence of Gaussians of common variance sig2: (x - y)^2 / (2 sig2)."""
# Indexes: x, d and sig2 (Gauss) or precision.
klucbGauss: _Three
"""Gaussian KL-UCB index x + sqrt(2 sig2 d)."""
klucbPoisson: _Three
"""Poisson KL-UCB index: the largest q >= x with klPoisson(x, q) <= d, within precision/2."""
klucbBern: _Three
"""Bernoulli KL-UCB index: the largest q in [x, 1] with klBern(x, q) <= d, within precision/2."""
klucbExp: _Three
"""Exponential KL-UCB index: the largest q >= x with klExp(x, q) <= d, within precision/2."""
klucbGamma: _Three
"""Gamma KL-UCB index of shape 1, equal to klucbExp."""
kllcbGauss: _Three
"""Gaussian KL-LCB index x - sqrt(2 sig2 d)."""
kllcbPoisson: _Three
"""Poisson KL-LCB index: the smallest q <= x with klPoisson(x, q) <= d, within precision/2."""
kllcbBern: _Three
"""Bernoulli KL-LCB index: the smallest q in [0, x] with klBern(x, q) <= d, within precision/2."""
kllcbExp: _Three
"""Exponential KL-LCB index: the smallest q <= x with klExp(x, q) <= d, within precision/2."""
kllcbGamma: _Three
"""Gamma KL-LCB index of shape 1, equal to kllcbExp."""
# Over rows: maxEV(p, V, klMax), (n),(n),()->(n); klucbEmp(p, V, d), (n),(n),()->().
maxEV: _Rows
"""Per row, the distribution q maximizing sum q V subject to KL(p, q) <= klMax, as quorvel.maxEV."""
klucbEmp: _RowIndex
"""Empirical KL-UCB index per row: max sum q V subject to KL(p, q) <= d; V must hold the
rewards' upper bound (weight 0 in p), or the index stays at the best value seen."""
