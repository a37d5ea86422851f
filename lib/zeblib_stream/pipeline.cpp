/*
 * pipeline.cpp -- the handle's worker threads for page coding.
 *
 * Read-ahead: a reader announces the byte ranges it will read; the pages
 * they touch are fetched on the handle's thread (through segment access, in
 * the order of the list, a few at a time) and decoded on the workers.  When
 * a read needs one of them, the decoded page takes the place of a load.
 *
 * Write-behind: a writer that fills pages in order hands each full page to
 * the workers, which sign, hash and compress it; the handle's thread stores
 * the coded pages in page order the next time it enters the library, and
 * before anything else touches the image's segments.
 *
 * Only the coding runs on the workers, on buffers the jobs own.  What the
 * work does to the handle that a caller can see (trace lines, messages to the
 * reporter, the page-write callback, the counters) is kept with the job and
 * played on the handle's thread at the point where a one-thread run does it,
 * so that the output is the same whatever the number of workers.
 */
#include "stream.h"

#include "crypto.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kMostThreads = 32;
/* How far past the pages held ahead a read is still looked for in the
 * announced list before the list is taken to be left. */
constexpr int64_t kPlanSearch = 64;
/* Stored forms of decoded pages kept for reuse: one for every page the
 * window can hold, so that a reader that keeps it full maps none anew. */

/* ZEBLIB_THREADS when it holds a count from 1 to 32 (larger ones are cut to
 * 32), else the number of online processors, at most 32. */
int default_threads()
{
    if (const char *s = getenv("ZEBLIB_THREADS")) {
        char *end = nullptr;
        long n = strtol(s, &end, 10);
        if (end != s && *end == 0 && n >= 1)
            return n > kMostThreads ? kMostThreads : static_cast<int>(n);
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online < 1)
        return 1;
    return online > kMostThreads ? kMostThreads : static_cast<int>(online);
}

/* Messages of work done ahead of time or on a worker go to the job that
 * did it, through this reporter; without a job on the thread they go out at
 * once. */
thread_local std::vector<std::string> *message_capture = nullptr;

int capture_report(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (!message_capture) {
        vfprintf(stderr, fmt, ap);
        va_end(ap);
        return 0;
    }
    va_list again;
    va_copy(again, ap);
    const int n = vsnprintf(nullptr, 0, fmt, ap);
    if (n > 0) {
        std::string text(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(text.data(), text.size(), fmt, again);
        text.resize(static_cast<size_t>(n));
        message_capture->push_back(std::move(text));
    }
    va_end(again);
    va_end(ap);
    return 0;
}

/* Sends the calling thread's trace lines and messages to a job while it
 * lives. */
class capture {
  public:
    capture(std::string &trace, std::vector<std::string> &messages)
        : trace_before_(zb_capture_trace(&trace)), messages_before_(message_capture)
    {
        message_capture = &messages;
    }
    ~capture()
    {
        zb_capture_trace(trace_before_);
        message_capture = messages_before_;
    }
    capture(const capture &) = delete;
    capture &operator=(const capture &) = delete;

  private:
    std::string *trace_before_;
    std::vector<std::string> *messages_before_;
};

/* What a job did that the caller sees, played on the handle's thread. */
void play(zb_handle *zb, const std::string &trace, const std::vector<std::string> &messages)
{
    if (!trace.empty() && zb_trace_file)
        fwrite(trace.data(), 1, trace.size(), zb_trace_file);
    for (const std::string &m : messages)
        zb_report(zb, "%s", m.c_str());
}

struct job_base {
    bool done = false; /* guarded by the pipeline's mutex */
    std::string trace;
    std::vector<std::string> messages;
};

/* A page loaded ahead of its read. */
struct read_job : job_base {
    zb_page_load load;
    zb_page_bytes page;
    std::vector<unsigned char> badflag;
    uint64_t pages_read = 0;
    size_t bytes = 0; /* of the page and its stored form, while in the window */
};

/* A full page handed over for storing. */
struct write_job : job_base {
    zb_page_store store;
};

/* A stretch of pages of the announced list, first to last. */
struct page_run {
    int64_t first, last;
};

} // namespace

