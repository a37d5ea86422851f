/*
 * salvage.cpp -- the salvage record of a handle: what a salvage open left
 * out of the image (byte ranges of its files, members, runs of missing
 * pages), as the drivers found it, handed to callers through
 * zb_get_salvage_record and to the reporter at open.
 */
#include "c_edge.h"
#include "handle.h"

#include <cerrno>
#include <cstdio>
#include <deque>
#include <new>
#include <string>
#include <vector>

struct zb_salvage_state {
    std::vector<zb_salvage_entry> entries;
    /* The texts the entries point at; a deque keeps them in place as it
     * grows. */
    std::deque<std::string> texts;
    bool incomplete = false;
};

namespace {

const char *keep(zb_salvage_state *s, const char *text)
{
    if (!text)
        return nullptr;
    s->texts.emplace_back(text);
    return s->texts.back().c_str();
}

void add_entry(zb_handle *zb, const zb_salvage_entry &e)
{
    zb_salvage_state *s = zb->salvage;
    if (!s)
        return; /* no zb_salvage_begin: not a salvage open */
    try {
        zb_salvage_entry copy = e;
        copy.file = keep(s, e.file);
        copy.segment = keep(s, e.segment);
        copy.message = keep(s, e.message ? e.message : "");
        s->entries.push_back(copy);
    } catch (...) {
        s->incomplete = true;
    }
}

} // namespace

bool zb_salvage_begin(zb_handle *zb)
{
    if (!zb->salvage)
        zb->salvage = new (std::nothrow) zb_salvage_state{};
    return zb->salvage != nullptr;
}

void zb_salvage_add(zb_handle *zb, uint32_t kind, const char *file, uint64_t offset,
                    uint64_t length, const char *segment, const std::string &message)
{
    zb_salvage_entry e{};
    e.kind = kind;
    e.file = file ? file : (zb->filename ? zb->filename : "");
    e.offset = offset;
    e.length = length;
    e.segment = segment;
    e.message = message.c_str();
    add_entry(zb, e);
}

void zb_salvage_add_pages(zb_handle *zb, uint64_t first_page, uint64_t page_count, uint64_t offset,
                          uint64_t length, const std::string &message)
{
    zb_salvage_entry e{};
    e.kind = ZB_SALVAGE_PAGES;
    e.file = zb->filename ? zb->filename : "";
    e.offset = offset;
    e.length = length;
    e.first_page = first_page;
    e.page_count = page_count;
    e.message = message.c_str();
    add_entry(zb, e);
}

void zb_salvage_adopt(zb_handle *zb, const zb_handle *inner)
{
    if (!inner || !inner->salvage)
        return;
    if (inner->salvage->incomplete && zb->salvage)
        zb->salvage->incomplete = true;
    for (const zb_salvage_entry &e : inner->salvage->entries)
        if (e.kind != ZB_SALVAGE_PAGES && e.kind != ZB_SALVAGE_SIZE)
            add_entry(zb, e);
}

size_t zb_salvage_count(const zb_handle *zb)
{
    return zb->salvage ? zb->salvage->entries.size() : 0;
}

bool zb_salvage_incomplete(const zb_handle *zb)
{
    /* The state is made at the start of a salvage open (zb_salvage_begin),
     * so every entry of one has a place to go. */
    return zb->salvage && zb->salvage->incomplete;
}

void zb_salvage_report(zb_handle *zb)
{
    if (!zb->salvage)
        return;
    for (const zb_salvage_entry &e : zb->salvage->entries)
        zb_report(zb, "salvage: %s: %s\n", zb_printable(e.file, strlen(e.file)).c_str(), e.message);
}

void zb_salvage_release(zb_handle *zb)
{
    delete zb->salvage;
    zb->salvage = nullptr;
}

std::string zb_printable(const char *text, size_t len, size_t limit)
{
    std::string out;
    const size_t n = len < limit ? len : limit;
    for (size_t i = 0; i < n; i++) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (len > n)
        out += "...";
    return out;
}

int zb_get_salvage_record(zb_handle *zb, const zb_salvage_entry **entries, size_t *count)
{
    return zb_guard<int>(-1, [&]() -> int {
        if (!zb || !entries || !count) {
            errno = EINVAL;
            return -1;
        }
        if (zb->salvage && !zb->salvage->entries.empty()) {
            *entries = zb->salvage->entries.data();
            *count = zb->salvage->entries.size();
        } else {
            *entries = nullptr;
            *count = 0;
        }
        return zb_salvaging(zb) ? 1 : 0;
    });
}
