/*
 * Reads the dims R gives for an input and compares them with what the model declares.
 * fit_input_shapes checks each input alone first; if one does not fit, it asks whether the inputs
 * differ from the model only in their number of rows. Sizes shared between inputs by a symbol are
 * compared last, once no misfit remains. `dims` runs parallel to `entries`, and the helpers index
 * both by the same position.
 */
#include "lib/inputs/declared_shapes.h"

#include <cmath>
#include <map>
#include <utility>
#include <variant>

#include "binding/r_values/r_read.h"
#include "lib/errors/session_error.h"

namespace mivela {

namespace {

// The tensor an entry holds, directly or as an optional's value; null for a sequence or a map.
const TensorType* entry_tensor(const SessionEntry& entry) {
    const ModelValueType* type = &entry.type;
    if (const auto* optional = std::get_if<OptionalType>(&type->alternative)) type = optional->contained.get();
    return std::get_if<TensorType>(&type->alternative);
}

// The size the model fixes for every input's first dimension, when it is one and the same.
std::optional<int64_t> common_fixed_first(const std::vector<SessionEntry>& entries) {
    std::optional<int64_t> batch;
    for (const SessionEntry& entry : entries) {
        const TensorType* tensor = entry_tensor(entry);
        // A negative size is one the model leaves open, so a single open first dimension, or an
        // entry without a tensor, means there is no fixed batch.
        if (tensor == nullptr || tensor->dimensions.empty() || tensor->dimensions.front() < 0) return std::nullopt;
        if (batch && *batch != tensor->dimensions.front()) return std::nullopt;
        batch = tensor->dimensions.front();
    }
    return batch;
}

// Returns the model's batch size, not the number of rows given. With {1, 3} and {1, 5} declared,
// dims {10, 3} and {10, 5} give 1; {10, 3} and {9, 5} give nothing, as the rows differ.
std::optional<int64_t> fixed_batch(const std::vector<SessionEntry>& entries,
                                   const std::vector<std::optional<std::vector<int64_t>>>& dims) {
    std::optional<int64_t> batch = common_fixed_first(entries);
    if (!batch) return std::nullopt;
    std::optional<int64_t> rows;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!dims[i] || dims[i]->empty() || (rows && *rows != dims[i]->front())) return std::nullopt;
        rows = dims[i]->front();
        // Neither null nor without dimensions here: common_fixed_first has already turned such
        // entries away.
        const std::vector<int64_t>& declared = entry_tensor(entries[i])->dimensions;
        std::vector<int64_t> rest(dims[i]->begin() + 1, dims[i]->end());
        if (!dims_fit(rest, std::vector<int64_t>(declared.begin() + 1, declared.end()), false)) return std::nullopt;
    }
    return batch;
}

// Each symbol's size where it is first met; a second size is the first clash. Inputs given with
// another rank than declared say nothing of their symbols.
std::vector<int32_t> first_shared_clash(const std::vector<SessionEntry>& entries,
                                        const std::vector<std::optional<std::vector<int64_t>>>& dims) {
    // Symbol to the input and dimension, both from 0, where it was first met; its size is read
    // back from `dims`.
    std::map<std::string, std::pair<std::size_t, std::size_t>> seen;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TensorType* tensor = entry_tensor(entries[i]);
        std::size_t rank = dims[i] ? dims[i]->size() : 0;
        // Missing dims count as rank 0, so whatever enters `seen` has dims that can be read back
        // later.
        if (tensor == nullptr || tensor->dimension_symbols.size() != rank) continue;
        for (std::size_t k = 0; k < rank; ++k) {
            const std::string& symbol = tensor->dimension_symbols[k];
            if (symbol.empty()) continue;
            auto [first, added] = seen.emplace(symbol, std::make_pair(i, k));
            if (added) continue;
            auto [j, l] = first->second;
            if ((*dims[j])[l] != (*dims[i])[k]) {
                // If N is 5 as the first input's first dimension and 6 as the second input's
                // second, this gives {1, 1, 2, 2}.
                return {static_cast<int32_t>(j + 1), static_cast<int32_t>(l + 1), static_cast<int32_t>(i + 1),
                        static_cast<int32_t>(k + 1)};
            }
        }
    }
    return {};
}

}  // namespace