struct zb_pipeline {
    explicit zb_pipeline(int n) : threads(n)
    {
        for (int i = 0; i < n; i++)
            workers.emplace_back([this] { work(); });
    }
    ~zb_pipeline()
    {
        {
            std::lock_guard<std::mutex> lock(m);
            tasks.clear();
            stopping = true;
        }
        work_cv.notify_all();
        for (std::thread &t : workers)
            t.join();
    }
    zb_pipeline(const zb_pipeline &) = delete;
    zb_pipeline &operator=(const zb_pipeline &) = delete;

    void work()
    {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(m);
                work_cv.wait(lock, [this] { return stopping || !tasks.empty(); });
                if (tasks.empty())
                    return;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            task();
            done_cv.notify_all();
        }
    }

    template <class Job> void submit(const std::shared_ptr<Job> &job, void (*step)(Job &))
    {
        {
            std::lock_guard<std::mutex> lock(m);
            tasks.push_back([this, job, step] {
                {
                    capture c(job->trace, job->messages);
                    step(*job);
                }
                std::lock_guard<std::mutex> done_lock(m);
                recycle(*job);
                job->done = true;
            });
        }
        work_cv.notify_one();
    }

    /* A decoded page's stored form is kept for the next fetch, rather than
     * given back to the system and mapped anew (called with m held). */
    void recycle(read_job &job)
    {
        if (spare_stored.size() <= static_cast<size_t>(threads) && !job.load.stored.empty()) {
            spare_stored.push_back(std::move(job.load.stored));
            job.load.stored = zb_page_bytes();
        }
    }
    void recycle(write_job &) {}

    zb_page_bytes take_stored()
    {
        std::lock_guard<std::mutex> lock(m);
        if (spare_stored.empty())
            return {};
        zb_page_bytes b = std::move(spare_stored.back());
        spare_stored.pop_back();
        return b;
    }

    void wait(job_base &job)
    {
        std::unique_lock<std::mutex> lock(m);
        done_cv.wait(lock, [&job] { return job.done; });
    }

    bool finished(job_base &job)
    {
        std::lock_guard<std::mutex> lock(m);
        return job.done;
    }

    const int threads;
    std::mutex m;
    std::condition_variable work_cv, done_cv;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    std::vector<std::thread> workers;

    /* Read-ahead: the announced pages, where the next fetch comes from, and
     * the pages held ahead (fetched, decoding or decoded), in list order. */
    std::vector<page_run> plan;
    size_t run = 0;
    int64_t next_page = 0;
    std::deque<std::shared_ptr<read_job>> window;
    size_t window_bytes = 0;
    /* Buffers for reuse: the page buffer a slot gives up, while the window
     * is topped up (the handle's thread only), and stored forms the workers
     * are done with (under m). */
    zb_page_bytes spare_page;
    std::vector<zb_page_bytes> spare_stored;

    /* Write-behind: pages handed over and not stored yet, in page order;
     * the last page handed over or stored; the error of the first page that
     * could not be stored. */
    std::deque<std::shared_ptr<write_job>> pending;
    int64_t last_page = -1;
    int error = 0;
    bool storing = false;
};

