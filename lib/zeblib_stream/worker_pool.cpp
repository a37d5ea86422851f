/*
 * worker_pool.cpp -- the worker threads of a handle's page pipeline and the
 * completion of the jobs they run (see worker_pool.h).
 */
#include "worker_pool.h"

#include "zb_sys.h"

#include <signal.h>

#include <algorithm>
#include <new>

void zb_pool_job::wait()
{
    std::unique_lock<std::mutex> lock(m_);
    finished_cv_.wait(lock, [this] { return finished_; });
}

bool zb_pool_job::finished()
{
    std::lock_guard<std::mutex> lock(m_);
    return finished_;
}

bool zb_pool_job::failed()
{
    std::lock_guard<std::mutex> lock(m_);
    return failed_;
}

void zb_pool_job::execute() noexcept
{
    bool threw = false;
    try {
        run();
    } catch (...) {
        threw = true;
    }
    mark_finished(threw);
}

void zb_pool_job::mark_finished(bool failed)
{
    /* Told under the lock: a waiter that sees the job finished may let go
     * of it at once. */
    std::lock_guard<std::mutex> lock(m_);
    finished_ = true;
    failed_ = failed;
    finished_cv_.notify_all();
}

zb_worker_pool::zb_worker_pool(size_t queue_limit) : ring_(std::max<size_t>(queue_limit, 1)) {}

std::unique_ptr<zb_worker_pool> zb_worker_pool::start(int wanted, size_t queue_limit) noexcept
{
    std::unique_ptr<zb_worker_pool> pool;
    try {
        pool.reset(new zb_worker_pool(queue_limit));
        pool->threads_.reserve(static_cast<size_t>(std::max(wanted, 0)));
    } catch (...) {
        return nullptr;
    }
    /* The workers start with every signal blocked (a thread inherits its
     * creator's mask): a signal meant for the program, such as the Ctrl-C a
     * FUSE loop or a tool waits for, goes to one of the program's own
     * threads, never to a worker that would leave it unseen. */
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    for (int i = 0; i < wanted; i++) {
        pthread_t thread;
        if (zb_sys.thread_create(&thread, nullptr, thread_main, pool.get()) != 0)
            break; /* no more threads to be had: the ones started do the work */
        pool->threads_.push_back(thread);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pool->threads_.empty())
        return nullptr;
    return pool;
}

zb_worker_pool::~zb_worker_pool()
{
    {
        std::lock_guard<std::mutex> lock(m_);
        stopping_ = true;
        while (queued_ > 0) {
            std::shared_ptr<zb_pool_job> job = std::move(ring_[head_]);
            head_ = (head_ + 1) % ring_.size();
            queued_--;
            job->mark_finished(true);
        }
    }
    has_job_.notify_all();
    for (pthread_t thread : threads_)
        pthread_join(thread, nullptr);
}

void zb_worker_pool::submit(std::shared_ptr<zb_pool_job> job)
{
    {
        std::unique_lock<std::mutex> lock(m_);
        has_room_.wait(lock, [this] { return queued_ < ring_.size(); });
        ring_[(head_ + queued_) % ring_.size()] = std::move(job);
        queued_++;
    }
    has_job_.notify_one();
}

void *zb_worker_pool::thread_main(void *pool)
{
    static_cast<zb_worker_pool *>(pool)->work();
    return nullptr;
}

void zb_worker_pool::work()
{
    for (;;) {
        std::shared_ptr<zb_pool_job> job;
        {
            std::unique_lock<std::mutex> lock(m_);
            has_job_.wait(lock, [this] { return stopping_ || queued_ > 0; });
            if (queued_ == 0)
                return;
            job = std::move(ring_[head_]);
            head_ = (head_ + 1) % ring_.size();
            queued_--;
        }
        has_room_.notify_one();
        job->execute();
    }
}
