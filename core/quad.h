// The 128-bit IEEE quadruple type used for exact decimal conversion of reals (formatting and
// parsing). x86-64 long double has only a 64-bit mantissa; the compiler's __float128 is true quad
// with its arithmetic done by the compiler runtime.
#pragma once

using Quad = __float128;
