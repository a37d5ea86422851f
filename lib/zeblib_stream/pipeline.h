/*
 * pipeline.h -- a handle's page pipeline, inside the stream layer, in three
 * parts: the worker pool (worker_pool.h), read-ahead (read_ahead.cpp) and
 * write-behind (write_behind.cpp); pipeline.cpp makes and releases it and
 * holds the calls of stream.h and zeblib.h that lead to it.
 *
 * Only the coding runs on the workers, on buffers the jobs own.  What the
 * work does that a caller can see (trace lines, messages to the reporter,
 * the page-write callback, the counters) is kept with the job and played on
 * the handle's thread at the point where a one-thread run does it, so that
 * the output is the same whatever the number of workers.
 */
#ifndef ZEBLIB_PIPELINE_H
#define ZEBLIB_PIPELINE_H

#include "crypto.h"
#include "page_pool.h"
#include "stream.h"
#include "worker_pool.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

/* ---- what a job keeps for the handle's thread ---- */

/* Trace lines and reporter messages of work done ahead of time or on a
 * worker.  Written by the thread that runs the step, read by the handle's
 * thread once the job is finished (the job's completion orders the two). */
struct zb_job_output {
    std::string trace;
    std::vector<std::string> messages;
};

/* Sends the calling thread's trace lines, and the messages given to
 * zb_job_reporter on it, to `out` while it lives. */
class zb_job_capture {
  public:
    explicit zb_job_capture(zb_job_output &out);
    ~zb_job_capture();
    zb_job_capture(const zb_job_capture &) = delete;
    zb_job_capture &operator=(const zb_job_capture &) = delete;

  private:
    std::string *trace_before_;
    std::vector<std::string> *messages_before_;
};

/* The reporter a job's step is given: its messages go to the job of the
 * capture on the calling thread (without one, to stderr). */
