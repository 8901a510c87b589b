// The process-wide worker pool: a fixed set of worker threads that, together with the calling
// thread, run every item of a map once.
//
// The pool knows nothing of what the items are. Batch evaluation cuts its points into blocks and
// maps over the blocks; each block writes its own slice of the result, so the result does not
// depend on which thread ran which block.
//
// Threads: concurrency() - 1 workers, started when the pool is first used and never joined (the
// pool is leaked on purpose, so that nothing waits for a worker during static destruction or
// interpreter shutdown). Workers block every signal, so that asynchronous signals such as SIGINT
// go to the program's own threads. Idle workers watch for new work for some 50 microseconds, then
// sleep on a condition variable.
//
// fork(): the child of a fork has none of the parent's workers. A handler registered with
// pthread_atfork makes the child's next instance() build a fresh pool; the parent's pool object is
// abandoned in the child without touching its locks, so a fork while another thread is inside map
// cannot hang the child. Work functions must not fork themselves.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>

namespace korvex {

class ThreadPool {
public:
    using Work = std::function<void(std::size_t item, std::size_t slot)>;
    using Stop = std::function<bool()>;

    // The process-wide pool, created on first use (thread-safe), never destroyed.
    static ThreadPool& instance();

    // Threads that take part in a map: the calling thread plus the workers. The number of
    // processors this process may run on when the pool was created (at least 1), unless the system
    // refused to start some of the workers.
    std::size_t concurrency() const { return concurrency_; }

    // Calls work(item, slot) once for every item in [0, count), on the calling thread and the
    // workers. Items are handed out in increasing order. slot is in [0, concurrency()) and distinct
    // among the threads taking part in this map (the caller is slot 0), so that work can index
    // per-thread scratch space.
    //
    // stop is called only on the calling thread: before the first item, after each of the
    // caller's items, and every few milliseconds while it waits for workers to finish theirs; when
    // empty, the stop check installed for the calling thread (stop.hpp) is asked instead, if there
    // is one. Once it returns true, no new item is started, and the items in hand end at their next
    // poll_stop (which throws Halted on every thread working for this map; the pool swallows it).
    // map returns false when no worker touches this map any more. Otherwise map returns true, with
    // every item done. The caller's check may also throw Interrupted from a poll inside one of the
    // caller's items: that is a failure of the item, as below, and halts the others the same way.
    //
    // If work throws, no new item is started; once the items in hand are done, the exception of the
    // lowest-numbered failing item is rethrown on the calling thread. Since items are handed out in
    // increasing order, every item below a failing one has run, so that is the exception a plain
    // loop over the items would have raised first. An exception thrown by stop is rethrown the same
    // way, after every failure of work.
    //
    // With count <= 1, concurrency() == 1, or when called from inside a work function (a nested
    // map), everything runs on the calling thread in item order, with slot 0.
    //
    // Several threads may call map at the same time; each call is a job of its own, and its caller
    // always works on it, so no call waits for workers to become free.
    bool map(std::size_t count, const Work& work, const Stop& stop = {});

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

private:
    struct Job;

    explicit ThreadPool(std::size_t processors);
    ~ThreadPool() = delete;  // leaked on purpose

    bool map_serial(std::size_t count, const Work& work, const Stop& stop);
    void worker_main();
    // Runs items of job until none is left or the job is halted.
    static void run_items(Job& job, std::size_t slot);
    static void record_failure(Job& job, std::size_t item, std::exception_ptr failure);

    // Queue of jobs that workers may still join; all guarded by mutex_.
    void link(Job& job);
    void unlink(Job& job);
    Job* joinable_job();

    std::size_t concurrency_ = 1;
    std::mutex mutex_;
    std::condition_variable wake_;  // workers wait here for a job
    std::atomic<std::uint64_t> linked_{0};  // jobs linked so far: idle workers watch it briefly
    Job* first_ = nullptr;
    Job* last_ = nullptr;
};

}  // namespace korvex