namespace {

/* Pages held ahead: at most one per worker and one more, and no more bytes
 * (page buffers and stored forms together) than one page per worker and a
 * half, so that the pages of the cache, the workers' and a few more are all
 * a reader holds. */
size_t read_window(const zb_pipeline &pl) { return static_cast<size_t>(pl.threads) + 1; }
size_t read_budget(const zb_pipeline &pl, const zb_handle *zb)
{
    return static_cast<size_t>(pl.threads) * zb->image_pagesize + zb->image_pagesize / 2;
}
size_t write_window(const zb_pipeline &pl) { return static_cast<size_t>(pl.threads) + 1; }

zb_pipeline *pipeline_of(zb_handle *zb)
{
    if (zb->pipeline)
        return zb->pipeline;
    if (zb_get_threads(zb) <= 1)
        return nullptr;
    try {
        zb->pipeline = new zb_pipeline(zb->threads);
    } catch (...) { /* no memory or no threads: the handle codes pages itself */
        zb->pipeline = nullptr;
    }
    return zb->pipeline;
}

void decode_step(read_job &job) { zb_page_load_decode(job.load); }

void code_step(write_job &job) { zb_page_store_code(job.store); }

/* ---- read-ahead ---- */

void drop_window(zb_pipeline &pl)
{
    pl.window.clear();
    pl.window_bytes = 0;
}

/* Pages of an image with a key installed (decrypted, or to be written
 * encrypted) are wiped when they are let go. */
bool holds_secrets(zb_handle *zb) { return zb_crypto_key_loaded(zb->crypto); }

bool cached(const zb_handle *zb, int64_t page)
{
    for (const zb_page &s : zb->cache_slots)
        if ((s.slot_flags & (ZB_SLOT_ASSIGNED | ZB_SLOT_LOADED)) ==
                (ZB_SLOT_ASSIGNED | ZB_SLOT_LOADED) &&
            s.pagenum == page)
            return true;
    return false;
}

bool held(const zb_pipeline &pl, int64_t page)
{
    for (const auto &j : pl.window)
        if (j->load.pagenum == page)
            return true;
    return false;
}

/* The next page of the list, or -1 at its end. */
int64_t next_planned(zb_pipeline &pl)
{
    while (pl.run < pl.plan.size()) {
        const page_run &r = pl.plan[pl.run];
        if (pl.next_page < r.first)
            pl.next_page = r.first;
        if (pl.next_page <= r.last)
            return pl.next_page++;
        pl.run++;
    }
    return -1;
}

/* Fetches a page's stored bytes now, as a one-thread run would when the
 * page is read, and hands the decoding to the workers.  False when no
 * buffer could be had. */
bool fetch_ahead(zb_handle *zb, zb_pipeline &pl, int64_t page)
{
    auto job = std::make_shared<read_job>();
    try {
        if (pl.spare_page.size() == zb->image_pagesize)
            job->page.swap(pl.spare_page);
        else
            job->page.resize(zb->image_pagesize);
        job->badflag = zb->badflag;
    } catch (...) {
        return false;
    }
    job->load.stored = pl.take_stored();
    zb_page_load_setup(zb, job->load, page, job->page.data(), job->page.size());
    job->load.badflag = job->badflag.data();
    job->load.report = capture_report;
    {
        capture c(job->trace, job->messages);
        const zb_reporter_fn reporter = zb->reporter;
        const uint64_t pages_read = zb->pages_read;
        zb->reporter = capture_report;
        zb_page_load_fetch(zb, job->load);
        zb->reporter = reporter;
        job->pages_read = zb->pages_read - pages_read;
        zb->pages_read = pages_read;
    }
    job->bytes = job->page.size() + job->load.stored.size();
    pl.window.push_back(job);
    pl.window_bytes += job->bytes;
    if (job->load.decode)
        pl.submit<read_job>(job, decode_step);
    else
        job->done = true;
    return true;
}

/* Keeps the window full: the next pages of the list that are not in the
 * cache or the window already. */
void pump(zb_handle *zb, zb_pipeline &pl)
{
    while (pl.window.size() < read_window(pl) &&
           (pl.window.empty() || pl.window_bytes + zb->image_pagesize <= read_budget(pl, zb))) {
        const int64_t page = next_planned(pl);
        if (page < 0)
            return;
        if (cached(zb, page) || held(pl, page))
            continue;
        if (!fetch_ahead(zb, pl, page))
            return;
    }
}

/* Puts back the pages held ahead for an earlier list that the new list
 * begins with, in its order, as if fetched for it (a reader that announces
 * the next stretch as it goes keeps its pages); the others are let go. */
void keep_held(zb_handle *zb, zb_pipeline &pl, std::deque<std::shared_ptr<read_job>> &held_ahead)
{
    size_t i = 0;
    while (i < held_ahead.size()) {
        const size_t run = pl.run;
        const int64_t next = pl.next_page;
        const int64_t page = next_planned(pl);
        if (page < 0)
            return;
        if (page == held_ahead[i]->load.pagenum) {
            pl.window.push_back(held_ahead[i]);
            pl.window_bytes += held_ahead[i]->bytes;
            i++;
            continue;
        }
        if (cached(zb, page))
            continue; /* skipped, as the window skips it */
        pl.run = run;
        pl.next_page = next;
        return;
    }
}

/* Moves the list's position to `page` when it comes within the next
 * kPlanSearch pages; false when it does not. */
bool skip_to(zb_pipeline &pl, int64_t page)
{
    size_t run = pl.run;
    int64_t next = pl.next_page;
    int64_t looked = 0;
    while (run < pl.plan.size() && looked < kPlanSearch) {
        const page_run &r = pl.plan[run];
        next = std::max(next, r.first);
        if (page >= next && page <= r.last && page - next < kPlanSearch - looked) {
            pl.run = run;
            pl.next_page = page;
            return true;
        }
        looked += r.last >= next ? r.last - next + 1 : 0;
        run++;
    }
    return false;
}

/* ---- write-behind ---- */

/* -1 with the error of a page that could not be stored, which is then told:
 * the caller learns of each failure once, as from a write that fails at
 * once (the handle keeps it for zb_purge and zb_close). */
int surface(zb_pipeline &pl)
{
    errno = pl.error;
    pl.error = 0;
    return -1;
}

/* Stores the oldest page handed over, waiting for its coding when `wait`;
 * false when it is not coded yet. */
bool store_oldest(zb_handle *zb, zb_pipeline &pl, bool wait)
{
    std::shared_ptr<write_job> job = pl.pending.front();
    if (wait)
        pl.wait(*job);
    else if (!pl.finished(*job))
        return false;
    pl.pending.pop_front();
    play(zb, job->trace, job->messages);
    pl.storing = true;
    errno = 0;
    const int r = zb_page_store_finish(zb, job->store);
    pl.storing = false;
    if (r != 0) {
        if (errno == 0)
            errno = EIO;
        if (pl.error == 0)
            pl.error = errno;
        zb_note_write_failure(zb);
    }
    if (pl.pending.empty())
        zb->settle_pages = nullptr;
    if (holds_secrets(zb) && !job->store.copy.empty())
        OPENSSL_cleanse(job->store.copy.data(), job->store.copy.size());
    return true;
}

void settle(zb_handle *zb)
{
    zb_pipeline *pl = zb->pipeline;
    if (!pl || pl->storing)
        return;
    while (!pl->pending.empty())
        store_oldest(zb, *pl, true);
}

} // namespace

