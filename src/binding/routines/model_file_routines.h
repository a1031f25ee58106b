// The package's own routines that read a model's bytes themselves, for what the runtime does not
// tell: the external data files a model names, and reading them from a folder. Registered by
// package_routines.cpp; R reaches them through R/session.R and R/parallel.R.
#pragma once

#include "binding/r_access/r_headers.h"

extern "C" {
SEXP mivela_external_locations(SEXP bytes, SEXP file);
SEXP mivela_read_external_files(SEXP folder, SEXP locations, SEXP read);
SEXP mivela_dimension_symbols(SEXP bytes);
// NULL for a model that is not a classifier; else list(labels (texts), numbers (doubles, or NULL
// for text labels), label_output, probability_output (NA when none), probability_maps).
SEXP mivela_classifier_outputs(SEXP bytes);
SEXP mivela_model_file_facts(SEXP bytes);
}
