// The process-wide worker pool: every item exactly once, per-thread slots, failures and stop
// requests carried back to the caller, concurrent and nested maps, idle workers that sleep, and a
// working pool in the child of a fork.
//
// CHECK is not thread-safe: work functions only record into atomics, and the test thread checks.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "polynomial/thread_pool.hpp"

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer does not support starting threads in the child of a fork of a threaded process
// (it may take a reused thread stack for a thread it still knows and stop the child).
constexpr bool thread_sanitizer = true;
#else
constexpr bool thread_sanitizer = false;
#endif

using namespace korvex;
using namespace korvex::testing;
using namespace std::chrono_literals;

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// Generous: the machine is shared, and sanitizer builds are slow. A deadline only ends a test that
// has already failed.
constexpr auto patience = 30s;

template <class Ready>
bool wait_until(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50us);
    }
    return true;
}

bool all_once(const std::vector<std::atomic<int>>& hits) {
    for (const auto& h : hits) {
        if (h.load() != 1) return false;
    }
    return true;
}

// Two items that each wait until both have started: true when two threads of the pool ran them at
// the same time, in different slots.
bool runs_in_parallel(ThreadPool& pool) {
    std::atomic<int> arrived{0};
    std::atomic<bool> together{true};
    std::atomic<std::size_t> slots[2] = {99, 99};
    const bool ok = pool.map(2, [&](std::size_t item, std::size_t slot) {
        slots[item].store(slot);
        arrived.fetch_add(1);
        if (!wait_until([&] { return arrived.load() == 2; })) together.store(false);
    });
    return ok && together.load() && slots[0].load() != slots[1].load() && slots[0].load() < 2 &&
           slots[1].load() < 2;
}

std::size_t affinity_mask_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return static_cast<std::size_t>(CPU_COUNT(&set));
}

void test_concurrency_is_affinity() {
    ThreadPool& pool = ThreadPool::instance();
    CHECK(&pool == &ThreadPool::instance());
    std::printf("thread pool concurrency: %zu (affinity mask: %zu processors)\n", pool.concurrency(),
                affinity_mask_count());
    CHECK(pool.concurrency() == affinity_mask_count());
    CHECK(pool.concurrency() >= 1);
    if (pool.concurrency() >= 2) CHECK(runs_in_parallel(pool));
}

void test_every_item_once() {
    ThreadPool& pool = ThreadPool::instance();
    for (std::size_t count : {0u, 1u, 2u, 1000u, 100003u}) {
        std::vector<std::atomic<int>> hits(count);
        std::atomic<bool> slot_in_range{true};
        const bool ok = pool.map(count, [&](std::size_t item, std::size_t slot) {
            hits[item].fetch_add(1, relaxed);
            if (slot >= pool.concurrency()) slot_in_range.store(false);
        });
        CHECK(ok);
        CHECK(all_once(hits));
        CHECK(slot_in_range.load());
    }
}

// Within one map a slot belongs to one thread and a thread keeps one slot; the caller has slot 0.
struct SlotLedger {
    std::mutex mutex;
    std::map<std::size_t, std::thread::id> owner;
    std::map<std::thread::id, std::size_t> slot_of;
    bool consistent = true;

    void record(std::size_t slot) {
        const auto self = std::this_thread::get_id();
        std::lock_guard lock(mutex);
        const auto [o, new_slot] = owner.emplace(slot, self);
        const auto [s, new_thread] = slot_of.emplace(self, slot);
        if (o->second != self || s->second != slot) consistent = false;
        (void)new_slot;
        (void)new_thread;
    }
    bool valid(std::size_t concurrency, std::thread::id caller) {
        std::lock_guard lock(mutex);
        if (!consistent) return false;
        for (const auto& [slot, thread] : owner) {
            if (slot >= concurrency) return false;
            if ((slot == 0) != (thread == caller)) return false;
        }
        return true;
    }
};

void test_slots() {
    ThreadPool& pool = ThreadPool::instance();
    std::size_t most_slots = 0;
    for (int round = 0; round < 20; ++round) {
        SlotLedger ledger;
        std::atomic<int> sink{0};
        const bool ok = pool.map(2000, [&](std::size_t item, std::size_t slot) {
            ledger.record(slot);
            std::uint32_t x = static_cast<std::uint32_t>(item);
            for (int i = 0; i < 2000; ++i) x = x * 1103515245u + 12345u;
            sink.fetch_add(static_cast<int>(x & 1u), relaxed);
        });
        CHECK(ok);
        CHECK(ledger.valid(pool.concurrency(), std::this_thread::get_id()));
        most_slots = std::max(most_slots, ledger.owner.size());
    }
    std::printf("thread pool: at most %zu threads took part in one map of 2000 items\n", most_slots);
}

struct ItemFailure : std::runtime_error {
    explicit ItemFailure(std::size_t item) : std::runtime_error(std::to_string(item)) {}
};

