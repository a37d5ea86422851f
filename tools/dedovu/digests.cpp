/*
 * digests.cpp -- the digest workers: one thread per whole-image digest,
 * and one for page digests when asked, each walking the same list of
 * buffers in order.  A buffer leaves the list when every worker is done
 * with it.  The workers block the signals the tool handles, so that an
 * interrupt always reaches the copying thread's checks.
 */
#include "digests.h"

#include <zeblib.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <memory>

namespace dedovu {

namespace {

// Computes several digests of one stream of buffers at once, with a thread for each digest.
// submit() queues a buffer under a ticket, each worker takes the jobs in ticket order and counts
// them in its own done_ entry, and wait() holds the caller back until all those counts have passed
// a ticket. The queue, the counts and closing_ are shared under mutex_, with changed_ signalling
// their changes, while the hashing runs outside the lock. finish() lets the workers drain the
// queue, joins them and returns what they stored as they ended.
struct md_ctx_free {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

} // namespace

digest_pipeline::digest_pipeline(bool page_digests, bool file_digests)
{
    tasks_ = {task::md5, task::sha1, task::sha256};
    if (page_digests)
        tasks_.push_back(task::pages);
    if (file_digests)
        tasks_.insert(tasks_.end(), {task::file_md5, task::file_sha1, task::file_sha256});
    // Tasks and counts get their final size before the first thread starts, because work() reads
    // tasks_ without the lock.
    done_.assign(tasks_.size(), 0);
    sigset_t all, before;
    sigfillset(&all);
    // A new thread inherits the signal mask of its creator, so the signals are blocked around the
    // creation and the caller's own mask is put back afterwards.
    pthread_sigmask(SIG_BLOCK, &all, &before);
    for (size_t i = 0; i < tasks_.size(); i++)
        workers_.emplace_back([this, i] { work(i); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

digest_pipeline::~digest_pipeline()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    for (auto &t : workers_)
        if (t.joinable())
            t.join();
}

uint64_t digest_pipeline::submit(const unsigned char *data, size_t n, int64_t page, int64_t file)
{
    uint64_t ticket;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(job{data, n, page, file});
        ticket = next_ticket_++;
    }
    changed_.notify_all();
    return ticket;
}

void digest_pipeline::wait(uint64_t ticket)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
        for (uint64_t d : done_)
            if (d <= ticket)
                return false;
        return true;
    });
}

whole_digests digest_pipeline::finish()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    for (auto &t : workers_)
        if (t.joinable())
            t.join();
    // Read without the lock, since the joined workers can no longer write to it.
    return result_;
}

void digest_pipeline::work(size_t which)
{
    const task t = tasks_[which];
    const EVP_MD *md = nullptr;
    switch (t) {
    case task::md5:
    case task::file_md5: md = EVP_md5(); break;
    case task::sha1:
    case task::file_sha1: md = EVP_sha1(); break;
    case task::sha256:
    case task::file_sha256: md = EVP_sha256(); break;
    case task::pages: break;
    }
    const bool per_file = t == task::file_md5 || t == task::file_sha1 || t == task::file_sha256;
    std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx;
    if (md) {
        ctx.reset(EVP_MD_CTX_new());
        if (ctx && !per_file)
            EVP_DigestInit_ex(ctx.get(), md, nullptr);
    }
    std::vector<page_digest> pages;
    /* Per file: the digest of each file finished so far, and the file
     * being made. */
    std::vector<std::array<unsigned char, EVP_MAX_MD_SIZE>> finished;
    int64_t file = -1;
    auto end_file = [&] {
        if (file < 0 || !ctx)
            return;
        std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx.get(), d.data(), &len);
        // File numbers must rise: a lower one would make this resize cut off digests already
        // finished. A skipped number leaves an entry of zeros.
        finished.resize(static_cast<size_t>(file) + 1);
        finished[static_cast<size_t>(file)] = d;
    };
    for (;;) {
        job j{};
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return done_[which] < next_ticket_ || closing_; });
            if (done_[which] >= next_ticket_)
                break; /* closing, and nothing left */
            // The queue begins at first_ticket_: if that is 5 and this worker's count is 7, its
            // next job is jobs_[2].
            j = jobs_[static_cast<size_t>(done_[which] - first_ticket_)];
        }
        if (per_file) {
            // For buffers of files 0, 0, 1 the third one closes file 0 and restarts the context
            // for file 1. The last file has no successor, so it is closed after the loop.
            if (j.file >= 0 && j.file != file && ctx) {
                end_file();
                file = j.file;
                EVP_DigestInit_ex(ctx.get(), md, nullptr);
            }
            if (j.file >= 0 && ctx)
                EVP_DigestUpdate(ctx.get(), j.data, j.n);
        } else if (ctx) {
            EVP_DigestUpdate(ctx.get(), j.data, j.n);
        } else if (t == task::pages && j.page >= 0) {
            page_digest d{j.page, {}};
            char name[32];
            snprintf(name, sizeof name, "page%lld", static_cast<long long>(j.page));
            zb_segment_digest(d.digest.data(), 0, name, j.data, j.n);
            pages.push_back(d);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A job the worker had no use for, such as page -1 for the page digests, is counted
            // too; otherwise wait() would not return.
            done_[which]++;
            /* Jobs every worker has passed are dropped. */
            uint64_t lowest = done_[0];
            for (uint64_t d : done_)
                lowest = std::min(lowest, d);
            // With counts 7, 5 and 6 and first_ticket_ 4, one job is dropped and first_ticket_
            // becomes 5.
            while (first_ticket_ < lowest && !jobs_.empty()) {
                jobs_.pop_front();
                first_ticket_++;
            }
        }
        changed_.notify_all();
    }
    if (per_file)
        end_file();
    unsigned int len = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (per_file) {
        // The file workers share files_: the first to end sizes it, and each fills in only its own
        // digest.
        if (files_.size() < finished.size())
            files_.resize(finished.size());
        for (size_t i = 0; i < finished.size(); i++) {
            whole_digests &w = files_[i];
            const unsigned char *d = finished[i].data();
            if (t == task::file_md5)
                std::copy(d, d + w.md5.size(), w.md5.begin());
            else if (t == task::file_sha1)
                std::copy(d, d + w.sha1.size(), w.sha1.begin());
            else
                std::copy(d, d + w.sha256.size(), w.sha256.begin());
        }
        return;
    }
    if (t != task::pages && !ctx)
        return;
    switch (t) {
    case task::md5: EVP_DigestFinal_ex(ctx.get(), result_.md5.data(), &len); break;
    case task::sha1: EVP_DigestFinal_ex(ctx.get(), result_.sha1.data(), &len); break;
    case task::sha256: EVP_DigestFinal_ex(ctx.get(), result_.sha256.data(), &len); break;
    default: pages_ = std::move(pages); break;
    }
}

} // namespace dedovu
