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
#include <csignal>
#include <cstdio>
#include <memory>

namespace dedovu {

namespace {

struct md_ctx_free {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

constexpr int kPageWorker = 3;

} // namespace

digest_pipeline::digest_pipeline(bool page_digests)
{
    const int count = page_digests ? 4 : 3;
    done_.assign(static_cast<size_t>(count), 0);
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    for (int i = 0; i < count; i++)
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

uint64_t digest_pipeline::submit(const unsigned char *data, size_t n, int64_t page,
                                 size_t page_size)
{
    uint64_t ticket;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(job{data, n, page, page_size});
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
    return result_;
}

void digest_pipeline::work(int which)
{
    std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx;
    if (which != kPageWorker) {
        const EVP_MD *md = which == 0 ? EVP_md5() : which == 1 ? EVP_sha1() : EVP_sha256();
        ctx.reset(EVP_MD_CTX_new());
        if (ctx)
            EVP_DigestInit_ex(ctx.get(), md, nullptr);
    }
    std::vector<page_digest> pages;
    const auto index = static_cast<size_t>(which);
    for (;;) {
        job j{};
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return done_[index] < next_ticket_ || closing_; });
            if (done_[index] >= next_ticket_)
                break; /* closing, and nothing left */
            j = jobs_[static_cast<size_t>(done_[index] - first_ticket_)];
        }
        if (ctx) {
            EVP_DigestUpdate(ctx.get(), j.data, j.n);
        } else if (j.page >= 0) {
            const size_t step = j.page_size > 0 ? j.page_size : std::max<size_t>(j.n, 1);
            for (size_t at = 0; at < j.n; at += step) {
                page_digest d{j.page + static_cast<int64_t>(at / step), {}};
                char name[32];
                snprintf(name, sizeof name, "page%lld", static_cast<long long>(d.page));
                zb_segment_digest(d.digest.data(), 0, name, j.data + at, std::min(step, j.n - at));
                pages.push_back(d);
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_[index]++;
            /* Jobs every worker has passed are dropped. */
            uint64_t lowest = done_[0];
            for (uint64_t d : done_)
                lowest = std::min(lowest, d);
            while (first_ticket_ < lowest && !jobs_.empty()) {
                jobs_.pop_front();
                first_ticket_++;
            }
        }
        changed_.notify_all();
    }
    unsigned int len = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (which != kPageWorker && !ctx)
        return;
    switch (which) {
    case 0: EVP_DigestFinal_ex(ctx.get(), result_.md5.data(), &len); break;
    case 1: EVP_DigestFinal_ex(ctx.get(), result_.sha1.data(), &len); break;
    case 2: EVP_DigestFinal_ex(ctx.get(), result_.sha256.data(), &len); break;
    default: pages_ = std::move(pages); break;
    }
}

} // namespace dedovu
