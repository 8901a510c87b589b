// Scratch memory kept per thread.
//
// Each thread keeps one block per user (the Owner tag) and hands it out again to the next request
// of that user on that thread, so that a hot loop of small requests allocates nothing. A request
// beyond the limit gets a block of its own, freed again when the Scratch goes away, so that no
// thread holds on to a large block. A block is valid until the next Scratch of the same owner on
// the same thread: holders must not ask for another while they use one.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace korvex {

template <class Owner>
class Scratch {
public:
    static constexpr std::size_t kept_limit = std::size_t{4} << 20;

    explicit Scratch(std::size_t bytes) {
        bytes = (bytes + 63) / 64 * 64;
        Kept& kept = kept_;
        if (bytes <= kept.bytes) {
            data_ = kept.data;
            return;
        }
        void* const block = std::aligned_alloc(64, bytes);
        if (block == nullptr) throw std::bad_alloc();
        if (bytes <= kept_limit) {
            std::free(kept.data);
            kept.data = block;
            kept.bytes = bytes;
        } else {
            owned_ = block;
        }
        data_ = block;
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { std::free(owned_); }

    void* data() const { return data_; }

private:
    struct Kept {
        void* data = nullptr;
        std::size_t bytes = 0;
        ~Kept() { std::free(data); }
    };
    static inline thread_local Kept kept_;

    void* data_ = nullptr;
    void* owned_ = nullptr;
};

}  // namespace korvex
