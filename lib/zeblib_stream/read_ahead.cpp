/*
 * read_ahead.cpp -- the read-ahead part of a handle's page pipeline: the
 * announced list of pages, the window of pages fetched for it on the
 * handle's thread and decoded on the workers, and the hand-over of a decoded
 * page to the page cache when a read needs it (see pipeline.h).
 */
#include "pipeline.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

namespace {

/* How far past the pages held ahead a read is still looked for in the
 * announced list before the list is taken to be left. */
constexpr int64_t kPlanSearch = 64;

bool cached(const zb_handle *zb, int64_t page)
{
    for (const zb_page &s : zb->cache_slots)
        if ((s.slot_flags & (ZB_SLOT_ASSIGNED | ZB_SLOT_LOADED)) ==
                (ZB_SLOT_ASSIGNED | ZB_SLOT_LOADED) &&
            s.pagenum == page)
            return true;
    return false;
}

} // namespace

/* A page loaded ahead of its read.  Set up and fetched (or located) on the
 * handle's thread, with buffers from the handle's kept ones; read and
 * decoded by a worker; collected by the handle's thread once finished,
 * which gives its buffers back. */
struct zb_read_job final : zb_pool_job {
    zb_job_output output;
    zb_page_load load; /* its reporter, zb_job_reporter; its counters, the job's */
    zb_page_bytes page;
    std::vector<unsigned char> badflag;
    size_t bytes = 0; /* of the page and its stored form, while in the window */

  protected:
    void run() override
    {
        zb_job_capture capture(output);
        zb_page_load_decode(load);
    }
};

zb_reading_ahead::zb_reading_ahead(zb_worker_pool &pool, int threads)
    : pool_(pool), threads_(threads)
{
}

/* The buffers of a job that is done with them go back to the handle's
 * kept ones (wiped there when they hold secrets). */
void zb_reading_ahead::give_back(zb_handle *zb, zb_read_job &job)
{
    zb_give_page_buffer(zb, job.page, zb_buffer_use::page);
    zb_give_page_buffer(zb, job.load.stored, zb_buffer_use::coded);
}

void zb_reading_ahead::reclaim(zb_handle *zb)
{
    while (!retired_.empty() && retired_.front()->finished()) {
        give_back(zb, *retired_.front());
        retired_.pop_front();
    }
}

/* A job let go before it was taken: its buffers come back once it is
 * finished (a worker may still be reading into them). */
void zb_reading_ahead::retire(job_ptr job)
{
    try {
        retired_.push_back(std::move(job));
    } catch (...) { /* not kept: its buffers go back to the system */
    }
}

void zb_reading_ahead::drop(zb_handle *zb)
{
    for (job_ptr &j : window_)
        retire(std::move(j));
    window_.clear();
    window_bytes_ = 0;
    reclaim(zb);
}

bool zb_reading_ahead::held(int64_t page) const
{
    for (const auto &j : window_)
        if (j->load.pagenum == page)
            return true;
    return false;
}

/* The next page of the list, or -1 at its end. */
int64_t zb_reading_ahead::next_planned()
{
    while (run_ < plan_.size()) {
        const zb_page_run &r = plan_[run_];
        if (next_page_ < r.first)
            next_page_ = r.first;
        if (next_page_ <= r.last)
            return next_page_++;
        run_++;
    }
    return -1;
}

/* Fetches a page's stored bytes now, as a one-thread run would when the
 * page is read, and hands the decoding to the workers.  What the fetch
 * reports and counts goes to the job, through its load, and reaches the
 * handle when the page is taken.  False when no memory could be had. */
bool zb_reading_ahead::fetch_ahead(zb_handle *zb, int64_t page)
{
    job_ptr job;
    try {
        job = std::make_shared<zb_read_job>();
        job->page = zb_take_page_buffer(zb, zb->image_pagesize, zb_buffer_use::page);
        job->badflag = zb->badflag;
    } catch (...) {
        if (job)
            give_back(zb, *job);
        return false;
    }
    zb_page_load_setup(zb, job->load, page, job->page.data(), job->page.size());
    job->load.whole_slot = true; /* the buffer becomes a slot's */
    job->load.badflag = job->badflag.data();
    job->load.report = zb_job_reporter;
    {
        zb_job_capture capture(job->output);
        zb_page_load_fetch(zb, job->load);
    }
    job->bytes = job->page.size() + job->load.stored.size();
    try {
        window_.push_back(job);
    } catch (...) {
        give_back(zb, *job);
        return false; /* the read loads the page itself, with the fetch's output */
    }
    window_bytes_ += job->bytes;
    if (zb_page_load_pending(job->load))
        pool_.submit(job);
    else
        job->mark_finished();
    return true;
}