// Expects map to throw ItemFailure; returns its message, or "" if nothing was thrown.
std::string failure_of(ThreadPool& pool, std::size_t count, const ThreadPool::Work& work,
                       const ThreadPool::Stop& stop = {}) {
    try {
        pool.map(count, work, stop);
    } catch (const ItemFailure& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "";
}

void test_failures() {
    ThreadPool& pool = ThreadPool::instance();
    for (int round = 0; round < 5; ++round) {
        // Item 2 fails first in time, item 1 later: the lowest item's failure is the one reported,
        // as a plain loop would, and the job stops claiming items after the first failure.
        std::atomic<std::size_t> ran{0};
        const std::string failure = failure_of(pool, 100000, [&](std::size_t item, std::size_t) {
            ran.fetch_add(1, relaxed);
            if (item == 1) {
                std::this_thread::sleep_for(20ms);
                throw ItemFailure(1);
            }
            if (item == 2 || item == 700) throw ItemFailure(item);
        });
        CHECK_TEXT(failure, "1");
        CHECK(ran.load() < 1000);
    }
    // Every item fails: still the lowest.
    CHECK_TEXT(failure_of(pool, 5000, [](std::size_t item, std::size_t) { throw ItemFailure(item); }), "0");
    // An exception of stop comes back too; a failure of work takes precedence over it.
    CHECK_TEXT(failure_of(pool, 5000, [](std::size_t, std::size_t) {},
                          [] () -> bool { throw ItemFailure(77); }),
               "77");
    CHECK_TEXT(failure_of(pool, 5000, [](std::size_t item, std::size_t) { if (item == 3) throw ItemFailure(3); },
                          [n = 0]() mutable -> bool { if (++n == 10) throw ItemFailure(77); return false; }),
               "3");
    // The pool is intact afterwards.
    std::vector<std::atomic<int>> hits(10000);
    CHECK(pool.map(hits.size(), [&](std::size_t item, std::size_t) { hits[item].fetch_add(1, relaxed); }));
    CHECK(all_once(hits));
}

void test_stop() {
    ThreadPool& pool = ThreadPool::instance();
    const auto caller = std::this_thread::get_id();

    // Stop at once: nothing runs.
    std::atomic<std::size_t> ran{0};
    CHECK(!pool.map(1000, [&](std::size_t, std::size_t) { ran.fetch_add(1); }, [] { return true; }));
    CHECK(ran.load() == 0);

    // Stop after 50 items of 100000: map returns false long before the end, and stop is only ever
    // asked on the calling thread.
    ran = 0;
    std::atomic<bool> stop_on_caller{true};
    const bool done = pool.map(
        100000,
        [&](std::size_t, std::size_t) {
            std::this_thread::sleep_for(100us);
            ran.fetch_add(1);
        },
        [&] {
            if (std::this_thread::get_id() != caller) stop_on_caller.store(false);
            return ran.load() >= 50;
        });
    CHECK(!done);
    CHECK(stop_on_caller.load());
    CHECK(ran.load() >= 50 && ran.load() < 2000);

    // A worker's item that only ends when stop has been asked: the waiting caller must keep asking.
    if (pool.concurrency() >= 2) {
        std::atomic<bool> worker_started{false};
        std::atomic<bool> released{false};
        std::atomic<bool> timely{true};
        int calls = 0;
        const bool finished = pool.map(
            2,
            [&](std::size_t, std::size_t slot) {
                if (slot == 0) {
                    if (!wait_until([&] { return worker_started.load(); })) timely.store(false);
                } else {
                    worker_started.store(true);
                    if (!wait_until([&] { return released.load(); })) timely.store(false);
                }
            },
            [&] {
                // One call before the caller's item, one after it, then at least three while it
                // waits for the worker.
                if (++calls < 5) return false;
                released.store(true);
                return true;
            });
        CHECK(!finished);
        CHECK(timely.load());
        CHECK(calls == 5);
    }

    std::vector<std::atomic<int>> hits(10000);
    CHECK(pool.map(hits.size(), [&](std::size_t item, std::size_t) { hits[item].fetch_add(1, relaxed); },
                   [] { return false; }));
    CHECK(all_once(hits));
}

void test_concurrent_maps() {
    ThreadPool& pool = ThreadPool::instance();
    constexpr int threads = 4;
    constexpr int rounds = 25;
    std::atomic<int> good{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&pool, &good, t] {
            for (int round = 0; round < rounds; ++round) {
                const std::size_t count = 1000 + 997 * static_cast<std::size_t>(t) + static_cast<std::size_t>(round);
                std::vector<std::atomic<int>> hits(count);
                SlotLedger ledger;
                const bool ok = pool.map(count, [&](std::size_t item, std::size_t slot) {
                    ledger.record(slot);
                    hits[item].fetch_add(1, relaxed);
                });
                if (ok && all_once(hits) && ledger.valid(pool.concurrency(), std::this_thread::get_id())) {
                    good.fetch_add(1);
                }
            }
        });
    }
    for (auto& c : callers) c.join();
    CHECK(good.load() == threads * rounds);
}

