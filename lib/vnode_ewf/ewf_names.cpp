/*
 * ewf_names.cpp -- the names the EWF driver translates: which metadata
 * segment stands for which EWF header value, dates between the two forms,
 * and the EWF formats that libewf writes.
 */
#include "c_edge.h"
#include "vnode_ewf.h"

#include "handle.h"

#include <libewf.h>

#include <array>
#include <cstdio>
#include <cstring>

// Fixed tables searched by linear scan, and two date converters built on one strict parser. Names
// must match exactly, case included, and a failed lookup gives a null pointer, -1 or 0 instead of
// an error. A date is split into numbers, checked against the calendar and printed in the other
// layout; the output string is assigned only after all checks pass, so a rejected date leaves it
// as it was. The tables are constant, so pointers returned into them stay valid for the life of
// the program.
const ewf_header_name ewf_header_names[] = {
    {"case_num", "case_number", false},
    {"evidence_number", "evidence_number", false},
    {"description", "description", false},
    {"acquisition_tecnician", "examiner_name", false},
    {"acquisition_notes", "notes", false},
    {"acquisition_date", "acquiry_date", true},
    {"acquisition_os", "acquiry_operating_system", false},
    {"creator", "acquiry_software_version", false},
    {"device_model", "model", false},
    {"device_sn", "serial_number", false},
};
const size_t ewf_header_name_count = sizeof ewf_header_names / sizeof ewf_header_names[0];

const ewf_header_name *ewf_header_for_segment(const char *segment)
{
    for (const ewf_header_name &h : ewf_header_names)
        if (segment && !strcmp(h.segment, segment))
            return &h;
    return nullptr;
}

const ewf_header_name *ewf_header_for_identifier(const char *identifier)
{
    for (const ewf_header_name &h : ewf_header_names)
        if (identifier && !strcmp(h.identifier, identifier))
            return &h;
    return nullptr;
}

namespace {

struct date_parts {
    int year, month, day, hour, minute, second;
};

/* Reads `digits` decimal digits at text[at]. */
bool digits_at(const char *text, size_t at, int digits, int &out)
{
    out = 0;
    for (int i = 0; i < digits; i++) {
        const char c = text[at + static_cast<size_t>(i)];
        if (c < '0' || c > '9')
            return false;
        // Builds the number from the left: "2024" passes through 2, 20 and 202. Callers ask for at
        // most four digits, so an int cannot overflow.
        out = out * 10 + (c - '0');
    }
    return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool valid(const date_parts &d)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be known to lie in 1 to 12 before it indexes the table below.
    if (d.year < 1970 || d.month < 1 || d.month > 12 || d.day < 1)
        return false;
    // February gains a day in leap years: 28 + 1 = 29 for 2024 and 2000, but 28 for 2023.
    const int last = days[d.month - 1] + (d.month == 2 && leap(d.year) ? 1 : 0);
    // No lower bounds are needed for the time, since digits_at accepts no sign. A leap second (60)
    // is refused.
    return d.day <= last && d.hour <= 23 && d.minute <= 59 && d.second <= 59;
}

/* "YYYY-MM-DD?HH:MM:SS" with the given character between date and time. */
bool parse(const char *text, size_t len, char between, date_parts &d)
{
    // The length is tested first, so the fixed positions read here and below lie inside the text,
    // which needs no terminating null.
    if (len != 19 || text[4] != '-' || text[7] != '-' || text[10] != between || text[13] != ':' ||
        text[16] != ':')
        return false;
    return digits_at(text, 0, 4, d.year) && digits_at(text, 5, 2, d.month) &&
           digits_at(text, 8, 2, d.day) && digits_at(text, 11, 2, d.hour) &&
           digits_at(text, 14, 2, d.minute) && digits_at(text, 17, 2, d.second) && valid(d);
}

} // namespace

bool ewf_date_for_header(const char *value, size_t len, std::string &out)
{
    if (!value)
        return false;
    // Drops the newline that ewf_date_for_segment appends, so its output can be converted back.
    // Only one is dropped: a second leaves 20 characters and parse refuses them.
    if (len > 0 && value[len - 1] == '\n')
        len--;
    date_parts d{};
    if (!parse(value, len, ' ', d))
        return false;
    char buf[32];
    // "2024-03-05 14:07:09" becomes "2024 03 05 14 07 09".
    snprintf(buf, sizeof buf, "%04d %02d %02d %02d %02d %02d", d.year, d.month, d.day, d.hour,
             d.minute, d.second);
    out = buf;
    return true;
}

