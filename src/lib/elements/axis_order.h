// Copying an array between R's storage order (the first index varies fastest) and a tensor's
// row-major order (the last index varies fastest), converting each element on the way. Keeping
// R's indexing means element [i, j, ...] of the R array is element [i, j, ...] of the tensor,
// which reverses the order of the axes in memory.
//
// One routine serves both directions. R's storage with dims (d1, ..., dk) read as a row-major
// array has dims (dk, ..., d1); so a tensor's row-major buffer with dims (D1, ..., Dk) is an R
// array with dims (Dk, ..., D1), and copy_reversing_axes with those dims writes it out in R's
// order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mivela {

namespace axis_order_detail {

// Tiles small enough that the lines of one tile stay in the L1 cache whatever the strides (a
// stride of a power of two maps many lines to one cache set), longer along the axis that is
// contiguous in the source; walked in blocks of 4 x 4 held in registers, so that each line read
// or written serves four elements at a time.
constexpr std::size_t tile_rows = 64;
constexpr std::size_t tile_cols = 16;

// Elements (r .. r + 3, c .. c + 3), spelled out: compilers at -O2 keep an array of them in
// memory instead.
template <typename In, typename Out, typename Convert>
void transpose_4x4(const In* in, std::size_t in_col_stride, Out* out, std::size_t out_row_stride, Convert& convert) {
    const In* c0 = in;
    const In* c1 = c0 + in_col_stride;
    const In* c2 = c1 + in_col_stride;
    const In* c3 = c2 + in_col_stride;
    Out a0 = convert(c0[0]), a1 = convert(c0[1]), a2 = convert(c0[2]), a3 = convert(c0[3]);
    Out b0 = convert(c1[0]), b1 = convert(c1[1]), b2 = convert(c1[2]), b3 = convert(c1[3]);
    Out d0 = convert(c2[0]), d1 = convert(c2[1]), d2 = convert(c2[2]), d3 = convert(c2[3]);
    Out e0 = convert(c3[0]), e1 = convert(c3[1]), e2 = convert(c3[2]), e3 = convert(c3[3]);
    Out* row = out;
    row[0] = a0, row[1] = b0, row[2] = d0, row[3] = e0;
    row += out_row_stride;
    row[0] = a1, row[1] = b1, row[2] = d1, row[3] = e1;
    row += out_row_stride;
    row[0] = a2, row[1] = b2, row[2] = d2, row[3] = e2;
    row += out_row_stride;
    row[0] = a3, row[1] = b3, row[2] = d3, row[3] = e3;
}

// A matrix with `rows` x `cols` elements: (r, c) is in[r + c * in_col_stride] and goes to
// out[r * out_row_stride + c].
template <typename In, typename Out, typename Convert>
void transpose(const In* in, std::size_t in_col_stride, Out* out, std::size_t out_row_stride, std::size_t rows,
               std::size_t cols, Convert& convert) {
    auto one = [&](std::size_t r, std::size_t c) { out[r * out_row_stride + c] = convert(in[r + c * in_col_stride]); };
    for (std::size_t r0 = 0; r0 < rows; r0 += tile_rows) {
        std::size_t r1 = std::min(rows, r0 + tile_rows);
        for (std::size_t c0 = 0; c0 < cols; c0 += tile_cols) {
            std::size_t c1 = std::min(cols, c0 + tile_cols);
            std::size_t r = r0;
            for (; r + 4 <= r1; r += 4) {
                std::size_t c = c0;
                for (; c + 4 <= c1; c += 4) {
                    transpose_4x4(in + r + c * in_col_stride, in_col_stride, out + r * out_row_stride + c, out_row_stride,
                                  convert);
                }
                for (; c < c1; ++c) {
                    for (std::size_t i = r; i < r + 4; ++i) one(i, c);
                }
            }
            for (; r < r1; ++r) {
                for (std::size_t c = c0; c < c1; ++c) one(r, c);
            }
        }
    }
}

}  // namespace axis_order_detail

// Element i of `in` to element i of `out`.
template <typename In, typename Out, typename Convert>
void copy_in_order(const In* in, Out* out, std::size_t count, Convert&& convert) {
    for (std::size_t i = 0; i < count; ++i) out[i] = convert(in[i]);
}

// `in` holds an array with dims `dims` in R's storage order; `out` receives it in row-major
// order with the same dims. Axes of length 1 change nothing and are left out, so an array with
// at most one longer axis is copied straight. The first and last remaining axes are transposed
// tile by tile; the axes between them are walked one position at a time.
template <typename In, typename Out, typename Convert>
void copy_reversing_axes(const std::vector<int64_t>& dims, const In* in, Out* out, Convert&& convert) {
    std::vector<std::size_t> axes;
    std::size_t count = 1;
    for (int64_t dim : dims) {
        auto size = static_cast<std::size_t>(dim);
        count *= size;
        if (size != 1) axes.push_back(size);
    }
    if (count == 0) return;
    if (axes.size() < 2) return copy_in_order(in, out, count, convert);

    std::size_t rank = axes.size();
    // Strides of each axis in R's order (in) and in row-major order (out).
    std::vector<std::size_t> in_stride(rank), out_stride(rank);
    in_stride[0] = 1;
    for (std::size_t a = 1; a < rank; ++a) in_stride[a] = in_stride[a - 1] * axes[a - 1];
    out_stride[rank - 1] = 1;
    for (std::size_t a = rank - 1; a > 0; --a) out_stride[a - 1] = out_stride[a] * axes[a];

    std::vector<std::size_t> middle(rank, 0);  // positions on axes 1 .. rank - 2
    std::size_t in_base = 0, out_base = 0;
    for (;;) {
        axis_order_detail::transpose(in + in_base, in_stride[rank - 1], out + out_base, out_stride[0], axes[0],
                                     axes[rank - 1], convert);
        std::size_t a = rank - 2;
        for (; a >= 1; --a) {
            if (++middle[a] < axes[a]) {
                in_base += in_stride[a];
                out_base += out_stride[a];
                break;
            }
            in_base -= (axes[a] - 1) * in_stride[a];
            out_base -= (axes[a] - 1) * out_stride[a];
            middle[a] = 0;
        }
        if (a == 0) return;
    }
}

}  // namespace mivela
