/*
 * ewf_coder.cpp -- coding the chunks of a new EWF image (see ewf_coder.h)
 * and the worker threads that do it.
 */
#include "ewf_coder.h"

#include <libdeflate.h>

#include <cstring>

void ewf_batch::prepare(uint32_t chunk, size_t chunks_per_batch)
{
    chunk_size = chunk;
    stride = static_cast<size_t>(chunk) + 4;
    capacity = chunks_per_batch;
    in.resize(stride * chunks_per_batch);
    out.resize(static_cast<size_t>(chunk) * chunks_per_batch);
    chunks.assign(chunks_per_batch, ewf_coded_chunk{});
    clear();
}

void ewf_batch::clear()
{
    count = 0;
    fill = 0;
    coded = false;
}

int ewf_deflate_level(ewf_level level)
{
    switch (level) {
    case ewf_level::none: return 0;
    case ewf_level::fast: return 1;
    case ewf_level::best: return 9;
    }
    return 0;
}

bool ewf_level_probes(ewf_level level) { return level == ewf_level::fast; }

namespace {

constexpr size_t kSample = 1024;
/* A sample counts as shrinking when it comes out at least this much
 * smaller. */
constexpr size_t kSampleRoom = kSample - kSample / 32;

/* True when none of the three samples of the chunk shrinks. */
bool looks_incompressible(libdeflate_compressor *c, const unsigned char *data, size_t size)
{
    if (size < 4 * kSample)
        return false;
    unsigned char out[kSampleRoom];
    const size_t at[] = {0, size / 2 - kSample / 2, size - kSample};
    for (size_t a : at)
        if (libdeflate_zlib_compress(c, data + a, kSample, out, sizeof out) != 0)
            return false;
    return true;
}

} // namespace

void ewf_code_batch(ewf_batch &batch, libdeflate_compressor *compressor, ewf_zero_stream *zeros,
                    bool probe)
{
    for (size_t i = 0; i < batch.count; i++) {
        ewf_coded_chunk &c = batch.chunks[i];
        c.data_size = static_cast<uint32_t>(i + 1 < batch.count ? batch.chunk_size : batch.fill);
        c.compressed = false;
        const unsigned char *data = batch.chunk_data(i);
        /* The same bytes give the same stream: a zero chunk is coded once. */
        if (compressor && zeros && zeros->data_size == c.data_size &&
            zb_all_zero(data, c.data_size)) {
            memcpy(batch.out.data() + i * batch.chunk_size, zeros->stream.data(),
                   zeros->stream.size());
            c.compressed = true;
            c.stored_size = static_cast<uint32_t>(zeros->stream.size());
            c.checksum = 0;
            continue;
        }
        if (compressor && c.data_size > 0 &&
            !(probe && looks_incompressible(compressor, data, c.data_size))) {
            /* Room for one byte less than the data: a stream that does not
             * fit is no gain, and the chunk is stored plain. */
            const size_t n = libdeflate_zlib_compress(compressor, data, c.data_size,
                                                      batch.out.data() + i * batch.chunk_size,
                                                      c.data_size - 1);
            if (n > 0) {
                c.compressed = true;
                c.stored_size = static_cast<uint32_t>(n);
                c.checksum = 0;
                if (zeros && zeros->data_size != c.data_size && c.data_size == batch.chunk_size &&
                    zb_all_zero(data, c.data_size)) {
                    const unsigned char *stream = batch.out.data() + i * batch.chunk_size;
                    try {
                        zeros->stream.assign(stream, stream + n);
                        zeros->data_size = c.data_size;
                    } catch (...) { /* no memory: zero chunks are coded each time */
                    }
                }
                continue;
            }
        }
        c.stored_size = c.data_size;
        c.checksum = libdeflate_adler32(1, data, c.data_size);
    }
}

ewf_coder_pool::ewf_coder_pool(int threads, ewf_level level)
    : level_(ewf_deflate_level(level)), probe_(ewf_level_probes(level))
{
    workers_.reserve(static_cast<size_t>(threads));
    for (int i = 0; i < threads; i++)
        workers_.emplace_back([this](std::stop_token stop) { work(stop); });
}

ewf_coder_pool::~ewf_coder_pool()
{
    for (auto &w : workers_)
        w.request_stop();
    queued_.notify_all();
    workers_.clear(); /* joins */
}

void ewf_coder_pool::submit(ewf_batch *batch)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        batch->coded = false;
        queue_.push_back(batch);
    }
    queued_.notify_one();
}

void ewf_coder_pool::wait(ewf_batch *batch)
{
    std::unique_lock<std::mutex> g(lock_);
    finished_.wait(g, [batch] { return batch->coded; });
}

bool ewf_coder_pool::done(ewf_batch *batch)
{
    std::lock_guard<std::mutex> g(lock_);
    return batch->coded;
}

void ewf_coder_pool::work(std::stop_token stop)
{
    /* A worker without a compressor (no memory for one) stores its chunks
     * plain, which is as valid, only larger. */
    libdeflate_compressor *c = level_ > 0 ? libdeflate_alloc_compressor(level_) : nullptr;
    ewf_zero_stream zeros;
    for (;;) {
        ewf_batch *batch = nullptr;
        {
            std::unique_lock<std::mutex> g(lock_);
            if (!queued_.wait(g, stop, [this] { return !queue_.empty(); }))
                break;
            batch = queue_.front();
            queue_.pop_front();
        }
        ewf_code_batch(*batch, c, &zeros, probe_);
        {
            std::lock_guard<std::mutex> g(lock_);
            batch->coded = true;
        }
        finished_.notify_all();
    }
    if (c)
        libdeflate_free_compressor(c);
}