bool ewf_date_for_segment(const std::string &iso, std::string &out)
{
    date_parts d{};
    // Exactly 19 characters are accepted, so a zone suffix such as "Z" or fractional seconds make
    // the conversion fail.
    if (!parse(iso.c_str(), iso.size(), 'T', d))
        return false;
    char buf[32];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d\n", d.year, d.month, d.day, d.hour,
             d.minute, d.second);
    out = buf;
    return true;
}

namespace {

/* The formats libewf knows.  It writes whole images, first files named
 * name.E01, of those marked writable; its other formats fail when the first
 * chunk is written or when the image is finished, or name their files
 * otherwise.  What each of them holds was found by writing it with libewf
 * and reading it back with its tools. */
struct format_entry {
    const char *name;
    int code;
    bool writable;
    uint32_t holds; /* EWF_HOLDS_* */
};
constexpr uint32_t kAll =
    EWF_HOLDS_UNICODE | EWF_HOLDS_ERRORS | EWF_HOLDS_GUID | EWF_HOLDS_SHA1 | EWF_HOLDS_DEVICE;
// Table order is also the order in which zb_ewf_formats lists the writable names.
const format_entry formats[] = {
    {"encase2", LIBEWF_FORMAT_ENCASE2, true, 0},
    {"encase3", LIBEWF_FORMAT_ENCASE3, true, EWF_HOLDS_ERRORS},
    {"encase4", LIBEWF_FORMAT_ENCASE4, true, EWF_HOLDS_UNICODE | EWF_HOLDS_ERRORS},
    {"encase5", LIBEWF_FORMAT_ENCASE5, true, EWF_HOLDS_UNICODE | EWF_HOLDS_ERRORS | EWF_HOLDS_GUID},
    {"encase6", LIBEWF_FORMAT_ENCASE6, true, kAll},
    {"ftk", LIBEWF_FORMAT_FTK_IMAGER, true, 0},
    {"linen5", LIBEWF_FORMAT_LINEN5, true, EWF_HOLDS_ERRORS | EWF_HOLDS_GUID},
    {"linen6", LIBEWF_FORMAT_LINEN6, true,
     EWF_HOLDS_ERRORS | EWF_HOLDS_GUID | EWF_HOLDS_SHA1 | EWF_HOLDS_DEVICE},
    {"encase1", LIBEWF_FORMAT_ENCASE1, false, 0},
    {"encase7", LIBEWF_FORMAT_ENCASE7, false, 0},
    {"linen7", LIBEWF_FORMAT_LINEN7, false, 0},
    {"smart", LIBEWF_FORMAT_SMART, false, 0},
    {"ewf", LIBEWF_FORMAT_EWF, false, 0},
    {"ewfx", LIBEWF_FORMAT_EWFX, false, 0},
    {"logical-encase5", LIBEWF_FORMAT_LOGICAL_ENCASE5, false, 0},
    {"logical-encase6", LIBEWF_FORMAT_LOGICAL_ENCASE6, false, 0},
    {"logical-encase7", LIBEWF_FORMAT_LOGICAL_ENCASE7, false, 0},
};
constexpr size_t kFormats = sizeof formats / sizeof formats[0];

} // namespace

// Gives -1 for a null or unknown name and also for a format not marked writable: "encase7" is
// refused here, although ewf_format_name still names its code.
int ewf_format_code(const char *name)
{
    for (const format_entry &f : formats)
        if (f.writable && name && !strcmp(f.name, name))
            return f.code;
    return -1;
}

// A result of 0 is ambiguous: the code may be unknown, or the format may have no flags set, as
// with encase2.
uint32_t ewf_format_holds(int code)
{
    for (const format_entry &f : formats)
        if (f.code == code)
            return f.holds;
    return 0;
}

const char *ewf_format_name(int code)
{
    for (const format_entry &f : formats)
        if (f.code == code)
            return f.name;
    return nullptr;
}

const char *const *zb_ewf_formats(void)
{
    return zb_guard<const char *const *>(nullptr, [&]() -> const char *const * {
        // Built on the first call and shared by later ones; C++ makes this initialisation safe
        // between threads.
        static const auto names = [] {
            // The extra slot guarantees a null terminator even if every format were writable. With
            // 8 of 17 writable, the remaining 10 of the 18 slots stay null.
            std::array<const char *, kFormats + 1> list{};
            size_t n = 0;
            for (const format_entry &f : formats)
                if (f.writable)
                    list[n++] = f.name;
            return list;
        }();
        return names.data();
    });
}
