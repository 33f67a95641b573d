"""KL divergences and KL-UCB and KL-LCB indexes as NumPy ufuncs."""
import numpy

# Two inputs: x, y.
klBern: numpy.ufunc
klPoisson: numpy.ufunc
klExp: numpy.ufunc
# Three inputs: x, y and n (an integer), a or sig2.
klBin: numpy.ufunc
klGamma: numpy.ufunc
klGauss: numpy.ufunc
# Three inputs: x, d and sig2 (Gauss) or precision.
klucbGauss: numpy.ufunc
klucbPoisson: numpy.ufunc
klucbBern: numpy.ufunc
klucbExp: numpy.ufunc
klucbGamma: numpy.ufunc
kllcbGauss: numpy.ufunc
kllcbPoisson: numpy.ufunc
kllcbBern: numpy.ufunc
kllcbExp: numpy.ufunc
kllcbGamma: numpy.ufunc
