/*
 * write_behind.cpp -- the write-behind part of a handle's page pipeline:
 * full pages handed to the workers in page order, coded there, and stored
 * in that order on the handle's thread before anything else reaches the
 * image's segments (see pipeline.h).
 */
#include "pipeline.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <new>

/* A full page handed over for storing.  Set up on the handle's thread (the
 * page's bytes copied into the job); coded by a worker; stored by the
 * handle's thread once finished. */
struct zb_write_job final : zb_pool_job {
    zb_job_output output;
    zb_page_store store;

  protected:
    void run() override
    {
        zb_job_capture capture(output);
        zb_page_store_code(store);
    }
};

namespace {

/* The handle's settle_pages hook while pages are handed over. */
void settle_hook(zb_handle *zb)
{
    if (zb->pipeline)
        zb->pipeline->writer.settle(zb);
}

} // namespace

zb_writing_behind::zb_writing_behind(zb_worker_pool &pool, int threads)
    : pool_(pool), threads_(threads)
{
}

/* -1 with the error of a page that could not be stored, which is then told:
 * the caller learns of each failure once, as from a write that fails at
 * once (the handle keeps it for zb_purge and zb_close). */
int zb_writing_behind::surface()
{
    errno = error_;
    error_ = 0;
    return -1;
}

/* Stores the oldest page handed over, waiting for its coding when `wait`;
 * false when it is not coded yet. */
bool zb_writing_behind::store_oldest(zb_handle *zb, bool wait)
{
    job_ptr job = pending_.front();
    if (wait)
        job->wait();
    else if (!job->finished())
        return false;
    pending_.pop_front();
    if (job->failed()) {
        /* Nothing the worker made is used: the page is coded again here,
         * its output going out as it is made. */
        zb_page_store_uncode(job->store);
        zb_page_store_code(job->store);
    } else {
        zb_play_job_output(zb, job->output);
    }
    storing_ = true;
    errno = 0;
    const int r = zb_page_store_finish(zb, job->store);
    storing_ = false;
    if (r != 0) {
        if (errno == 0)
            errno = EIO;
        if (error_ == 0)
            error_ = errno;
        zb_note_write_failure(zb);
    }
    if (pending_.empty())
        zb->settle_pages = nullptr;
    if (zb_pages_hold_secrets(zb) && !job->store.copy.empty())
        OPENSSL_cleanse(job->store.copy.data(), job->store.copy.size());
    return true;
}

void zb_writing_behind::settle(zb_handle *zb)
{
    if (storing_)
        return;
    while (!pending_.empty())
        store_oldest(zb, true);
}

int zb_writing_behind::error_untold() { return error_ != 0 ? surface() : 0; }

void zb_writing_behind::resume(int untold_error, int64_t last_page)
{
    error_ = untold_error;
    last_page_ = last_page;
}

int zb_writing_behind::store(zb_handle *zb, int64_t pagenum, const void *data, size_t len)
{
    if (error_ != 0)
        return surface();
    if (pagenum != last_page_ + 1) {
        /* Not the next page in order: stored now, after the ones before. */
        settle(zb);
        last_page_ = pagenum;
        if (error_ != 0)
            return surface();
        return zb_update_page(zb, pagenum, data, len);
    }
    while (!pending_.empty() && store_oldest(zb, false)) {
    }
    while (pending_.size() >= window_limit())
        store_oldest(zb, true);
    if (error_ != 0)
        return surface();
    job_ptr job;
    try {
        job = std::make_shared<zb_write_job>();
        job->store.copy.assign(static_cast<const unsigned char *>(data),
                               static_cast<const unsigned char *>(data) + len);
        pending_.push_back(job);
    } catch (...) {
        /* No memory for the hand-over: stored now, after the ones before. */
        settle(zb);
        last_page_ = pagenum;
        return zb_update_page(zb, pagenum, data, len);
    }
    zb_page_store_setup(zb, job->store, pagenum, job->store.copy.data(), len);
    pool_.submit(job);
    last_page_ = pagenum;
    zb->settle_pages = settle_hook;
    return 0;
}
