// Dense coefficient tensors.
//
// A CoeffTensor is an n-dimensional array (n >= 0) of one scalar kind, stored densely in row-major
// order (last index fastest). Its storage is one malloc'd block so that a finished buffer can be
// handed to NumPy without copying (see Buffer::release), or, for a tensor read from a pickled tree,
// the unpickled bytes themselves, borrowed for as long as the tensor lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "polynomial/error.hpp"
#include "polynomial/kind.hpp"

namespace korvex {

// Number of elements of a tensor with these extents: 1 for no axes, 0 when any extent is 0; nothing
// when the non-zero extents multiply to more than a signed 64-bit count, which no tensor can have.
inline std::optional<std::uint64_t> checked_element_count(std::span<const std::uint64_t> extents) {
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t count = 1;
    bool empty = false;
    for (std::uint64_t e : extents) {
        if (e == 0) {
            empty = true;
            continue;
        }
        if (e > limit / count) return std::nullopt;
        count *= e;
    }
    return empty ? 0 : count;
}

// The same count for a tensor about to be allocated: one that could never be fails like any
// allocation that cannot be served (std::bad_alloc).
inline std::uint64_t element_count(std::span<const std::uint64_t> extents) {
    const std::optional<std::uint64_t> count = checked_element_count(extents);
    if (!count) allocation_failure("cannot allocate a tensor of more than 2^63 - 1 elements");
    return *count;
}

// "cannot allocate <count> values of <size> bytes (<total> bytes)", as an AllocationFailure.
[[noreturn]] inline void cannot_allocate(std::uint64_t count, std::size_t size) {
    const unsigned __int128 total = static_cast<unsigned __int128>(count) * size;
    std::string text = "cannot allocate " + std::to_string(count) + " values of " + std::to_string(size) + " bytes (";
    if (total >> 64) {
        text += "more than 2^64 bytes)";
    } else {
        text += std::to_string(static_cast<std::uint64_t>(total)) + " bytes)";
    }
    allocation_failure(std::move(text));
}

// Throws std::bad_alloc unless a block of `count` values of T could be allocated now. Used before
// building a standard container whose size comes from the caller, so that an impossible request
// fails as an ordinary allocation failure (with malloc's null, not operator new's abort under
// memory checkers).
template <class T>
void ensure_allocatable(std::uint64_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) cannot_allocate(count, sizeof(T));
    void* probe = std::malloc(count == 0 ? 1 : static_cast<std::size_t>(count) * sizeof(T));
    if (probe == nullptr) cannot_allocate(count, sizeof(T));
    std::free(probe);
}

// A block of `size` values: owned (malloc'd, zero-initialised or written by its creator), or
// borrowed (memory that another owner keeps alive and never changes, held through a keeper whose
// release lets it go). Borrowed values are read where they are; anything that asks for writable
// values or for the block itself gets its own copy first. Allocation failure throws std::bad_alloc.
template <class T>
    requires std::is_trivially_copyable_v<T>
class Buffer {
public:
    Buffer() = default;

    static Buffer zeroed(std::uint64_t size) {
        Buffer b;
        if (size > std::numeric_limits<std::size_t>::max() / sizeof(T)) cannot_allocate(size, sizeof(T));
        // All-bits-zero is the zero of every kind (0.0, (0.0, 0.0), 0). At least one byte, so that a
        // successful allocation never hands out a null pointer.
        b.data_ = static_cast<T*>(std::calloc(size == 0 ? 1 : size, sizeof(T)));
        if (b.data_ == nullptr) cannot_allocate(size, sizeof(T));
        b.size_ = size;
        return b;
    }

    // An owned block whose values the caller writes, every one of them, before anything reads it.
    static Buffer uninitialized(std::uint64_t size) {
        Buffer b;
        if (size > std::numeric_limits<std::size_t>::max() / sizeof(T)) cannot_allocate(size, sizeof(T));
        b.data_ = static_cast<T*>(std::malloc(size == 0 ? sizeof(T) : static_cast<std::size_t>(size) * sizeof(T)));
        if (b.data_ == nullptr) cannot_allocate(size, sizeof(T));
        b.size_ = size;
        return b;
    }

    // `size` values at `data` (suitably aligned for T), which stay there unchanged for as long as
    // `keeper` is held.
    static Buffer borrowed(const T* data, std::uint64_t size, std::shared_ptr<const void> keeper) {
        Buffer b;
        b.data_ = const_cast<T*>(data);  // never written through: see writable()
        b.size_ = size;
        b.keeper_ = std::move(keeper);
        return b;
    }

    // A copy of an owned block is a new owned block; a copy of a borrowed one borrows the same values.
    Buffer(const Buffer& other) {
        if (other.keeper_) {
            data_ = other.data_;
            size_ = other.size_;
            keeper_ = other.keeper_;
            return;
        }
        *this = uninitialized(other.size_);
        if (size_ != 0) std::memcpy(data_, other.data_, size_ * sizeof(T));
    }
    Buffer(Buffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          keeper_(std::move(other.keeper_)) {}
    Buffer& operator=(Buffer other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(keeper_, other.keeper_);
        return *this;
    }
    ~Buffer() {
        if (!keeper_) std::free(data_);
    }

    T* data() { return writable(); }
    const T* data() const { return data_; }
    std::uint64_t size() const { return size_; }
    bool is_borrowed() const { return keeper_ != nullptr; }

    // Hands the block to the caller, who frees it with std::free.
    T* release() {
        T* const block = writable();
        size_ = 0;
        data_ = nullptr;
        return block;
    }

private:
    // The values as an owned block: a borrowed block is copied first, and its keeper let go.
    T* writable() {
        if (keeper_) {
            Buffer own = uninitialized(size_);
            if (size_ != 0) std::memcpy(own.data_, data_, size_ * sizeof(T));
            *this = std::move(own);
        }
        return data_;
    }

    T* data_ = nullptr;
    std::uint64_t size_ = 0;
    std::shared_ptr<const void> keeper_;  // set for a borrowed block
};

template <Scalar T>
class CoeffTensor {
public:
    // A zero-filled tensor with these extents.
    explicit CoeffTensor(std::vector<std::uint64_t> extents)
        : extents_(std::move(extents)), data_(Buffer<T>::zeroed(element_count(extents_))) {}

