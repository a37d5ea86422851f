/*
 * worker_pool.h -- the worker threads of a handle's page pipeline: a fixed
 * number of threads taking jobs from a bounded queue.  A job is an object
 * the submitter shares with the pool; the worker runs it and marks it
 * finished, and the submitter waits for that before it reads what the job
 * made.  A job touches only what it owns (buffers, copied settings), never
 * the handle or a driver.  Threads are started through the system-call
 * table, so a test can make a start fail; the pool then keeps the threads
 * started before that one.
 */
#ifndef ZEBLIB_WORKER_POOL_H
#define ZEBLIB_WORKER_POOL_H

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

class zb_pool_job {
  public:
    zb_pool_job() = default;
    zb_pool_job(const zb_pool_job &) = delete;
    zb_pool_job &operator=(const zb_pool_job &) = delete;
    virtual ~zb_pool_job() = default;

    /* Until the job is finished. */
    void wait();
    bool finished();
    /* Whether its work ended in an exception (then nothing it made may be
     * used); read once it is finished. */
    bool failed();
    /* Runs the work on the calling thread and marks the job finished, failed
     * when the work threw. */
    void execute() noexcept;
    /* Marks a job finished that needs no work, or whose work will not run. */
    void mark_finished(bool failed = false);

  protected:
    /* The work, on a worker (or on the submitter's thread when the job is
     * executed there). */
    virtual void run() = 0;

  private:
    std::mutex m_;
    std::condition_variable finished_cv_;
    bool finished_ = false; /* under m_ */
    bool failed_ = false;   /* under m_ */
};

class zb_worker_pool {
  public:
    /* A pool of up to `wanted` threads whose queue holds `queue_limit` jobs.
     * A thread that cannot be started ends the starting: the pool keeps the
     * ones before it.  Null when not one could be started, or on no memory:
     * the caller then does the work itself. */
    static std::unique_ptr<zb_worker_pool> start(int wanted, size_t queue_limit) noexcept;
    /* Jobs not begun are dropped (marked finished and failed); jobs being
     * run are finished; then the threads end. */
    ~zb_worker_pool();
    zb_worker_pool(const zb_worker_pool &) = delete;
    zb_worker_pool &operator=(const zb_worker_pool &) = delete;

    /* The number of threads. */
    int size() const { return static_cast<int>(threads_.size()); }
    /* Queues a job, waiting while the queue is full. */
    void submit(std::shared_ptr<zb_pool_job> job);

  private:
    explicit zb_worker_pool(size_t queue_limit);
    static void *thread_main(void *pool);
    void work();

    /* The owner's thread (the handle's): filled by start, joined by the
     * destructor.  The workers never read it. */
    std::vector<pthread_t> threads_;

    /* Under m_: the queue, a ring of fixed size (no allocation once the
     * pool runs), and the request to stop. */
    std::mutex m_;
    std::condition_variable has_job_, has_room_;
    std::vector<std::shared_ptr<zb_pool_job>> ring_;
    size_t head_ = 0;
    size_t queued_ = 0;
    bool stopping_ = false;
};

#endif /* ZEBLIB_WORKER_POOL_H */
