// Reading the points of a batch out of a caller's array.
//
// The points arrive as a StridedView: its last axis holds the parameters of a point, its leading
// axes number the points in row-major order (the last leading axis fastest). A PointGather works out
// once how the view steps through memory, and then copies the parameters of any run of consecutive
// points into one contiguous column per parameter, the layout the evaluation kernels read.
//
// Layouts: when the leading axes step through memory uniformly (each stride is the next one's
// times its extent, axes of extent 1 aside, as for any row-major or sliced row-major array), one
// stride leads from point to point; otherwise an odometer over the leading axes finds each point.
// Strides may be negative or odd, and the elements unaligned or in the other byte order: they are
// read with StridedView::load.
#pragma once

#include <cstddef>
#include <cstdint>

#include "polynomial/tensor.hpp"

namespace korvex {

template <Scalar T>
class PointGather {
public:
    // `points` must have at least one axis and outlive the gatherer.
    explicit PointGather(const StridedView<T>& points);

    // The number of points (the product of the leading extents: 1 for a view with one axis).
    std::uint64_t count() const { return count_; }

    // Parameters per point (the last extent).
    std::size_t dimension() const { return dimension_; }

    // Whether one stride leads from each point to the next.
    bool uniform() const { return uniform_; }

    // Copies the parameters of the points [first, first + n) into columns: parameter k of point
    // first + j goes to columns[k * stride + j]. Requires first + n <= count() and n <= stride.
    void gather(std::uint64_t first, std::size_t n, T* columns, std::size_t stride) const;

private:
    template <bool Swapped>
    void gather_uniform(std::uint64_t first, std::size_t n, T* columns, std::size_t stride) const;

    const StridedView<T>& points_;
    std::uint64_t count_ = 1;
    std::size_t dimension_ = 0;
    std::ptrdiff_t parameter_stride_ = 0;
    std::size_t lead_ = 0;  // leading axes: the first lead_ of the view's extents and strides
    bool uniform_ = true;
    std::ptrdiff_t point_stride_ = 0;
};

}  // namespace korvex
