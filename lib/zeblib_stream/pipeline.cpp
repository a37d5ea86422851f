/*
 * pipeline.cpp -- the handle's page pipeline as a whole (see pipeline.h):
 * the number of workers, making the pipeline when the handle first has pages
 * for them and releasing it, the calls of stream.h and zeblib.h that lead to
 * its read-ahead and write-behind, and the output that jobs keep for the
 * handle's thread.
 */
#include "pipeline.h"
#include "c_edge.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include <unistd.h>

namespace {

constexpr int kMostThreads = 32;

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

/* The messages of the job whose capture is on the calling thread. */
thread_local std::vector<std::string> *message_capture = nullptr;

/* A message kept with a job, given to the handle's reporter: the one place
 * the pipeline reaches it. */
void report_to_handle(zb_handle *zb, const std::string &text) { zb_report(zb, "%s", text.c_str()); }

/* The jobs the read-ahead and write-behind windows hold together. */
size_t queue_limit(int threads) { return 2 * (static_cast<size_t>(threads) + 1); }

/* The handle's pipeline, made on first use; null when the handle codes its
 * pages itself: one thread asked for, fewer than two workers could be
 * started, or no memory.  When a worker thread cannot be started the handle
 * keeps the ones before it, and counts that many (zb_get_threads); with one
 * or none it takes the one-thread path, as a count of 1 asks for. */
zb_pipeline *pipeline_of(zb_handle *zb)
{
    if (zb->pipeline)
        return zb->pipeline;
    if (zb_get_threads(zb) <= 1)
        return nullptr;
    std::unique_ptr<zb_worker_pool> pool =
        zb_worker_pool::start(zb->threads, queue_limit(zb->threads));
    if (pool && pool->size() < 2)
        pool.reset();
    if (pool) {
        try {
            zb->pipeline = new zb_pipeline(std::move(pool));
        } catch (...) {
            zb->pipeline = nullptr;
        }
    }
    zb->threads = zb->pipeline ? zb->pipeline->pool->size() : 1;
    return zb->pipeline;
}

} // namespace

/* ---- what a job keeps for the handle's thread ---- */

int zb_job_reporter(const char *fmt, ...)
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
        try {
            std::string text(static_cast<size_t>(n) + 1, '\0');
            vsnprintf(text.data(), text.size(), fmt, again);
            text.resize(static_cast<size_t>(n));
            message_capture->push_back(std::move(text));
        } catch (...) { /* no memory: the message is lost, not the work */
        }
    }
    va_end(again);
    va_end(ap);
    return 0;
}

zb_job_capture::zb_job_capture(zb_job_output &out)
    : trace_before_(zb_capture_trace(&out.trace)), messages_before_(message_capture)
{
    message_capture = &out.messages;
}

zb_job_capture::~zb_job_capture()
{
    zb_capture_trace(trace_before_);
    message_capture = messages_before_;
}

void zb_play_job_output(zb_handle *zb, const zb_job_output &out)
{
    if (!out.trace.empty() && zb_trace_file)
        fwrite(out.trace.data(), 1, out.trace.size(), zb_trace_file);
    for (const std::string &m : out.messages)
        report_to_handle(zb, m);
}

/* ---- the whole ---- */

zb_pipeline::zb_pipeline(std::unique_ptr<zb_worker_pool> workers)
    : pool(std::move(workers)), reader(*pool, pool->size()), writer(*pool, pool->size())
{
}

bool zb_pipeline_take(zb_handle *zb, int64_t page, zb_page *slot, int *result, bool *absent,
                      size_t *len, bool *zero)
{
    zb_pipeline *pl = zb->pipeline;
    return pl && pl->reader.take(zb, page, slot, result, absent, len, zero);
}

int zb_store_page(zb_handle *zb, int64_t pagenum, const void *data, size_t len)
{
    zb_pipeline *pl = zb->v->write ? nullptr : pipeline_of(zb);
    if (!pl)
        return zb_update_page(zb, pagenum, data, len);
    /* Pages held ahead for reading may be this one's old bytes. */
    pl->reader.drop(zb);
    return pl->writer.store(zb, pagenum, data, len);
}

int zb_store_page_buffer(zb_handle *zb, int64_t pagenum, zb_page_bytes &buf, size_t len)
{
    zb_pipeline *pl = zb->v->write ? nullptr : pipeline_of(zb);
    if (!pl)
        return zb_update_page(zb, pagenum, buf.data(), len);
    pl->reader.drop(zb);
    return pl->writer.store(zb, pagenum, buf.data(), len, &buf);
}

int zb_pipeline_error(zb_handle *zb)
{
    return zb->pipeline ? zb->pipeline->writer.error_untold() : 0;
}

void zb_pipeline_release(zb_handle *zb)
{
    if (!zb->pipeline)
        return;
    zb->pipeline->writer.settle(zb);
    zb->settle_pages = nullptr;
    zb->pages_pending_through = -1;
    delete zb->pipeline;
    zb->pipeline = nullptr;
}

int zb_set_threads(zb_handle *zb, int threads)
{
    return zb_guard<int>(-1, [&]() -> int {
        if (threads < 0 || threads > kMostThreads) {
            errno = EINVAL;
            return -1;
        }
        const int wanted = threads == 0 ? default_threads() : threads;
        if (zb->pipeline && zb->pipeline->pool->size() != wanted) {
            /* The pages handed over are stored first, and a failure among them
             * stays the handle's. */
            zb->pipeline->writer.settle(zb);
            const int error = zb->pipeline->writer.untold_error();
            const int64_t last_page = zb->pipeline->writer.last_page();
            zb_pipeline_release(zb);
            zb->threads = wanted;
            if (error != 0 || last_page >= 0) {
                if (zb_pipeline *pl = pipeline_of(zb))
                    pl->writer.resume(error, last_page);
            }
            return 0;
        }
        zb->threads = wanted;
        return 0;
    });
}

int zb_get_threads(zb_handle *zb)
{
    return zb_guard<int>(-1, [&]() -> int {
        if (zb->threads == 0)
            zb->threads = default_threads();
        return zb->threads;
    });
}

int zb_read_ahead(zb_handle *zb, const zb_range *ranges, size_t count)
{
    return zb_guard<int>(-1, [&]() -> int {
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
        return pl->reader.announce(zb, ranges, count);
    });
}