void test_nested_map_is_serial() {
    ThreadPool& pool = ThreadPool::instance();
    constexpr std::size_t outer = 16;
    constexpr std::size_t inner = 50;
    std::atomic<int> good{0};
    const bool ok = pool.map(outer, [&](std::size_t, std::size_t) {
        const auto self = std::this_thread::get_id();
        std::vector<std::size_t> order;
        bool serial = true;
        const bool inner_ok = pool.map(inner, [&](std::size_t item, std::size_t slot) {
            if (std::this_thread::get_id() != self || slot != 0) serial = false;
            order.push_back(item);
        });
        bool in_order = order.size() == inner;
        for (std::size_t i = 0; in_order && i < inner; ++i) in_order = order[i] == i;
        if (inner_ok && serial && in_order) good.fetch_add(1);
    });
    CHECK(ok);
    CHECK(good.load() == static_cast<int>(outer));
}

void test_idle_workers_sleep() {
    ThreadPool& pool = ThreadPool::instance();
    std::vector<std::atomic<int>> hits(1000);
    CHECK(pool.map(hits.size(), [&](std::size_t item, std::size_t) { hits[item].fetch_add(1); }));
    auto cpu_seconds = [] {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
    };
    std::this_thread::sleep_for(50ms);
    const double before = cpu_seconds();
    std::this_thread::sleep_for(400ms);
    const double used = cpu_seconds() - before;
    std::printf("thread pool: %.1f ms of processor time in 400 ms idle\n", 1e3 * used);
    CHECK(used < 0.1);
}

// Runs in the child of a fork: the pool there must be a fresh one with workers of its own.
int child_status(std::size_t parent_concurrency) {
    ThreadPool& pool = ThreadPool::instance();
    if (pool.concurrency() != parent_concurrency) return 2;
    std::vector<std::atomic<int>> hits(20000);
    if (!pool.map(hits.size(), [&](std::size_t item, std::size_t) { hits[item].fetch_add(1, relaxed); })) return 3;
    if (!all_once(hits)) return 4;
    if (pool.concurrency() >= 2 && !runs_in_parallel(pool)) return 5;
    return 0;
}

// Forks; the child runs child_status and exits with it. The exit status, or -1 when the child does
// not end in time (it is killed then).
int status_of_forked_child(std::size_t parent_concurrency) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -2;
    if (pid == 0) {
        int status = 1;
        try {
            status = child_status(parent_concurrency);
        } catch (...) {
            status = 6;
        }
        _exit(status);
    }
    int status = 0;
    pid_t waited = 0;
    if (!wait_until([&] { return (waited = waitpid(pid, &status, WNOHANG)) != 0; })) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    if (waited != pid || !WIFEXITED(status)) return -3;
    return WEXITSTATUS(status);
}

void test_fork() {
    if (thread_sanitizer) {
        std::printf("thread pool: fork test skipped under ThreadSanitizer\n");
        return;
    }
    ThreadPool& pool = ThreadPool::instance();
    std::vector<std::atomic<int>> hits(1000);
    CHECK(pool.map(hits.size(), [&](std::size_t item, std::size_t) { hits[item].fetch_add(1); }));
    CHECK(status_of_forked_child(pool.concurrency()) == 0);

    // Forks while another thread keeps mapping, so that a fork may catch the pool's locks held.
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread busy([&] {
        while (!done.load()) {
            std::vector<std::atomic<int>> h(3000);
            if (!pool.map(h.size(), [&](std::size_t item, std::size_t) { h[item].fetch_add(1, relaxed); }) ||
                !all_once(h)) {
                bad.fetch_add(1);
            }
        }
    });
    int children_ok = 0;
    for (int i = 0; i < 10; ++i) children_ok += status_of_forked_child(pool.concurrency()) == 0;
    done.store(true);
    busy.join();
    CHECK(children_ok == 10);
    CHECK(bad.load() == 0);

    // The parent's pool goes on working.
    std::vector<std::atomic<int>> after(5000);
    CHECK(pool.map(after.size(), [&](std::size_t item, std::size_t) { after[item].fetch_add(1); }));
    CHECK(all_once(after));
}

const Register registered[] = {{"pool concurrency", test_concurrency_is_affinity},
                               {"pool runs every item once", test_every_item_once},
                               {"pool slots", test_slots},
                               {"pool failures", test_failures},
                               {"pool stop", test_stop},
                               {"pool concurrent maps", test_concurrent_maps},
                               {"pool nested map", test_nested_map_is_serial},
                               {"pool idle workers sleep", test_idle_workers_sleep},
                               {"pool after fork", test_fork}};

}  // namespace
