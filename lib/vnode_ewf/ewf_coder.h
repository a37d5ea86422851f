/*
 * ewf_coder.h -- the chunks of a new EWF image, coded in the form libewf
 * stores as it is given (libewf_handle_write_chunk), on worker threads of
 * the driver's own.
 *
 * A chunk is stored either as a zlib stream of its bytes (when that is
 * shorter than the bytes) or as the bytes themselves followed by their
 * Adler-32 checksum, least significant byte first; these are the two forms
 * libewf's own chunk preparation makes.  Chunks are gathered into batches of
 * about a mebibyte; a worker codes a whole batch, and the thread that uses
 * the handle hands the coded chunks to libewf in their order.  Workers see
 * batches only, never the handle or libewf.
 */
#ifndef ZEBLIB_EWF_CODER_H
#define ZEBLIB_EWF_CODER_H

#include "handle.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

/* Compression of new chunks: none, libewf's "fast" and "best". */
enum class ewf_level { none, fast, best };

/* One chunk of a batch once coded. */
struct ewf_coded_chunk {
    uint32_t data_size = 0;   /* bytes of image data */
    uint32_t stored_size = 0; /* bytes handed to libewf */
    uint32_t checksum = 0;    /* Adler-32 of the data (stored plain) */
    bool compressed = false;
};

/* Consecutive chunks of the image, filled by the handle's thread. */
struct ewf_batch {
    /* Chunk i's bytes at i * stride, each followed by four bytes where
     * libewf puts the checksum of a chunk stored plain. */
    zb_page_bytes in;
    /* Chunk i's zlib stream at i * chunk_size. */
    zb_page_bytes out;
    std::vector<ewf_coded_chunk> chunks;
    uint32_t chunk_size = 0;
    size_t stride = 0;
    size_t capacity = 0; /* chunks the buffers hold */
    size_t count = 0;    /* chunks begun */
    size_t fill = 0;     /* bytes in the last chunk begun */
    bool coded = false;  /* guarded by the pool's lock while queued */

    /* Sizes the buffers for `chunks` chunks; may throw std::bad_alloc. */
    void prepare(uint32_t chunk, size_t chunks_per_batch);
    void clear();
    bool full() const { return count == capacity && fill == chunk_size; }
    unsigned char *chunk_data(size_t i) { return in.data() + i * stride; }
    const unsigned char *stored(size_t i) const
    {
        return chunks[i].compressed ? out.data() + i * chunk_size : in.data() + i * stride;
    }
    /* The four bytes after chunk i's data. */
    unsigned char *checksum_room(size_t i) { return in.data() + i * stride + chunks[i].data_size; }
};

/* The zlib stream of a chunk of zeros, made once by a coder and reused for
 * the zero chunks after it (disks hold many). */
struct ewf_zero_stream {
    uint32_t data_size = 0; /* 0: none made yet */
    std::vector<unsigned char> stream;
};

/* Codes every chunk of the batch: with a compressor, each is stored as
 * its zlib stream when that is shorter than its bytes; without one, and
 * when it is not shorter, plain with its checksum.  zeros (may be null)
 * keeps the stream of a zero chunk between calls of one coder.  With
 * `probe`, a chunk of which three samples of a kibibyte (at its start,
 * middle and end) do not shrink is stored plain without trying the whole:
 * noise, encrypted and compressed data cost the most to try and shrink
 * least. */
struct libdeflate_compressor;
void ewf_code_batch(ewf_batch &batch, libdeflate_compressor *compressor,
                    ewf_zero_stream *zeros = nullptr, bool probe = false);
/* Whether the fast level probes chunks before coding them (it does). */
bool ewf_level_probes(ewf_level level);

/* The libdeflate level used for an EWF level (0 for none). */
int ewf_deflate_level(ewf_level level);

/* A fixed set of worker threads, each with a compressor of its own, that
 * code the batches handed to them. */
class ewf_coder_pool {
  public:
    /* May throw (no memory, no threads). */
    ewf_coder_pool(int threads, ewf_level level);
    ~ewf_coder_pool();
    ewf_coder_pool(const ewf_coder_pool &) = delete;
    ewf_coder_pool &operator=(const ewf_coder_pool &) = delete;

    void submit(ewf_batch *batch);
    /* Returns once the batch is coded. */
    void wait(ewf_batch *batch);
    /* True when the batch is coded (without waiting). */
    bool done(ewf_batch *batch);

  private:
    void work(std::stop_token stop);

    const int level_;
    const bool probe_;
    std::mutex lock_;
    std::condition_variable_any queued_;
    std::condition_variable finished_;
    std::deque<ewf_batch *> queue_;
    std::vector<std::jthread> workers_;
};

#endif
