/*
 * Copies coordinates out of a strided array of points into one contiguous column per parameter.
 * The constructor reduces the view's extents and strides to a point count and, where possible, a
 * single stride between points. gather then either follows that stride through gather_uniform, in
 * a plain or a byte-swapped form, or walks a multi-index over the leading axes. Both routes
 * address memory by signed byte offsets from the view's data pointer.
 */
#include "polynomial/point_gather.hpp"

#include <cstring>
#include <span>
#include <vector>

namespace korvex {

template <Scalar T>
PointGather<T>::PointGather(const StridedView<T>& points) : points_(points) {
    const std::size_t q = points.extents.size();
    if (q == 0 || points.strides.size() != q) internal_failure("a points view without axes or strides");
    lead_ = q - 1;
    dimension_ = static_cast<std::size_t>(points.extents[lead_]);
    parameter_stride_ = points.strides[lead_];
    count_ = element_count(std::span<const std::uint64_t>(points.extents).first(lead_));
    // Leading axes that step through memory uniformly (each stride the next one's times its
    // extent, axes of extent 1 aside) collapse into one stride from point to point.
    std::size_t inner = lead_;  // the axis of extent other than 1 seen last, going leftwards
    // With extents {2, 3, 4} and strides {96, 32, 8}, axis 1 sets the point stride to 32 and axis
    // 0 passes because 96 = 32 x 3. An axis of extent 1 never leaves index 0, so its stride cannot
    // matter.
    for (std::size_t i = lead_; i-- > 0;) {
        if (points.extents[i] == 1) continue;
        if (inner == lead_) {
            point_stride_ = points.strides[i];
        } else if (points.strides[i] != points.strides[inner] * static_cast<std::int64_t>(points.extents[inner])) {
            uniform_ = false;
        }
        inner = i;
    }
}

template <Scalar T>
template <bool Swapped>
void PointGather<T>::gather_uniform(std::uint64_t first, std::size_t n, T* columns, std::size_t stride) const {
    const std::byte* const base = points_.data;
    const std::ptrdiff_t step = point_stride_;
    // Signed arithmetic, so a negative stride walks backwards from the base.
    std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(first) * step;
    if constexpr (!Swapped) {
        // A plain copy, one parameter after another (elements may be unaligned: memcpy).
        for (std::size_t k = 0; k < dimension_; ++k) {
            const std::byte* src = base + offset + static_cast<std::ptrdiff_t>(k) * parameter_stride_;
            T* const dst = columns + k * stride;
            for (std::size_t j = 0; j < n; ++j, src += step) std::memcpy(&dst[j], src, sizeof(T));
        }
    } else {
        for (std::size_t j = 0; j < n; ++j, offset += step)
            for (std::size_t k = 0; k < dimension_; ++k)
                columns[k * stride + j] = points_.load(offset + static_cast<std::ptrdiff_t>(k) * parameter_stride_);
    }
}

template <Scalar T>
void PointGather<T>::gather(std::uint64_t first, std::size_t n, T* columns, std::size_t stride) const {
    // This exit also protects the divisions below: a leading extent of 0 makes count() 0, which
    // leaves n = 0 as the only valid request.
    if (dimension_ == 0 || n == 0) return;
    if (uniform_) {
        if (points_.byteswapped) {
            gather_uniform<true>(first, n, columns, stride);
        } else {
            gather_uniform<false>(first, n, columns, stride);
        }
        return;
    }
    // The multi-index of point `first`, then an odometer over the leading axes.
    const std::uint64_t* const extents = points_.extents.data();
    const std::int64_t* const strides = points_.strides.data();
    std::vector<std::uint64_t> index(lead_, 0);
    std::ptrdiff_t offset = 0;
    std::uint64_t rest = first;
    // Peels off the fastest axis first: for leading extents {2, 3} and first = 4, index[1] = 4 % 3
    // = 1, then index[0] = 1.
    for (std::size_t i = lead_; i-- > 0;) {
        index[i] = rest % extents[i];
        rest /= extents[i];
        offset += static_cast<std::ptrdiff_t>(index[i]) * strides[i];
    }
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t k = 0; k < dimension_; ++k)
            columns[k * stride + j] = points_.load(offset + static_cast<std::ptrdiff_t>(k) * parameter_stride_);
        for (std::size_t i = lead_; i-- > 0;) {
            offset += strides[i];
            if (++index[i] < extents[i]) break;
            // On a wrap index[i] equals the extent, so this takes back every step made along the
            // axis before the next slower one advances.
            offset -= static_cast<std::ptrdiff_t>(index[i]) * strides[i];
            index[i] = 0;
        }
    }
}

#define KORVEX_INSTANTIATE(T) template class PointGather<T>;
KORVEX_FOR_EACH_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
