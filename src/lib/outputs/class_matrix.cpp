/*
 * Builds the matrix for an output whose ZipMap was dropped, straight from the tensor. The shape
 * and element type are checked first, because the copy loop then reads the tensor through a raw
 * float pointer using the column numbers in ClassColumns.
 */
#include "lib/outputs/class_matrix.h"

#include "binding/r_access/unwind.h"
#include "binding/r_values/convert.h"
#include "lib/elements/shape.h"
#include "lib/errors/session_error.h"

namespace mivela {

namespace {

// Reported as a failed inference, not a failed conversion: with the ZipMap in place, the run
// itself would have failed.
SessionError refused(const std::string& name, const std::string& detail) {
    return SessionError(SessionErrorKind::Inference, "Inference execution failed: the ZipMap of output '" + name + "' " + detail);
}

}  // namespace

binding::Protected class_matrix(const TensorView& tensor, const ClassColumns& columns, const std::string& name,
                                bool reverse_axes) {
    const std::vector<int64_t>& dims = tensor.dimensions;
    if (tensor.element != ElementType::Float32 || dims.empty() || dims.size() > 2) {
        throw refused(name, "takes a float tensor of one or two dimensions, not " + dimensions_text(dims));
    }
    const std::size_t classes = columns.names.size();
    // Also keeps the reads below in bounds: the sources are a permutation of 0 to classes - 1, so
    // each is a column of the tensor once the widths agree.
    if (static_cast<uint64_t>(dims.back()) != classes) {
        throw refused(name, "has " + std::to_string(classes) + " class labels for " + std::to_string(dims.back()) + " columns");
    }
    const std::size_t rows = dims.size() == 2 ? static_cast<std::size_t>(dims.front()) : 1;
    // The labels are known here, yet the result is 0 x 0, as it is for an empty sequence of maps.
    if (rows == 0) {
        binding::Protected empty(binding::r_call([] { return Rf_allocVector(REALSXP, 0); }));
        binding::Protected zero = binding::integers_result({0, 0});
        binding::set_attribute(empty.get(), R_DimSymbol, zero.get());
        return empty;
    }
    binding::Protected matrix(binding::r_call([&] { return Rf_allocVector(REALSXP, static_cast<R_xlen_t>(rows * classes)); }));
    double* out = REAL(matrix.get());
    const auto* in = static_cast<const float*>(tensor.data);
    // Rows lie one after another in the tensor, so a column is read in steps of `classes`. With 2
    // rows and sources {2, 1, 0}, output column 0 comes from in[2] and in[5]. It goes to out[0]
    // and out[1] in R's order, to out[0] and out[3] row-major.
    for (std::size_t j = 0; j < classes; ++j) {
        const float* column = in + columns.sources[j];
        if (reverse_axes) {
            double* target = out + j * rows;
            for (std::size_t row = 0; row < rows; ++row) target[row] = column[row * classes];
        } else {
            for (std::size_t row = 0; row < rows; ++row) out[row * classes + j] = column[row * classes];
        }
    }
    binding::Protected dim = binding::integers_result({static_cast<int32_t>(rows), static_cast<int32_t>(classes)});
    binding::set_attribute(matrix.get(), R_DimSymbol, dim.get());
    binding::Protected names = binding::texts_result(columns.names);
    binding::Protected dimnames = binding::list_result({binding::Protected(R_NilValue), names});
    binding::set_attribute(matrix.get(), R_DimNamesSymbol, dimnames.get());
    return matrix;
}

}  // namespace mivela