/* Keeps the window full: the next pages of the list that are not in the
 * cache or the window already. */
void zb_reading_ahead::pump(zb_handle *zb)
{
    reclaim(zb);
    while (window_.size() < window_limit() &&
           (window_.empty() || window_bytes_ + zb->image_pagesize <= byte_budget(zb))) {
        const int64_t page = next_planned();
        if (page < 0)
            return;
        if (cached(zb, page) || held(page))
            continue;
        if (!fetch_ahead(zb, page))
            return;
    }
}

/* Puts back the pages held ahead for an earlier list that the new list
 * begins with, in its order, as if fetched for it (a reader that announces
 * the next stretch as it goes keeps its pages): how many of them, from the
 * first. */
size_t zb_reading_ahead::keep_held(zb_handle *zb, const std::deque<job_ptr> &held_ahead)
{
    size_t i = 0;
    while (i < held_ahead.size()) {
        const size_t run = run_;
        const int64_t next = next_page_;
        const int64_t page = next_planned();
        if (page < 0)
            return i;
        if (page == held_ahead[i]->load.pagenum) {
            window_.push_back(held_ahead[i]);
            window_bytes_ += held_ahead[i]->bytes;
            i++;
            continue;
        }
        if (cached(zb, page))
            continue; /* skipped, as the window skips it */
        run_ = run;
        next_page_ = next;
        return i;
    }
    return i;
}

/* Moves the list's position to `page` when it comes within the next
 * kPlanSearch pages; false when it does not. */
bool zb_reading_ahead::skip_to(int64_t page)
{
    size_t run = run_;
    int64_t next = next_page_;
    int64_t looked = 0;
    while (run < plan_.size() && looked < kPlanSearch) {
        const zb_page_run &r = plan_[run];
        next = std::max(next, r.first);
        if (page >= next && page <= r.last && page - next < kPlanSearch - looked) {
            run_ = run;
            next_page_ = page;
            return true;
        }
        looked += r.last >= next ? r.last - next + 1 : 0;
        run++;
    }
    return false;
}

int zb_reading_ahead::announce(zb_handle *zb, const zb_range *ranges, size_t count)
{
    /* The pages held ahead stay for now: the new list may begin with them. */
    std::deque<job_ptr> held_ahead;
    held_ahead.swap(window_);
    window_bytes_ = 0;
    plan_.clear();
    run_ = 0;
    next_page_ = 0;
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
            if (!plan_.empty() && first >= plan_.back().first && first <= plan_.back().last + 1) {
                plan_.back().last = std::max(plan_.back().last, last);
                continue;
            }
            plan_.push_back({first, last});
        }
    } catch (...) {
        plan_.clear();
        errno = ENOMEM;
        return -1;
    }
    /* The rest of the pages held ahead are let go. */
    for (size_t i = keep_held(zb, held_ahead); i < held_ahead.size(); i++)
        retire(std::move(held_ahead[i]));
    pump(zb);
    return 0;
}

bool zb_reading_ahead::take(zb_handle *zb, int64_t page, zb_page *slot, int *result, bool *absent,
                            size_t *len, bool *zero)
{
    if (plan_.empty())
        return false;
    const auto find = [this, page] {
        return std::find_if(window_.begin(), window_.end(),
                            [page](const job_ptr &j) { return j->load.pagenum == page; });
    };
    auto at = find();
    if (at == window_.end()) {
        if (!skip_to(page))
            return false;
        drop(zb);
        pump(zb);
        at = find();
        if (at == window_.end())
            return false;
    }
    job_ptr job = *at;
    /* The pages before it in the window were passed by the reader. */
    for (auto it = window_.begin(); it != at; ++it) {
        window_bytes_ -= (*it)->bytes;
        retire(std::move(*it));
    }
    window_.erase(window_.begin(), at + 1);
    /* The workers get the next pages before this one is waited for.  Its
     * bytes still count: its page is about to replace the slot's. */
    pump(zb);
    job->wait();
    window_bytes_ -= job->bytes;
    if (job->failed()) {
        /* Nothing the decoding made is used; the read loads the page and
         * gives the output of that load. */
        give_back(zb, *job);
        return false;
    }

    std::swap(slot->page_data, job->page);
    zb_play_job_output(zb, job->output);
    zb->pages_read += job->load.pages_read;
    zb->pages_decompressed += job->load.pages_decompressed;
    zb->bytes_copied += job->load.bytes_copied;
    *result = job->load.result;
    *absent = job->load.absent;
    *len = job->load.page_len;
    *zero = job->load.result == 0 && job->load.zero;
    /* The slot's old buffer and the stored form serve the next pages. */
    give_back(zb, *job);
    pump(zb);
    return true;
}
