// The native stack's extent, for the guard against walks nested too deeply.
#include "polynomial/tree_walk.hpp"

#include <cstdint>
#include <limits>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace korvex {

std::size_t stack_left() {
#if defined(__linux__)
    // The lowest address of this thread's stack (stacks grow down), looked up once per thread.
    static thread_local const std::uintptr_t low = [] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return std::uintptr_t{0};
        void* addr = nullptr;
        std::size_t size = 0;
        const int rc = pthread_attr_getstack(&attr, &addr, &size);
        pthread_attr_destroy(&attr);
        return rc == 0 ? reinterpret_cast<std::uintptr_t>(addr) : std::uintptr_t{0};
    }();
    // The frame address, not a local's: memory checkers may keep locals off the real stack.
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (low != 0 && here > low) return here - low;
    if (low != 0) return 0;
#endif
    return std::numeric_limits<std::size_t>::max();
}

}  // namespace korvex