bool zb_pipeline_take(zb_handle *zb, int64_t page, zb_page *slot, int *result, bool *absent,
                      size_t *len)
{
    zb_pipeline *pl = zb->pipeline;
    if (!pl || pl->plan.empty())
        return false;
    auto at = std::find_if(pl->window.begin(), pl->window.end(),
                           [page](const auto &j) { return j->load.pagenum == page; });
    if (at == pl->window.end()) {
        if (!skip_to(*pl, page))
            return false;
        drop_window(*pl);
        pump(zb, *pl);
        at = std::find_if(pl->window.begin(), pl->window.end(),
                          [page](const auto &j) { return j->load.pagenum == page; });
        if (at == pl->window.end())
            return false;
    }
    std::shared_ptr<read_job> job = *at;
    for (auto it = pl->window.begin(); it != at; ++it)
        pl->window_bytes -= (*it)->bytes;
    pl->window.erase(pl->window.begin(), at + 1);
    /* The workers get the next pages before this one is waited for.  Its
     * bytes still count: its page is about to replace the slot's. */
    pump(zb, *pl);
    pl->wait(*job);
    pl->window_bytes -= job->bytes;

    std::swap(slot->page_data, job->page);
    play(zb, job->trace, job->messages);
    zb->pages_read += job->pages_read;
    zb->pages_decompressed += job->load.pages_decompressed;
    zb->bytes_copied += job->load.bytes_copied;
    *result = job->load.result;
    *absent = job->load.absent;
    *len = job->load.page_len;
    /* The slot's old buffer goes to the next page fetched ahead, when there
     * is room for one; otherwise it is let go. */
    if (holds_secrets(zb) && !job->page.empty())
        OPENSSL_cleanse(job->page.data(), job->page.size());
    pl->spare_page.swap(job->page);
    pump(zb, *pl);
    zb_page_bytes().swap(pl->spare_page);
    return true;
}

