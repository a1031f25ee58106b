// The shapes a model declares for its inputs, and whether the dims of the tensors a call would
// send fit them. predict() asks before it converts anything, so that R can say which input does
// not fit and how; the conversion checks each tensor again with the same rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/r_access/r_headers.h"
#include "lib/loading/runtime_session.h"

namespace mivela {

// The dims R gives for an input: whole numbers, 0 or more. Throws SessionError (InputValidation).
std::vector<int64_t> dims_given(SEXP dims, const std::string& name);

// Whether `dims` have the sizes the model fixes (-1 where it leaves one open). No declared
// dimensions is also how a model that states no shape reads, which takes any dims; a shape
// declared of rank 0 (`rank0`) takes a single value.
bool dims_fit(const std::vector<int64_t>& dims, const std::vector<int64_t>& declared, bool rank0);

// A tensor input the model declares with no dimensions, not one it declares without a shape.
bool declares_rank0(const SessionEntry& entry);

// Whether dims fit an input or an initializer; for a sequence, dims of one of its tensors.
bool entry_dims_fit(const SessionEntry& entry, const std::vector<int64_t>& dims);

struct InputShapes {
    std::size_t misfit = 0;        // the first input (from 1) whose dims do not fit; 0 when none
    std::optional<int64_t> batch;  // the fixed batch that the misfits are only other rows of
    // The first dimension named alike in two places with two sizes: the input and position
    // where it was first met, then where it differs (from 1); empty when there is none.
    std::vector<int32_t> shared;
};

// `dims`: per input, in model order, the dims of its tensor; nothing for a sequence or a map,
// whose tensors are checked one by one. A model with a fixed first dimension (a batch of 1,
// say) also takes other numbers of rows, scored batch by batch, when every input has that
// first dimension and newdata the same number of rows for all.
InputShapes fit_input_shapes(const std::vector<SessionEntry>& entries,
                             const std::vector<std::optional<std::vector<int64_t>>>& dims);

}  // namespace mivela