int zb_job_reporter(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Plays a job's output on the handle's thread: its trace lines to the trace
 * stream, its messages to the handle's reporter. */
void zb_play_job_output(zb_handle *zb, const zb_job_output &out);

/* ---- read-ahead ---- */

/* A stretch of pages of the announced list, first to last. */
struct zb_page_run {
    int64_t first, last;
};

struct zb_read_job;

/* A reader announces the byte ranges it will read; the pages they touch are
 * located on the handle's thread (through segment access, in the order of
 * the list, a few at a time), and read and decoded on the workers (a driver
 * that cannot tell where a page is has it fetched on the handle's thread).
 * When a read needs one of them, the decoded page takes the place of a
 * load.  Every field is the handle's thread's; the workers reach only the
 * jobs, whose buffers come from the handle's kept ones and go back there
 * when the handle's thread is done with them. */
class zb_reading_ahead {
  public:
    zb_reading_ahead(zb_worker_pool &pool, int threads);

    /* Replaces the announced list (zb_read_ahead): the pages held for the
     * old one that the new one begins with stay, the window is topped up.
     * 0, or -1 with ENOMEM. */
    int announce(zb_handle *zb, const zb_range *ranges, size_t count);
    /* zb_pipeline_take: puts page `page` into the slot when it is held
     * ahead, plays what loading it did, sets the load's results (*zero: a
     * page of zeros, its bytes not in the slot).  False when it is not held
     * ahead, or its decoding failed: the caller loads it. */
    bool take(zb_handle *zb, int64_t page, zb_page *slot, int *result, bool *absent, size_t *len,
              bool *zero);
    /* Lets go of the pages held ahead (a write may have made them old). */
    void drop(zb_handle *zb);

  private:
    using job_ptr = std::shared_ptr<zb_read_job>;
    /* Pages held ahead: at most one per worker and one more, and no more
     * bytes (page buffers and stored forms together) than one page and a
     * half per worker and one more page, so that every worker has a page
     * while the pages of the cache, the workers' and a few more are all a
     * reader holds (under two pages per worker). */
    size_t window_limit() const { return static_cast<size_t>(threads_) + 1; }
    size_t byte_budget(const zb_handle *zb) const
    {
        return (3 * static_cast<size_t>(threads_) / 2 + 1) * zb->image_pagesize;
    }
    bool held(int64_t page) const;
    int64_t next_planned();
    bool fetch_ahead(zb_handle *zb, int64_t page);
    void pump(zb_handle *zb);
    size_t keep_held(zb_handle *zb, const std::deque<job_ptr> &held_ahead);
    bool skip_to(int64_t page);
    void give_back(zb_handle *zb, zb_read_job &job);
    void retire(job_ptr job);
    void reclaim(zb_handle *zb);

    /* Constant after construction. */
    zb_worker_pool &pool_;
    const int threads_;
    /* The handle's thread: the announced pages and where the next fetch
     * comes from. */
    std::vector<zb_page_run> plan_;
    size_t run_ = 0;
    int64_t next_page_ = 0;
    /* The handle's thread: the pages held ahead (fetched, decoding or
     * decoded), in list order, and their bytes.  A job's own fields are the
     * handle's thread's until it is submitted and again once it is
     * finished. */
    std::deque<job_ptr> window_;
    size_t window_bytes_ = 0;
    /* The handle's thread: pages let go before they were taken, until
     * their jobs finish and give their buffers back. */
    std::deque<job_ptr> retired_;
};

/* ---- write-behind ---- */

struct zb_write_job;

/* A writer that fills pages in order hands each full page to the workers,
 * which sign, hash and compress it; the handle's thread stores the coded
 * pages in page order the next time it enters the library, and before
 * anything else reaches the image's segments (the handle's settle_pages
 * hook).  Every field is the handle's thread's. */
class zb_writing_behind {
  public:
    zb_writing_behind(zb_worker_pool &pool, int threads);

    /* zb_store_page with workers: hands the page over when it follows the
     * last one, else stores it now after the ones handed over.  With `own`
     * (a buffer holding the page, data its bytes), a page handed over takes
     * that buffer rather than a copy.  0, or -1 with the error of an
     * earlier page that could not be stored (told once). */
    int store(zb_handle *zb, int64_t pagenum, const void *data, size_t len,
              zb_page_bytes *own = nullptr);
    /* Stores every page handed over, in order. */
    void settle(zb_handle *zb);
    /* -1 with errno set when a page handed over could not be stored since
     * the last time this was told, else 0. */
    int error_untold();
    /* What a pipeline made anew (with another number of workers) takes over
     * from this one: the failure not told yet and the last page. */
    int untold_error() const { return error_; }
    int64_t last_page() const { return last_page_; }
    void resume(int untold_error, int64_t last_page);

  private:
    using job_ptr = std::shared_ptr<zb_write_job>;
    /* Pages handed over and not stored: at most one per worker and one
     * more, and no more bytes (pages and their coded forms, each counted
     * as long as the longest coded form so far) than four pages more than
     * there are workers, so that a writer holds about a page per worker and
     * a few more (the coded forms of pages that compress well are short). */
    size_t window_limit() const { return static_cast<size_t>(threads_) + 1; }
    size_t byte_budget(const zb_handle *zb) const
    {
        return (static_cast<size_t>(threads_) + 4) * zb->image_pagesize;
    }
    bool store_oldest(zb_handle *zb, bool wait);
    int surface();

    /* Constant after construction. */
    zb_worker_pool &pool_;
    const int threads_;
    /* The handle's thread: pages handed over and not stored yet, in page
     * order (a job's own fields as in the read-ahead's window), and their
     * bytes; the longest coded form of a page stored so far, and whether
     * one was. */
    std::deque<job_ptr> pending_;
    size_t pending_bytes_ = 0;
    size_t coded_most_ = 0;
    bool stored_any_ = false;
    /* The handle's thread: the last page handed over or stored. */
    int64_t last_page_ = -1;
    /* The handle's thread: the error of the first page that could not be
     * stored, until told. */
    int error_ = 0;
    /* The handle's thread: a page is being stored, and the segment writes it
     * makes do not settle. */
    bool storing_ = false;
};

/* ---- the whole ---- */

/* Made on the handle's thread when the handle first has pages for workers,
 * released by zb_pipeline_release.  The parts refer to the pool; the jobs
 * they share with it own everything a worker touches, so the order in which
 * the parts go does not matter. */
struct zb_pipeline {
    explicit zb_pipeline(std::unique_ptr<zb_worker_pool> workers);
    /* Made and destroyed on the handle's thread; its queue has its lock. */
    const std::unique_ptr<zb_worker_pool> pool;
    /* The handle's thread (but for what their comments say). */
    zb_reading_ahead reader;
    zb_writing_behind writer;
};

#endif /* ZEBLIB_PIPELINE_H */
