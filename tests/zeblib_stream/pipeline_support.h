/*
 * pipeline_support.h -- what the pipeline's tests compare between runs with
 * different numbers of workers: the page-write callbacks, the statistics,
 * the trace (pointers and the test's directory masked) and the segment
 * writes in it.
 */
#ifndef ZEBLIB_TEST_PIPELINE_SUPPORT_H
#define ZEBLIB_TEST_PIPELINE_SUPPORT_H

#include "handle.h"

#include <zeblib.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace zt {

struct page_event {
    int64_t pagenum;
    int32_t phase, algorithm, level, compressed;
    uint32_t written;
    bool operator==(const page_event &) const = default;
};
inline std::vector<page_event> page_events;
inline void record_event(const zb_page_write_info *i)
{
    page_events.push_back({i->pagenum, i->phase, i->algorithm, i->level, i->compressed,
                           i->bytes_written});
}

/* The handle's counters as zb_print_stats shows them, without the name. */
inline std::string statistics(zb_handle *zb)
{
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    zb_print_stats(zb, f);
    fclose(f);
    std::string s(text, len);
    free(text);
    return s.substr(s.find('\n') + 1);
}

/* Trace lines go to a file of the test's while it lives; pointers are
 * masked, since they differ between runs. */
class trace_to_file {
  public:
    trace_to_file() : before_(zb_trace_file) { zb_trace_file = tmpfile(); }
    ~trace_to_file()
    {
        fclose(zb_trace_file);
        zb_trace_file = before_;
    }
    trace_to_file(const trace_to_file &) = delete;
    trace_to_file &operator=(const trace_to_file &) = delete;
    std::string text() const
    {
        fflush(zb_trace_file);
        std::string s;
        rewind(zb_trace_file);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, zb_trace_file)) > 0)
            s.append(buf, n);
        s = std::regex_replace(s, std::regex("/tmp/zeblib-test-[A-Za-z0-9]+"), "DIR");
        return std::regex_replace(s, std::regex("0x[0-9a-f]+|\\(nil\\)"), "P");
    }

  private:
    FILE *before_;
};

/* The trace lines of segment writes: the segments in the order written. */
inline std::string segment_writes(const std::string &trace)
{
    std::string out;
    std::regex line("^(zb_update_segf|zeb_write_seg)[^\n]*$", std::regex::multiline);
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), line);
         it != std::sregex_iterator(); ++it)
        out += it->str() + "\n";
    return out;
}

} // namespace zt

#endif
