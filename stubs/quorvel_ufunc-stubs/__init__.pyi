"""KL divergences, KL-UCB and KL-LCB indexes and KL-constrained maximization
as NumPy ufuncs."""
from typing import Any, List, Optional, Protocol, Sequence, Tuple, Union, overload

import numpy
import numpy.typing
from typing_extensions import TypedDict, Unpack

__version__: str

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
klPoisson: _Two
klExp: _Two
klBin: _Trials
klGamma: _Three
klGauss: _Three
# Indexes: x, d and sig2 (Gauss) or precision.
klucbGauss: _Three
klucbPoisson: _Three
klucbBern: _Three
klucbExp: _Three
klucbGamma: _Three
kllcbGauss: _Three
kllcbPoisson: _Three
kllcbBern: _Three
kllcbExp: _Three
kllcbGamma: _Three
# Over rows: maxEV(p, V, klMax), (n),(n),()->(n); klucbEmp(p, V, d), (n),(n),()->().
maxEV: _Rows
klucbEmp: _RowIndex
