/*
 * digests.h -- the whole-image digests (MD5, SHA-1, SHA-256) made beside a
 * copy: every buffer the copy reads is handed to one worker thread per
 * digest, which run while the copy writes the buffer and reads the next.
 * On request a further worker makes, for each page, the digest a page
 * signature covers (name, arg 0, the page's bytes), for a bill of materials;
 * and three more the MD5, SHA-1 and SHA-256 of each file of a series, for
 * the digest file beside a split raw image.
 */
#ifndef DEDOVU_DIGESTS_H
#define DEDOVU_DIGESTS_H

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dedovu {

struct whole_digests {
    std::array<unsigned char, 16> md5{};
    std::array<unsigned char, 20> sha1{};
    std::array<unsigned char, 32> sha256{};
};

struct page_digest {
    int64_t page;
    std::array<unsigned char, 32> digest;
};

class digest_pipeline {
  public:
    /* With page_digests, each buffer handed over with a page number also
     * gets its page digest; with file_digests, the buffers handed over with
     * the same file number (0, 1, ... in order) get digests of their own. */
    explicit digest_pipeline(bool page_digests = false, bool file_digests = false);
    ~digest_pipeline();
    digest_pipeline(const digest_pipeline &) = delete;
    digest_pipeline &operator=(const digest_pipeline &) = delete;

    /* Hands over n bytes; they must stay unchanged until wait() for the
     * returned ticket has returned.  page: the page the bytes are, or -1. */
    uint64_t submit(const unsigned char *data, size_t n, int64_t page = -1, int64_t file = -1);
    /* Returns once every worker is done with the buffer of the ticket. */
    void wait(uint64_t ticket);
    /* Waits for everything and gives the digests of all bytes handed over
     * (once; the workers end). */
    whole_digests finish();
    /* The page digests in page order (after finish). */
    const std::vector<page_digest> &page_digests() const { return pages_; }
    /* The digests of each file, by file number (after finish). */
    const std::vector<whole_digests> &file_digests() const { return files_; }

  private:
    struct job {
        const unsigned char *data;
        size_t n;
        int64_t page;
        int64_t file;
    };
    void work(size_t which);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<job> jobs_;
    uint64_t first_ticket_ = 0; /* ticket of jobs_.front() */
    uint64_t next_ticket_ = 0;
    std::vector<uint64_t> done_; /* per worker: tickets below this are done */
    bool closing_ = false;
    whole_digests result_;
    std::vector<page_digest> pages_;
    std::vector<whole_digests> files_;
    /* What each worker makes, by its index. */
    enum class task { md5, sha1, sha256, pages, file_md5, file_sha1, file_sha256 };
    std::vector<task> tasks_;
    std::vector<std::thread> workers_;
};

} // namespace dedovu

#endif