    // A tensor with these extents whose values fill(values) writes, every one of them: the storage
    // is not zeroed first, so values that come from elsewhere are copied into it once.
    template <class Fill>
    static CoeffTensor written(std::vector<std::uint64_t> extents, Fill&& fill) {
        const std::uint64_t count = element_count(extents);
        CoeffTensor tensor(std::move(extents), Buffer<T>::uninitialized(count));
        std::forward<Fill>(fill)(tensor.values());
        return tensor;
    }

    // A tensor with these extents whose values are the element_count(extents) values at `data`,
    // read where they are for as long as the tensor (or a copy of it) lives: `keeper` keeps them
    // there, unchanged. `data` must be aligned for T.
    static CoeffTensor borrowed(std::vector<std::uint64_t> extents, const T* data, std::shared_ptr<const void> keeper) {
        const std::uint64_t count = element_count(extents);
        return CoeffTensor(std::move(extents), Buffer<T>::borrowed(data, count, std::move(keeper)));
    }

    std::size_t dimension() const { return extents_.size(); }
    bool is_borrowed() const { return data_.is_borrowed(); }
    const std::vector<std::uint64_t>& extents() const { return extents_; }
    std::uint64_t size() const { return data_.size(); }

    std::span<T> values() { return {data_.data(), static_cast<std::size_t>(data_.size())}; }
    std::span<const T> values() const { return {data_.data(), static_cast<std::size_t>(data_.size())}; }

    Buffer<T> release_buffer() && { return std::move(data_); }

private:
    CoeffTensor(std::vector<std::uint64_t> extents, Buffer<T> data)
        : extents_(std::move(extents)), data_(std::move(data)) {}

    std::vector<std::uint64_t> extents_;
    Buffer<T> data_;
};

// Visits every multi-index of a tensor with the given extents in row-major order (last index
// fastest), calling f(index, flat position). Nothing is visited when the element count is 0.
template <class F>
void for_each_index(std::span<const std::uint64_t> extents, F&& f) {
    const std::uint64_t count = element_count(extents);
    std::vector<std::uint64_t> index(extents.size(), 0);
    for (std::uint64_t flat = 0; flat < count; ++flat) {
        f(std::span<const std::uint64_t>(index), flat);
        for (std::size_t axis = extents.size(); axis-- > 0;) {
            if (++index[axis] < extents[axis]) break;
            index[axis] = 0;
        }
    }
}

// Flat position in a row-major tensor with extents `extents` of each multi-index step: stride[i] is
// the product of the extents after axis i.
inline std::vector<std::uint64_t> row_major_strides(std::span<const std::uint64_t> extents) {
    std::vector<std::uint64_t> strides(extents.size(), 1);
    for (std::size_t axis = extents.size(); axis-- > 1;) strides[axis - 1] = strides[axis] * extents[axis];
    return strides;
}

// The rows (runs along the last axis) of a tensor with extents `src`, in row-major order, each
// paired with the flat position of the same multi-index in a row-major tensor with strides
// `dst_strides`: calls f(src_offset, dst_offset) once per row. Every row has length src.back(), or 1
// for a tensor without axes (which has one row). Nothing is visited when src has no elements.
template <class F>
void for_each_row(std::span<const std::uint64_t> src, std::span<const std::uint64_t> dst_strides, F&& f) {
    if (element_count(src) == 0) return;
    const std::size_t lead = src.empty() ? 0 : src.size() - 1;
    const std::uint64_t length = src.empty() ? 1 : src.back();
    std::vector<std::uint64_t> index(lead, 0);
    std::uint64_t src_offset = 0, dst_offset = 0;
    while (true) {
        f(src_offset, dst_offset);
        src_offset += length;
        std::size_t axis = lead;
        while (axis-- > 0) {
            dst_offset += dst_strides[axis];
            if (++index[axis] < src[axis]) break;
            dst_offset -= index[axis] * dst_strides[axis];
            index[axis] = 0;
        }
        if (axis == static_cast<std::size_t>(-1)) return;
    }
}

// A read-only view of an n-dimensional array of T that lives elsewhere (a caller's NumPy array):
// any byte strides, negative ones included, any alignment, and possibly the opposite byte order.
// Elements are read with `load`, never through a T pointer.
template <Scalar T>
struct StridedView {
    const std::byte* data = nullptr;
    std::vector<std::uint64_t> extents;
    std::vector<std::int64_t> strides;  // in bytes, one per axis
    bool byteswapped = false;           // stored in the other byte order than this machine's

    // The element at byte offset `offset` from data.
    T load(std::ptrdiff_t offset) const {
        T v;
        std::memcpy(&v, data + offset, sizeof(T));
        if (byteswapped) swap_bytes(v);
        return v;
    }

private:
    static void swap_word(void* p) {
        std::uint64_t w;
        std::memcpy(&w, p, sizeof w);
        w = __builtin_bswap64(w);
        std::memcpy(p, &w, sizeof w);
    }
    static void swap_bytes(T& v) {
        if constexpr (std::is_same_v<T, Complex>) {
            swap_word(&v.re);
            swap_word(&v.im);
        } else {
            static_assert(sizeof(T) == 8);
            swap_word(&v);
        }
    }
};

}  // namespace korvex
