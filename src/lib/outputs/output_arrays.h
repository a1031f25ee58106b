// Tensors the runtime produced, as R vectors and arrays of R's own types.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "binding/r_access/protection.h"
#include "lib/outputs/output_tensor.h"

namespace mivela {

struct OutputOptions {
    bool reverse_axes;  // R's indexing; otherwise the row-major values, with dim set all the same
    bool integer64;     // Int64, Uint32 and Uint64 as bit64::integer64 rather than double
};

// Floats become doubles, 8- to 32-bit integers R integers, Bool logical, String character; Int64,
// Uint32 and Uint64 doubles exact up to 2^53 (or integer64). Rank 0 and 1 give plain vectors,
// higher ranks arrays with the tensor's dims. Throws SessionError (DataConversion) naming the
// output, and the first element R cannot hold.
binding::Protected r_array_from(const TensorView& tensor, const std::string& name, const OutputOptions& options);

// A string tensor's texts in row-major order; ill-formed UTF-8 is replaced.
struct TensorTexts {
    std::string bytes;
    std::deque<std::string> replaced;
    std::vector<std::string_view> texts;
};
TensorTexts tensor_texts(const TensorView& tensor);
// Throws SessionError (DataConversion) naming output `name` and the first text (row-major
// position within `dims`) that holds a NUL byte, which R's strings cannot.
void require_no_nul(const std::vector<std::string_view>& texts, const std::vector<int64_t>& dims, const std::string& name);

// An integer tensor's elements as 64-bit integers (map keys). Throws SessionError for others.
std::vector<int64_t> tensor_integers(const TensorView& tensor, const std::string& name);

}  // namespace mivela
