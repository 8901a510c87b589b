// The process-wide worker pool.
//
// A map is a job: the calling thread links it into the pool's queue, wakes workers and claims items
// itself from the job's atomic counter. A worker takes the first job in the queue that still has
// unclaimed items, gets the job's next slot number, claims items until none is left, and leaves.
// Once the caller has no more items to claim, it unlinks the job (no worker joins after that) and
// waits until every worker that joined has left; only then does map return, so the job, which lives
// on the caller's stack, and the work function are never touched after map returns.
//
// Stopping: every thread that runs items of a job polls the job's `stopping` flag through its stop
// state (stop.hpp), so a stop that the caller's check reports, in its own item or while it waits,
// ends the items in hand on every thread at their next poll (they throw Halted, swallowed here),
// not only the claiming of new items.
//
// Memory ordering: the job is published to workers under the pool mutex and each worker leaves it
// under the same mutex, so everything a worker wrote in its items happens before map returns.
#include "polynomial/thread_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <new>
#include <thread>
#include <utility>

#include "polynomial/stop.hpp"

namespace korvex {

namespace {

// True on worker threads and on a caller while it runs its own items: a map started there is
// nested and runs serially.
thread_local bool t_in_map = false;

class InMap {
public:
    InMap() : saved_(std::exchange(t_in_map, true)) {}
    ~InMap() { t_in_map = saved_; }
    InMap(const InMap&) = delete;
    InMap& operator=(const InMap&) = delete;

private:
    bool saved_;
};

constexpr std::size_t no_item = std::numeric_limits<std::size_t>::max();

// How often the caller asks stop while it waits for workers.
constexpr std::chrono::milliseconds stop_poll_interval{2};

// How long an idle worker watches for a new job before it sleeps: a caller that maps again soon (a
// loop of calls on moderate batches) finds it awake instead of paying for a wake-up that can take
// longer than the whole map.
constexpr std::chrono::microseconds spin_before_sleep{50};

// A hint to the processor inside a spin loop.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Processors this process may run on, from its affinity mask; the mask may be larger than the
// fixed cpu_set_t on machines with very many processors.
std::size_t affinity_count() {
    for (std::size_t cpus = CPU_SETSIZE; cpus <= (std::size_t{1} << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int rc = sched_getaffinity(0, size, set);
        const int error = errno;
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return count > 0 ? static_cast<std::size_t>(count) : 1;
        if (error != EINVAL) break;
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

void block_all_signals() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// The current pool. Reset in the child of a fork, together with the mutex that guards creation:
// the child has only the forking thread, so whatever another thread held at the fork is gone.
std::atomic<ThreadPool*> g_pool{nullptr};
std::mutex g_creation_mutex;
bool g_fork_handler_registered = false;  // guarded by g_creation_mutex

void forget_pool_in_child() {
    g_pool.store(nullptr, std::memory_order_relaxed);
    new (&g_creation_mutex) std::mutex;
}

}  // namespace

struct ThreadPool::Job {
    Job(std::size_t count_, const Work& work_) : count(count_), work(&work_) {}

    const std::size_t count;
    const Work* const work;
    std::atomic<std::size_t> next{0};     // the next unclaimed item
    std::atomic<bool> halted{false};      // stopped or failed: claim nothing more
    // Stopped: polls inside the items in hand throw Halted. A failure alone lets the items in hand
    // finish, so that every item below the failing one runs whole (see map).
    std::atomic<bool> stopping{false};

    // Guarded by the pool's mutex_.
    Job* prev = nullptr;
    Job* after = nullptr;
    bool linked = false;
    std::size_t next_slot = 1;  // slot 0 is the caller's
    std::size_t workers = 0;    // workers inside this job
    std::condition_variable left;  // signalled when workers drops to 0

    // The failure of the lowest-numbered failing item so far.
    std::mutex failure_mutex;
    std::size_t failed_item = no_item;
    std::exception_ptr failure;

    bool exhausted() const {
        return halted.load(std::memory_order_relaxed) || next.load(std::memory_order_relaxed) >= count;
    }
};

ThreadPool& ThreadPool::instance() {
    if (ThreadPool* pool = g_pool.load(std::memory_order_acquire)) return *pool;
    std::lock_guard lock(g_creation_mutex);
    if (ThreadPool* pool = g_pool.load(std::memory_order_acquire)) return *pool;
    // The handler must be in place before the first worker exists, or a child could inherit a pool
    // whose workers it does not have.
    if (!g_fork_handler_registered) {
        if (pthread_atfork(nullptr, nullptr, forget_pool_in_child) != 0) throw std::bad_alloc();
        g_fork_handler_registered = true;
    }
    ThreadPool* pool = new ThreadPool(affinity_count());
    g_pool.store(pool, std::memory_order_release);
    return *pool;
}

ThreadPool::ThreadPool(std::size_t processors) {
    // Workers inherit the creating thread's signal mask, so they never run with signals unblocked;
    // worker_main blocks them again in case the mask changes how threads start.
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    std::size_t started = 0;
    try {
        for (; started + 1 < processors; ++started) std::thread([this] { worker_main(); }).detach();
    } catch (...) {
        // The system refused a thread (or memory for one): work with the workers that did start.
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    // Workers never read concurrency_.
    concurrency_ = started + 1;
}

void ThreadPool::link(Job& job) {
    linked_.fetch_add(1, std::memory_order_relaxed);
    job.prev = last_;
    job.after = nullptr;
    if (last_ != nullptr) {
        last_->after = &job;
    } else {
        first_ = &job;
    }
    last_ = &job;
    job.linked = true;
}

void ThreadPool::unlink(Job& job) {
    if (job.prev != nullptr) {
        job.prev->after = job.after;
    } else {
        first_ = job.after;
    }
    if (job.after != nullptr) {
        job.after->prev = job.prev;
    } else {
        last_ = job.prev;
    }
    job.prev = job.after = nullptr;
    job.linked = false;
}

// The first job in the queue with items left to claim. Jobs with none are unlinked on the way: they
// never get items again, so no worker joins a job twice and slots stay below concurrency().
ThreadPool::Job* ThreadPool::joinable_job() {
    Job* job = first_;
    while (job != nullptr) {
        Job* after = job->after;
        if (!job->exhausted()) return job;
        unlink(*job);
        job = after;
    }
    return nullptr;
}

void ThreadPool::record_failure(Job& job, std::size_t item, std::exception_ptr failure) {
    job.halted.store(true, std::memory_order_relaxed);
    std::lock_guard lock(job.failure_mutex);
    if (item < job.failed_item || !job.failure) {
        job.failed_item = item;
        job.failure = std::move(failure);
    }
}

void ThreadPool::run_items(Job& job, std::size_t slot) {
    // Polls inside the items read the job's flag, so that a stop seen by the caller ends the item in
    // hand too, not only the claiming of new ones.
    const HaltScope halt(&job.stopping);
    while (!job.halted.load(std::memory_order_relaxed)) {
        const std::size_t item = job.next.fetch_add(1, std::memory_order_relaxed);
        if (item >= job.count) return;
        try {
            (*job.work)(item, slot);
        } catch (const Halted&) {
            // The job was stopped: its caller reports it.
        } catch (...) {
            record_failure(job, item, std::current_exception());
        }
    }
}

void ThreadPool::worker_main() {
    block_all_signals();
    t_in_map = true;
    std::unique_lock lock(mutex_);
    bool spun = false;
    for (;;) {
        Job* job = joinable_job();
        if (job == nullptr) {
            if (!spun) {
                // Watch for a job linked meanwhile, then look again under the mutex.
                spun = true;
                const std::uint64_t seen = linked_.load(std::memory_order_relaxed);
                lock.unlock();
                const auto until = std::chrono::steady_clock::now() + spin_before_sleep;
                while (linked_.load(std::memory_order_relaxed) == seen && std::chrono::steady_clock::now() < until)
                    relax();
                lock.lock();
                continue;
            }
            spun = false;
            wake_.wait(lock);
            continue;
        }
        spun = false;
        const std::size_t slot = job->next_slot++;
        ++job->workers;
        lock.unlock();
        run_items(*job, slot);
        lock.lock();
        // The caller cannot return before it holds the mutex again, which is after this thread has
        // stopped touching the job.
        if (--job->workers == 0) job->left.notify_all();
    }
}

bool ThreadPool::map_serial(std::size_t count, const Work& work, const Stop& stop) {
    InMap in_map;
    for (std::size_t item = 0; item < count; ++item) {
        if (stop && stop()) return false;
        work(item, 0);
    }
    return true;
}

bool ThreadPool::map(std::size_t count, const Work& work, const Stop& stop) {
    if (count == 0) return true;
    // Every thread claims at most one item past the end, so the counter cannot wrap.
    if (count == 1 || concurrency_ == 1 || t_in_map || count > no_item - concurrency_) {
        return map_serial(count, work, stop);
    }

    Job job(count, work);
    InMap in_map;
    bool stopped = false;  // stop returned true
    // Without a stop of its own, the map asks the check installed for this thread, if any.
    bool polling = true;
    // Asks stop; from here until the workers have left, nothing may throw out of map.
    auto poll = [&] {
        if (!polling) return;
        try {
            if (stop ? stop() : stop_requested()) {
                stopped = true;
                polling = false;
                job.stopping.store(true, std::memory_order_relaxed);
                job.halted.store(true, std::memory_order_relaxed);
            }
        } catch (...) {
            polling = false;
            job.stopping.store(true, std::memory_order_relaxed);
            record_failure(job, no_item, std::current_exception());
        }
    };

    // Asked before the job is published, so that a stop request already pending starts nothing.
    poll();
    if (!job.halted.load(std::memory_order_relaxed)) {
        {
            std::lock_guard lock(mutex_);
            link(job);
        }
        const std::size_t helpers = std::min(count - 1, concurrency_ - 1);
        for (std::size_t i = 0; i < helpers; ++i) wake_.notify_one();
    }

    {
        const HaltScope halt(&job.stopping);
        while (!job.halted.load(std::memory_order_relaxed)) {
            const std::size_t item = job.next.fetch_add(1, std::memory_order_relaxed);
            if (item >= count) break;
            try {
                work(item, 0);
            } catch (const Halted&) {
                // Stopped by an earlier poll of this map.
            } catch (const Interrupted&) {
                // This thread's own check said stop inside the item: a failure of the item, which
                // also ends the workers' items at their next poll.
                job.stopping.store(true, std::memory_order_relaxed);
                record_failure(job, item, std::current_exception());
            } catch (...) {
                record_failure(job, item, std::current_exception());
            }
            poll();
        }
    }

    {
        std::unique_lock lock(mutex_);
        if (job.linked) unlink(job);
        // The workers' last items are under way: watch for them to leave before sleeping, as a
        // wake-up can take longer than the items.
        const auto until = std::chrono::steady_clock::now() + spin_before_sleep;
        while (job.workers != 0 && std::chrono::steady_clock::now() < until) {
            lock.unlock();
            relax();
            lock.lock();
        }
        while (job.workers != 0) {
            if (!polling) {
                job.left.wait(lock);
                continue;
            }
            job.left.wait_for(lock, stop_poll_interval);
            if (job.workers == 0) break;
            lock.unlock();
            poll();
            lock.lock();
        }
    }

    std::lock_guard lock(job.failure_mutex);
    if (job.failure) std::rethrow_exception(job.failure);
    return !stopped;
}

}  // namespace korvex
