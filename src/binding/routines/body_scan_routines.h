// The package's own routine that scans the bytes of an HTTP body before any parser sees it
// (R/serve-body.R): how deep it nests, and what in it needs a word or a slower path.
// Registered by package_routines.cpp.
#pragma once

#include "binding/r_access/r_headers.h"

extern "C" {
SEXP mivela_body_scan(SEXP body);
}
