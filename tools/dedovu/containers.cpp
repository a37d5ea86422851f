/*
 * containers.cpp -- the capability table of the containers convert writes
 * and the checks of option combinations over it.
 */
#include "containers.h"

#include <zeblib.h>

#include <cstring>

namespace dedovu {

namespace {

/* What is not named is false. */
const container containers[] = {
    {.format = "zeb",
     .driver = "ZEB",
     .metadata = true,
     .encryption = true,
     .certificates = true,
     .signatures = true,
     .page_size = true},
    {.format = "zbd",
     .driver = "ZEB Directory",
     .endings = {"zbd"},
     .endings_text = ".zbd",
     .metadata = true,
     .encryption = true,
     .largest_file = true,
     .page_size = true},
    {.format = "zbm",
     .driver = "ZBM (ZEB metadata with split raw file)",
     .endings = {"zbm"},
     .endings_text = ".zbm",
     .metadata = true,
     .largest_file = true,
     .page_size = true,
     .whole_pages = true},
    {.format = "split",
     .driver = "Split Raw",
     .endings = {"000", "001", "aaa"},
     .endings_text = ".000, .001 or .aaa",
     .largest_file = true,
     .page_size = true,
     .whole_pages = true},
    {.format = "raw", .driver = "Raw"},
    /* The page size is its chunk size. */
    {.format = "ewf",
     .driver = "LIBEWF",
     .endings = {"E01"},
     .endings_text = ".E01",
     .metadata = true,
     .largest_file = true,
     .page_size = true,
     .endings_exact = true,
     .ewf = true},
};

/* "a zbm image", "an ewf image". */
std::string an(const container &c)
{
    // The first operand is made a std::string so that + joins text; two character pointers cannot
    // be added.
    return std::string(strchr("aeiou", c.format[0]) ? "an " : "a ") + c.format + " image";
}

} // namespace

// The comparison is exact, so "ZEB" finds nothing. The result points into the static table: it
// stays valid for the whole run and is never freed.
const container *container_named(const std::string &format)
{
    for (const container &c : containers)
        if (format == c.format)
            return &c;
    return nullptr;
}

// A null driver is tested before strcmp, which may not be given one, and so matches no entry.
const container *container_of_driver(const char *driver)
{
    for (const container &c : containers)
        if (driver && !strcmp(driver, c.driver))
            return &c;
    return nullptr;
}

std::string request_problem(const convert_request &r)
{
    // As both are bools, this holds when just one was given; both or neither pass.
    if (r.sign != r.cert)
        return "--sign and --cert go together";
    return "";
}

// The first check that fails gives the message, so the order matters: EWF cases come before the
// general ones to give their own reason. Each message must begin with r.dest unchanged, since
// converter::run replaces that prefix with the name it shows.
std::string container_problem(const container &c, const convert_request &r)
{
    const std::string &d = r.dest;
    // An entry without endings, such as raw, has a null first element and takes any name.
    if (c.endings[0]) {
        std::string bare = d;
        // "case.zbd/" is tested as "case.zbd"; the size test keeps a lone "/" from becoming empty.
        while (bare.size() > 1 && bare.back() == '/')
            bare.pop_back();
        bool ends = false;
        // The loop stops at the null after the last ending, so the four-element array has room for
        // three endings at most.
        for (const char *const *e = c.endings; *e; e++)
            ends = ends || (c.endings_exact ? zb_has_suffix(bare, std::string(".") + *e)
                                            : zb_has_extension(bare.c_str(), *e) != 0);
        if (!ends)
            return d + ": " + an(c) + " needs a name ending in " + c.endings_text +
                   ", by which its files are found";
    }
    if (r.ewf_format && !c.ewf)
        return d + ": --ewf-format applies to EWF images";
    if ((r.passphrase || r.seal_for) && c.ewf)
        return d + ": an EWF image cannot be encrypted (EWF stores its data plain)";
    if ((r.passphrase || r.seal_for) && !c.encryption)
        return d + ": " + an(c) + " cannot be encrypted (its data would be stored plain)";
    // Of the containers that pass the encryption check, this stops zbd, which takes a passphrase
    // but no certificates.
    if (r.seal_for && !c.certificates)
        return d + ": --seal-for needs a ZEB image";
    if (r.sign && c.ewf)
        return d + ": an EWF image cannot be signed (EWF holds no signatures); --sign needs a "
                   "ZEB image";
    if (r.sign && !c.signatures)
        return d + ": --sign needs a ZEB image";
    // Either secret is enough, because verify_dest opens the image with the passphrase or, without
    // one, the private key.
    if (r.verify && r.seal_for && !r.passphrase && !r.private_key)
        return d + ": --verify of an image sealed for certificates only needs "
                   "ZEBLIB_DECRYPTING_PRIVATE_KEYFILE naming a private key of one of them";
    if (r.case_metadata && !c.metadata)
        return d + ": a " + c.format +
               " image keeps no metadata; the case metadata options need a ZEB, ZBD or ZBM image";
    if (!r.outside_ewf.empty() && c.ewf)
        return d + ": an EWF image has no header value for " + r.outside_ewf +
               " (a ZEB, ZBD or ZBM image keeps them)";
    if (r.max_file_size && !c.largest_file)
        return d + ": --max-file-size applies to split, ZBD, ZBM and EWF images";
    // The default compression is zlib, so only an explicit lzma is refused here.
    if (r.lzma && c.ewf)
        return d + ": an EWF image is compressed with zlib or not at all "
                   "(--compress=zlib or none)";
    return "";
}

} // namespace dedovu
