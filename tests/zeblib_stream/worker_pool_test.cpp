/*
 * worker_pool_test.cpp -- the worker pool of the page pipeline on its own:
 * every job submitted is run and finished, through a queue far smaller than
 * the jobs; work that throws marks its job failed and leaves the pool
 * working; a thread that cannot be started leaves the threads started
 * before it, and none gives no pool.
 */
#include "worker_pool.h"

#include "support/sys_faults.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

/* Adds its number to a sum, or throws when asked to. */
struct counting_job final : zb_pool_job {
    counting_job(std::atomic<long> &sum, int n, bool throws) : sum_(sum), n_(n), throws_(throws) {}

  protected:
    void run() override
    {
        if (throws_)
            throw std::runtime_error("coding failed");
        sum_ += n_;
    }

  private:
    std::atomic<long> &sum_;
    const int n_;
    const bool throws_;
};

TEST(WorkerPool, RunsEveryJobThroughASmallQueueAndMarksOnesThatThrow)
{
    std::unique_ptr<zb_worker_pool> pool = zb_worker_pool::start(3, 2);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->size(), 3);
    std::atomic<long> sum{0};
    std::vector<std::shared_ptr<counting_job>> jobs;
    long expected = 0;
    for (int n = 1; n <= 200; n++) {
        const bool throws = n % 7 == 0;
        if (!throws)
            expected += n;
        jobs.push_back(std::make_shared<counting_job>(sum, n, throws));
        pool->submit(jobs.back());
    }
    for (size_t i = 0; i < jobs.size(); i++) {
        SCOPED_TRACE(i + 1);
        jobs[i]->wait();
        EXPECT_TRUE(jobs[i]->finished());
        EXPECT_EQ(jobs[i]->failed(), (i + 1) % 7 == 0);
    }
    EXPECT_EQ(sum.load(), expected);
}

/* Records which of the signals a program waits for are blocked on the
 * thread that runs it. */
struct mask_job final : zb_pool_job {
    bool interrupt = false, terminate = false, hangup = false;

  protected:
    void run() override
    {
        sigset_t now;
        pthread_sigmask(SIG_SETMASK, nullptr, &now);
        interrupt = sigismember(&now, SIGINT) == 1;
        terminate = sigismember(&now, SIGTERM) == 1;
        hangup = sigismember(&now, SIGHUP) == 1;
    }
};

/* A worker never takes a signal meant for the program (a FUSE loop waiting
 * on its own thread would not see it), and the starter's mask is as it
 * was. */
TEST(WorkerPool, WorkersBlockTheProgramsSignals)
{
    /* The signals open on this thread whatever mask the test was started
     * with (one started with them blocked inherits that). */
    sigset_t waited, caller, before, after;
    sigemptyset(&waited);
    sigaddset(&waited, SIGINT);
    sigaddset(&waited, SIGTERM);
    sigaddset(&waited, SIGHUP);
    pthread_sigmask(SIG_UNBLOCK, &waited, &caller);
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    ASSERT_EQ(sigismember(&before, SIGINT), 0);
    std::unique_ptr<zb_worker_pool> pool = zb_worker_pool::start(2, 4);
    ASSERT_NE(pool, nullptr);
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGINT), 0);
    EXPECT_EQ(sigismember(&after, SIGTERM), 0);
    std::vector<std::shared_ptr<mask_job>> jobs;
    for (int i = 0; i < 8; i++) {
        jobs.push_back(std::make_shared<mask_job>());
        pool->submit(jobs.back());
    }
    for (auto &j : jobs) {
        j->wait();
        EXPECT_TRUE(j->interrupt && j->terminate && j->hangup);
    }
    pthread_sigmask(SIG_SETMASK, &caller, nullptr);
}

TEST(WorkerPool, AJobRunOnTheSubmittersThreadFinishesTheSameWay)
{
    std::atomic<long> sum{0};
    counting_job good(sum, 5, false), bad(sum, 6, true);
    EXPECT_FALSE(good.finished());
    good.execute();
    bad.execute();
    EXPECT_TRUE(good.finished() && !good.failed());
    EXPECT_TRUE(bad.finished() && bad.failed());
    EXPECT_EQ(sum.load(), 5);
}

TEST(WorkerPool, AThreadThatCannotStartLeavesTheOnesStartedBefore)
{
    struct row {
        int wanted, failing, size, starts; /* size 0: no pool */
    };
    for (const row &r : {row{4, 1, 0, 1}, row{4, 3, 2, 3}, row{4, 4, 3, 4}, row{2, 0, 2, 2}}) {
        SCOPED_TRACE(std::to_string(r.wanted) + " wanted, start " + std::to_string(r.failing) +
                     " fails");
        zt::thread_start_faults faults(r.failing);
        std::unique_ptr<zb_worker_pool> pool = zb_worker_pool::start(r.wanted, 4);
        EXPECT_EQ(faults.calls(), r.starts);
        if (r.size == 0) {
            EXPECT_EQ(pool, nullptr);
            continue;
        }
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(pool->size(), r.size);
        std::atomic<long> sum{0};
        std::vector<std::shared_ptr<counting_job>> jobs;
        for (int n = 1; n <= 20; n++) {
            jobs.push_back(std::make_shared<counting_job>(sum, n, false));
            pool->submit(jobs.back());
        }
        for (const auto &j : jobs)
            j->wait();
        EXPECT_EQ(sum.load(), 210);
    }
}

} // namespace
