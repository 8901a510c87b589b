// PLACEHOLDER (replaced by the pool branch)
#pragma once
#include <cstddef>
#include <functional>
namespace korvex {
class ThreadPool {
public:
    static ThreadPool& instance() { static ThreadPool p; return p; }
    std::size_t concurrency() const { return 1; }
    bool map(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work, const std::function<bool()>& stop = {}) {
        for (std::size_t i = 0; i < count; ++i) { if (stop && stop()) return false; work(i, 0); }
        return true;
    }
};
}