std::vector<int64_t> dims_given(SEXP dims, const std::string& name) {
    auto failure = [](std::string detail) { return SessionError(SessionErrorKind::InputValidation, std::move(detail)); };
    std::vector<double> values;
    if (TYPEOF(dims) == INTSXP) {
        // Integer NA is stored as the smallest int; as NaN it stays a missing value among the
        // doubles.
        for (int32_t value : binding::integer_values(dims)) values.push_back(value == NA_INTEGER ? NAN : static_cast<double>(value));
    } else if (TYPEOF(dims) == REALSXP) {
        values.resize(static_cast<std::size_t>(Rf_xlength(dims)));
        if (!values.empty()) binding::read_r_vector(dims, [&] { REAL_GET_REGION(dims, 0, Rf_xlength(dims), values.data()); });
    } else {
        throw failure("The dims of input '" + name + "' must be numbers");
    }
    std::vector<int64_t> dimensions;
    for (double value : values) {
        // Written as a negated condition because NaN fails every comparison and must be refused
        // too. The upper bound also refuses infinity, and below it a double holds every whole
        // number exactly, so the cast loses nothing.
        if (!(value >= 0 && value < 9007199254740992.0 && std::trunc(value) == value)) {
            throw failure("The dims of input '" + name + "' must be whole numbers, 0 or more");
        }
        dimensions.push_back(static_cast<int64_t>(value));
    }
    return dimensions;
}

// With {-1, 3} declared, {7, 3} fits, while {7, 4} fails on the second size and {7} on the rank.
bool dims_fit(const std::vector<int64_t>& dims, const std::vector<int64_t>& declared, bool rank0) {
    if (declared.empty()) return !rank0 || dims.empty();
    if (dims.size() != declared.size()) return false;
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (declared[i] >= 0 && declared[i] != dims[i]) return false;
    }
    return true;
}

bool declares_rank0(const SessionEntry& entry) {
    const auto* tensor = std::get_if<TensorType>(&entry.type.alternative);
    // Empty dimensions alone cannot tell rank 0 from an unstated shape; shape_declared does.
    return entry.shape_declared && tensor != nullptr && tensor->dimensions.empty();
}

bool entry_dims_fit(const SessionEntry& entry, const std::vector<int64_t>& dims) {
    // Sequences come first because entry_tensor gives null for them, and the last line would then
    // accept any dims.
    if (const auto* sequence = std::get_if<SequenceType>(&entry.type.alternative)) {
        const auto* element = std::get_if<TensorType>(&sequence->element->alternative);
        return element == nullptr || dims_fit(dims, element->dimensions, false);
    }
    const TensorType* tensor = entry_tensor(entry);
    return tensor == nullptr || dims_fit(dims, tensor->dimensions, declares_rank0(entry));
}

InputShapes fit_input_shapes(const std::vector<SessionEntry>& entries,
                             const std::vector<std::optional<std::vector<int64_t>>>& dims) {
    InputShapes shapes;
    for (std::size_t i = 0; i < entries.size() && shapes.misfit == 0; ++i) {
        // The loop ends at the first misfit, kept as a position from 1 because 0 means none.
        if (entry_tensor(entries[i]) != nullptr && dims[i] && !entry_dims_fit(entries[i], *dims[i])) shapes.misfit = i + 1;
    }
    if (shapes.misfit != 0) {
        shapes.batch = fixed_batch(entries, dims);
        // A true misfit returns with `shared` left empty, so one problem is reported at a time.
        if (!shapes.batch) return shapes;
        // The rows explain the misfit: {10, 3} against a declared {1, 3} ends with batch 1 and
        // misfit 0.
        shapes.misfit = 0;
    }
    shapes.shared = first_shared_clash(entries, dims);
    return shapes;
}

}  // namespace mivela
