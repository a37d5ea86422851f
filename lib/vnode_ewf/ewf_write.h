/*
 * ewf_write.h -- a new EWF image being written through libewf: what the
 * EWF driver does for a handle opened to create name.E01.
 *
 * Until the first byte is written the writer only gathers: the format, the
 * chunk and sector sizes, and the metadata segments whose values go into
 * the EWF header (libewf writes the header with the first chunk and takes
 * no change after it).  The first byte opens libewf with all of them.  The
 * bytes then go into chunks, coded on worker threads (ewf_coder.h) and
 * handed to libewf in order on the caller's thread.  The digests and the
 * bad-sector map may come at any time before the close, which stores them
 * and finishes the segment files.
 */
#ifndef ZEBLIB_EWF_WRITE_H
#define ZEBLIB_EWF_WRITE_H

#include "ewf_coder.h"
#include "handle.h"

#include <libewf.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

class ewf_writer {
  public:
    /* base: the image's name without ".E01". */
    ewf_writer(zb_handle *zb, std::string base);
    ~ewf_writer();
    ewf_writer(const ewf_writer &) = delete;
    ewf_writer &operator=(const ewf_writer &) = delete;

    /* The driver's segment operations on the image being written. */
    int update(const char *name, uint32_t arg, const void *value, size_t len);
    int remove(const char *name);
    int get(const char *name, uint32_t *arg, void *data, size_t *datalen) const;
    void rewind() { cursor_ = 0; }
    int next(char *name, size_t namelen, uint32_t *arg, void *data, size_t *datalen);

    /* Bytes at offset, which is where the image ends now or beyond it (the
     * gap reads as zeros).  count, or -1 with errno set. */
    ptrdiff_t write(const void *buf, uint64_t offset, size_t count);
    /* Writes what is left and finishes the segment files.  0, or -1 with
     * errno set. */
    int finish();

    /* Makes every later call fail with the error (after a failure that left
     * the writer's state unknown). */
    void abandon(int error) { fail(error); }

    /* The format by name (ewf_format_code); before the first byte only. */
    int set_format(const char *name);

    uint64_t size() const { return written_; }
    uint32_t chunk_size() const;
    uint32_t sector_size() const { return sector_size_; }
    bool started() const { return h_ != nullptr || failed_start_; }

  private:
    struct stored {
        uint32_t arg = 0;
        std::string value;
    };

    int start();
    int feed(const unsigned char *data, size_t count);
    ewf_batch *free_batch();
    void submit(ewf_batch *batch);
    int write_out(ewf_batch *batch);
    int write_ready();
    int write_all();
    int fail(int error);
    int check_text(const char *name, const char *value, size_t len, std::string &clean,
                   bool report = true) const;
    int set_header_values();
    int store_record();
    std::vector<std::string> names() const;

    zb_handle *zb_;
    std::string base_;

    /* Settings. */
    int format_;
    uint32_t chunk_bytes_ = 0; /* 0: 64 sectors */
    uint32_t sector_size_ = 512;
    std::map<std::string, stored> segments_;
    std::vector<zb_sector_run> bad_runs_;

    /* The image being written. */
    libewf_handle_t *h_ = nullptr;
    bool failed_start_ = false;
    bool finished_ = false;
    int error_ = 0; /* the first failure, for every later call */
    uint64_t written_ = 0;
    std::vector<std::unique_ptr<ewf_batch>> batches_;
    std::vector<ewf_batch *> idle_;
    std::deque<ewf_batch *> pending_; /* handed over, in image order */
    ewf_batch *current_ = nullptr;
    size_t most_batches_ = 2;
    size_t chunks_per_batch_ = 1;
    std::unique_ptr<ewf_coder_pool> pool_;
    libdeflate_compressor *compressor_ = nullptr; /* without workers */
    ewf_zero_stream zeros_;
    ewf_level level_ = ewf_level::none;
    size_t cursor_ = 0;
};

/* The number of worker threads a handle's setting stands for (0: the
 * default, ZEBLIB_THREADS or else the processors, at most 32). */
int ewf_worker_threads(const zb_handle *zb);

#endif
