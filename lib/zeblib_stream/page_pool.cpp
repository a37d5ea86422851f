/*
 * page_pool.cpp -- the handle's kept page buffers (see page_pool.h).
 */
#include "page_pool.h"

#include "crypto.h"

#include <openssl/crypto.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

namespace {

/* Buffers kept at most for each use: a writer or reader lets go of one or
 * two per page and takes as many again, but the pipeline may give back a
 * whole window of them at once (every job it holds, one page and one
 * coded form each) and take them again later; that many are kept, so that
 * they are not mapped anew.  Memory does not grow by it: a kept buffer is
 * one that was in use. */
size_t most_kept(const zb_handle *zb)
{
    return std::max<size_t>(4, static_cast<size_t>(std::max(zb->threads, 0)) + 2);
}
/* The room beyond a page that a new buffer gets: an enciphered stored form
 * is at most 16 bytes longer than its value. */
constexpr size_t kSlack = 4096;
/* The system's large pages. */
constexpr size_t kLargePage = size_t{2} << 20;

} // namespace

struct zb_page_pool {
    std::vector<zb_page_bytes> kept[2]; /* by zb_buffer_use */
};

namespace {

size_t use_index(zb_buffer_use use) { return use == zb_buffer_use::page ? 0 : 1; }

} // namespace

bool zb_pages_hold_secrets(const zb_handle *zb)
{
    return zb_crypto_key_loaded(zb->crypto) || zb_crypto_decrypts(zb->crypto);
}

zb_page_bytes zb_take_page_buffer(zb_handle *zb, size_t n, zb_buffer_use use)
{
    if (zb_page_pool *pool = zb->page_pool) {
        auto &kept = pool->kept[use_index(use)];
        for (size_t i = kept.size(); i-- > 0;) {
            if (kept[i].capacity() < n)
                continue;
            zb_page_bytes b = std::move(kept[i]);
            kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
            b.resize(n);
            return b;
        }
    }
    zb_page_bytes b;
    b.reserve(std::max<size_t>(n, size_t{zb->image_pagesize} + kSlack));
    b.resize(n);
    /* Backed by the system's large pages where it allows, the bytes a
     * buffer is sure to be filled with cost a fault per 2 MiB rather than
     * per 4 KiB when first filled, and are freed as a few large pages
     * rather than thousands of small ones.  A page is filled to its end
     * every time; a coded form asked for at less than a page is a stored
     * form read whole.  The room for a form still to be coded is left to
     * small pages: how much of it the form fills is not known, and a large
     * page would hold memory it never touches. */
    const size_t sure = use == zb_buffer_use::page || n < zb->image_pagesize ? n : 0;
    if (sure >= 2 * kLargePage) {
        const auto at = reinterpret_cast<uintptr_t>(b.data());
        const uintptr_t start = (at + kLargePage - 1) & ~uintptr_t{kLargePage - 1};
        const uintptr_t end = (at + sure) & ~uintptr_t{kLargePage - 1};
        if (end > start)
            madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
    }
    return b;
}

void zb_give_page_buffer(zb_handle *zb, zb_page_bytes &b, zb_buffer_use use)
{
    if (b.capacity() == 0)
        return;
    if (zb_pages_hold_secrets(zb)) {
        /* All of it: an earlier use may have filled more than its size. */
        b.resize(b.capacity());
        OPENSSL_cleanse(b.data(), b.size());
    }
    const size_t page = zb->image_pagesize;
    /* A buffer smaller than a page, or much larger, serves no later page. */
    const bool fits = page > 0 && b.capacity() >= page && b.capacity() <= 2 * (page + kSlack);
    if (fits && !zb->page_pool)
        zb->page_pool = new (std::nothrow) zb_page_pool;
    zb_page_pool *pool = zb->page_pool;
    if (fits && pool && pool->kept[use_index(use)].size() < most_kept(zb)) {
        try {
            pool->kept[use_index(use)].push_back(std::move(b));
        } catch (...) { /* not kept: let go below */
        }
    }
    zb_page_bytes().swap(b);
}

void zb_release_page_pool(zb_handle *zb)
{
    delete zb->page_pool;
    zb->page_pool = nullptr;
}

void zb_visit_kept_buffers(const zb_handle *zb, void (*visit)(const zb_page_bytes &, void *),
                           void *context)
{
    if (!zb->page_pool)
        return;
    for (const auto &kept : zb->page_pool->kept)
        for (const zb_page_bytes &b : kept)
            visit(b, context);
}
