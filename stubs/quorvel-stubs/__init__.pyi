"""KL divergences, KL-UCB indexes and KL-constrained maximization."""
from typing import Any

import numpy
import numpy.typing

def klBern(x: float, y: float, /) -> float:
    """KL divergence from Bernoulli(x) to Bernoulli(y): x log(x/y) + (1-x) log((1-x)/(1-y)).

    Both probabilities clamped into [1e-15, 1 - 1e-15], so always finite."""
def klBin(x: float, y: float, n: int, /) -> float:
    """KL divergence of binomials of n trials: n * klBern(x, y) exactly; n a C int, not validated."""
def klPoisson(x: float, y: float, /) -> float:
    """KL divergence from Poisson(x) to Poisson(y): x log(x/y) + (y - x); means raised to 1e-15."""
def klExp(x: float, y: float, /) -> float:
    """KL divergence from the exponential of mean x to that of mean y: (x/y - 1) - log(x/y); means raised to 1e-15."""
def klGamma(x: float, y: float, a: float, /) -> float:
    """KL divergence of Gammas of common shape a: a * klExp(x, y) exactly; a is required."""
def klGauss(x: float, y: float, sig2: float, /) -> float:
    """KL divergence of Gaussians of common variance sig2: (x - y)^2 / (2 sig2); nothing clamped."""
def klucbGauss(x: float, d: float, sig2: float, /) -> float:
    """Gaussian KL-UCB index x + sqrt(2 sig2 d), in closed form; three arguments, no precision."""
def klucbPoisson(x: float, d: float, precision: float, /) -> float:
    """Poisson KL-UCB index: the largest q >= x with klPoisson(x, q) <= d, within precision/2.

    precision is required; d = 0 gives x, d = inf gives inf."""
def klucbBern(x: float, d: float, precision: float, /) -> float:
    """Bernoulli KL-UCB index: the largest q in [x, 1] with klBern(x, q) <= d, within precision/2.

    precision is required (1e-6 is usual); d = 0 gives x."""
def klucbExp(x: float, d: float, precision: float, /) -> float:
    """Exponential KL-UCB index: the largest q >= x with klExp(x, q) <= d, within precision/2.

    precision is required; d = 0 gives x, d = inf gives inf."""
def klucbGamma(x: float, d: float, precision: float, /) -> float:
    """Gamma KL-UCB index of shape 1, equal to klucbExp(x, d, precision)."""
def maxEV(
    p: numpy.typing.ArrayLike, V: numpy.typing.ArrayLike, klMax: float, /
) -> numpy.ndarray[Any, numpy.dtype[numpy.float64]]:
    """The distribution q maximizing sum q V subject to KL(p, q) <= klMax.

    p is taken in proportion (counts serve).  Needs NumPy.  Its accuracy:
    the manual's page docs/reference/maxEV.rst."""
