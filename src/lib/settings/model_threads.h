// The threads a model can use: a run whose work is small gains nothing from more threads, and
// each still one it wakes costs time.
#pragma once

#include "lib/model_file/model_file.h"
#include "lib/settings/session_settings.h"

namespace mivela {

// Threads left to the process that do not spin, brought down to what the model's work per run
// can keep busy: one per 2.5e10 of its weights' elements times its inputs' elements (a rough
// count of the multiply-adds of one run), at least one. Given threads stay, spinning ones too
// (they wake at no cost), and so do threads of a model whose inputs' sizes are known only at run
// time (a symbolic dimension `dimensions` does not fix).
int threads_for_model(const SessionSettings& settings, const Model& model);

}  // namespace mivela