int zb_store_page(zb_handle *zb, int64_t pagenum, const void *data, size_t len)
{
    zb_pipeline *pl = zb->v->write ? nullptr : pipeline_of(zb);
    if (!pl)
        return zb_update_page(zb, pagenum, data, len);
    /* Pages held ahead for reading may be this one's old bytes. */
    drop_window(*pl);
    if (pl->error != 0)
        return surface(*pl);
    if (pagenum != pl->last_page + 1) {
        /* Not the next page in order: stored now, after the ones before. */
        settle(zb);
        pl->last_page = pagenum;
        if (pl->error != 0)
            return surface(*pl);
        return zb_update_page(zb, pagenum, data, len);
    }
    while (!pl->pending.empty() && store_oldest(zb, *pl, false)) {
    }
    while (pl->pending.size() >= write_window(*pl))
        store_oldest(zb, *pl, true);
    if (pl->error != 0)
        return surface(*pl);
    auto job = std::make_shared<write_job>();
    try {
        job->store.copy.assign(static_cast<const unsigned char *>(data),
                               static_cast<const unsigned char *>(data) + len);
    } catch (...) {
        settle(zb);
        pl->last_page = pagenum;
        return zb_update_page(zb, pagenum, data, len);
    }
    zb_page_store_setup(zb, job->store, pagenum, job->store.copy.data(), len);
    pl->pending.push_back(job);
    pl->submit<write_job>(job, code_step);
    pl->last_page = pagenum;
    zb->settle_pages = settle;
    return 0;
}

int zb_pipeline_error(zb_handle *zb)
{
    if (zb->pipeline && zb->pipeline->error != 0)
        return surface(*zb->pipeline);
    return 0;
}

void zb_pipeline_release(zb_handle *zb)
{
    if (!zb->pipeline)
        return;
    settle(zb);
    zb->settle_pages = nullptr;
    delete zb->pipeline;
    zb->pipeline = nullptr;
}

int zb_set_threads(zb_handle *zb, int threads)
{
    if (threads < 0 || threads > kMostThreads) {
        errno = EINVAL;
        return -1;
    }
    const int wanted = threads == 0 ? default_threads() : threads;
    if (zb->pipeline && zb->pipeline->threads != wanted) {
        /* The pages handed over are stored first, and a failure among them
         * stays the handle's. */
        const int error = zb->pipeline->error;
        const int64_t last_page = zb->pipeline->last_page;
        zb_pipeline_release(zb);
        zb->threads = wanted;
        if (error != 0 || last_page >= 0) {
            if (zb_pipeline *pl = pipeline_of(zb)) {
                pl->error = error;
                pl->last_page = last_page;
            }
        }
        return 0;
    }
    zb->threads = wanted;
    return 0;
}

int zb_get_threads(zb_handle *zb)
{
    if (zb->threads == 0)
        zb->threads = default_threads();
    return zb->threads;
}

int zb_read_ahead(zb_handle *zb, const zb_range *ranges, size_t count)
{
    if (count > 0 && !ranges) {
        errno = EINVAL;
        return -1;
    }
    /* Drivers that read bytes themselves have no pages to decode. */
    if (zb->v->read || zb->image_pagesize == 0)
        return 0;
    zb_settle_pages(zb);
    zb_pipeline *pl = zb->pipeline;
    if (!pl && count > 0)
        pl = pipeline_of(zb);
    if (!pl)
        return 0;
    /* The pages held ahead stay for now: the new list may begin with them. */
    std::deque<std::shared_ptr<read_job>> held_ahead;
    held_ahead.swap(pl->window);
    drop_window(*pl);
    pl->plan.clear();
    pl->run = 0;
    pl->next_page = 0;
    const uint64_t ps = zb->image_pagesize;
    const uint64_t size = zb->image_size;
    try {
        for (size_t i = 0; i < count; i++) {
            const zb_range &r = ranges[i];
            if (r.length == 0 || r.offset >= size)
                continue;
            const uint64_t end = r.length > size - r.offset ? size : r.offset + r.length;
            const auto first = static_cast<int64_t>(r.offset / ps);
            const auto last = static_cast<int64_t>((end - 1) / ps);
            /* A run that continues the one before joins it. */
            if (!pl->plan.empty() && first >= pl->plan.back().first &&
                first <= pl->plan.back().last + 1) {
                pl->plan.back().last = std::max(pl->plan.back().last, last);
                continue;
            }
            pl->plan.push_back({first, last});
        }
    } catch (...) {
        pl->plan.clear();
        errno = ENOMEM;
        return -1;
    }
    keep_held(zb, *pl, held_ahead);
    pump(zb, *pl);
    return 0;
}
