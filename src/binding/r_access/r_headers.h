// R's C interface, without the short macro names that would clash with C++ code.
#pragma once

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
