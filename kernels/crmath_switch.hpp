// The kernels' elementary functions, correctly rounded (crmath.hpp) in place
// of the C runtime's.  Included by a header whose code sits in namespace
// quorvel (or a namespace within it), an unqualified log, exp, log1p, expm1,
// sinh or asinh there finds these declarations first and so never the
// runtime's ::log and the rest; lanes::vec arguments get the lane form.
//
// Code at global scope (an extern "C" function's body, an anonymous
// namespace at file scope) would see both this and the runtime's function,
// the same signature twice: there a block-scope or anonymous-namespace
// using-declaration of quorvel::crmath::log (and so on) hides the runtime's,
// as a namespace-scope one here cannot.
#pragma once

#include <math.h>

#include "crmath.hpp"

QUORVEL_NAMESPACE_BEGIN

using crmath::asinh;
using crmath::exp;
using crmath::expm1;
using crmath::log;
using crmath::log1p;
using crmath::sinh;

QUORVEL_NAMESPACE_END  // quorvel
