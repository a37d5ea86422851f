/*
 * alloc_faults_test.cpp -- no exception crosses the library's C interface.
 * This program replaces the global operator new so that the Nth allocation
 * the library makes on the test's thread throws std::bad_alloc, and runs a small life of
 * an image through the C calls for N = 1, 2, ... until a run makes no
 * failing allocation.  Every call must come back (with its failure result
 * or with success), never with an exception, and the handles it got must
 * close.
 */
#include "support/signing_keys.h"
#include "support/support.h"

#include <gtest/gtest.h>
#include <zeblib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

/* What a call made before its allocation failed is not always given back
 * (a handle half made by an open, say): this program checks that the call
 * returns, not that it frees everything, so the leak check is off here. */
extern "C" const char *__lsan_default_options() { return "detect_leaks=0"; }

namespace {

/* Allocations left before the one that fails, on the armed thread only
 * (0: none fails). */
thread_local long allocations_left = 0;
thread_local bool failed_one = false;
/* Only the library's allocations count: those made inside a C call. */
thread_local bool in_library = false;

void *allocate(size_t n)
{
    if (in_library && allocations_left > 0 && --allocations_left == 0) {
        failed_one = true;
        throw std::bad_alloc();
    }
    if (void *p = malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

} // namespace

void *operator new(size_t n) { return allocate(n); }
void *operator new[](size_t n) { return allocate(n); }
/* The nothrow forms too, so that every allocation is made and released
 * here (and a sanitizer sees one pair of allocator and releaser). */
void *operator new(size_t n, const std::nothrow_t &) noexcept
{
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept
{
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }

namespace {

using zt::bytes;

/* Arms the failure for the calls made while it lives. */
struct failing_allocation {
    explicit failing_allocation(long nth)
    {
        failed_one = false;
        allocations_left = nth;
    }
    ~failing_allocation() { allocations_left = 0; }
};

/* Runs one C call; an exception that comes out of it fails the test,
 * naming the call and the allocation that failed. */
long current_nth = 0;
template <class F> auto guarded(const char *call, F f) -> decltype(f())
{
    try {
        in_library = true;
        auto r = f();
        in_library = false;
        return r;
    } catch (const std::exception &e) {
        in_library = false;
        ADD_FAILURE() << call << " let " << e.what() << " through when allocation " << current_nth
                      << " failed";
        return decltype(f())();
    }
}
#define C_CALL(expr) guarded(#expr, [&] { return (expr); })

/* One life of an image through the C calls: made, written in pieces with
 * metadata and a signature between the pages, listed, read, closed, opened
 * again with options and read.  Results are not checked (any may fail);
 * only that every call returns. */
void life_of_an_image(const std::string &dir, const zt::pem_identity &id)
{
    const std::string name = dir + "/img.zeb";
    unlink(name.c_str());
    const bytes data = zt::pattern(3 * 4096 + 100, 31);
    zb_open_options o = ZB_OPEN_OPTIONS_INIT;
    o.threads = 1;
    const std::string pass = "alloc pass";
    o.passphrase = pass.data();
    o.passphrase_length = pass.size();
    if (zb_handle *zb = C_CALL(zb_open_with_options(name.c_str(), O_RDWR | O_CREAT, 0644, &o))) {
        C_CALL(zb_change_pagesize(zb, 4096));
        C_CALL(zb_load_signing_identity(zb, id.key_file.c_str(), id.cert_file.c_str()));
        C_CALL(zb_update_seg(zb, "case_num", 0, "C-1", 3));
        C_CALL(zb_write(zb, data.data(), 4096));
        C_CALL(zb_sign_segment_value(zb, "note", 0, "n", 1, ZB_SIGMODE_SEGMENT));
        C_CALL(zb_write(zb, data.data() + 4096, data.size() - 4096));
        C_CALL(zb_sign_unsigned_segments(zb));
        C_CALL(zb_close(zb));
    }
    if (zb_handle *zb = C_CALL(zb_open_with_options(name.c_str(), O_RDONLY, 0, &o))) {
        char seg[64];
        size_t len = 0;
        C_CALL(zb_rewind_seg(zb));
        while (C_CALL(zb_get_next_seg(zb, seg, sizeof seg, nullptr, nullptr, &len)) == 0)
            len = 0;
        C_CALL(zb_verify_segment(zb, "case_num"));
        C_CALL(zb_sign_segment(zb, "case_num"));
        const zb_range r = {0, data.size()};
        C_CALL(zb_read_ahead(zb, &r, 1));
        std::vector<unsigned char> back(data.size());
        C_CALL(zb_seek(zb, 0, SEEK_SET));
        C_CALL(zb_read(zb, back.data(), back.size()));
        C_CALL(zb_get_imagesize(zb));
        zb_sector_run *runs = nullptr;
        size_t count = 0;
        C_CALL(zb_get_bad_sector_map(zb, &runs, &count));
        free(runs);
        C_CALL(zb_close(zb));
    }
}

TEST(AllocationFaults, NoExceptionLeavesTheCInterface)
{
    zt::TempDir dir;
    const zt::pem_identity id = zt::make_identity(dir.path(), "alloc", 1024);
    long nth = 1;
    for (;; nth++) {
        current_nth = nth;
        bool done = false;
        {
            failing_allocation armed(nth);
            life_of_an_image(dir.path(), id);
            done = !failed_one;
        }
        if (done || nth > 20000)
            break;
    }
    EXPECT_GT(nth, 10) << "the life of an image made no allocations to fail";
}

} // namespace
