/*
 * layout_svg.cpp -- the SVG picture of an image's layout.
 */
#include "layout_svg.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace dedovu {

namespace {

constexpr double kBarX = 20, kBarWidth = 960, kBarY = 50, kBarHeight = 40;
constexpr double kBadY = 96, kBadHeight = 14;

const char *colour(region_kind k)
{
    switch (k) {
    case region_kind::stored: return "#3a7bd5";
    case region_kind::zero: return "#d9d9d9";
    case region_kind::missing: return "#ffffff";
    case region_kind::undecodable: return "#e8a33d";
    case region_kind::bad_sectors: return "#d62728";
    }
    return "#000000";
}

/* Text for an XML attribute or element: markup characters as entities,
 * control characters and bytes that are not printable ASCII as '?', so
 * that the document stays well-formed whatever the name holds. */
std::string xml_text(const std::string &s)
{
    std::string out;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += (c < 0x20 || c > 0x7e) ? '?' : ch;
        }
    }
    return out;
}

std::string binary_size(uint64_t n)
{
    const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double v = static_cast<double>(n);
    int u = 0;
    while (v >= 1024 && u < 5) {
        v /= 1024;
        u++;
    }
    char buf[48];
    if (u == 0)
        snprintf(buf, sizeof buf, "%" PRIu64 " B", n);
    else
        snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

} // namespace

const char *region_kind_name(region_kind k)
{
    switch (k) {
    case region_kind::stored: return "stored";
    case region_kind::zero: return "zero";
    case region_kind::missing: return "missing";
    case region_kind::undecodable: return "undecodable";
    case region_kind::bad_sectors: return "bad-sectors";
    }
    return "?";
}

std::vector<layout_region> join_regions(const std::vector<layout_region> &regions)
{
    std::vector<layout_region> out;
    for (const layout_region &r : regions) {
        if (r.length == 0)
            continue;
        if (!out.empty() && out.back().kind == r.kind &&
            out.back().offset + out.back().length == r.offset) {
            out.back().length += r.length;
            out.back().count += r.count;
        } else {
            out.push_back(r);
        }
    }
    return out;
}

std::string layout_svg(const image_layout &layout)
{
    std::string svg;
    char buf[512];
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1000\" height=\"190\" "
           "viewBox=\"0 0 1000 190\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg += "<title>" + xml_text(layout.name) + "</title>\n";
    snprintf(buf, sizeof buf, "<text x=\"%g\" y=\"30\" font-size=\"14\">", kBarX);
    svg += buf;
    svg += xml_text(layout.name) + " — " + binary_size(layout.size);
    if (layout.page_size)
        svg += ", pages of " + binary_size(layout.page_size);
    svg += "</text>\n";
    snprintf(buf, sizeof buf,
             "<rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" fill=\"none\" stroke=\"#555\"/>\n",
             kBarX, kBarY, kBarWidth, kBarHeight);
    svg += buf;
    const double scale = layout.size ? kBarWidth / static_cast<double>(layout.size) : 0;
    uint64_t counts[5] = {};
    const auto draw = [&](const layout_region &r, double y, double h) {
        const double x = kBarX + static_cast<double>(r.offset) * scale;
        /* A region too small to see at this scale still gets a pixel. */
        const double w = std::max(1.0, static_cast<double>(r.length) * scale);
        snprintf(buf, sizeof buf,
                 "<rect x=\"%.3f\" y=\"%g\" width=\"%.3f\" height=\"%g\" fill=\"%s\" "
                 "data-kind=\"%s\" data-offset=\"%" PRIu64 "\" data-length=\"%" PRIu64 "\"/>\n",
                 x, y, w, h, colour(r.kind), region_kind_name(r.kind), r.offset, r.length);
        svg += buf;
        counts[static_cast<int>(r.kind)] += r.count;
    };
    for (const layout_region &r : join_regions(layout.regions))
        draw(r, kBarY, kBarHeight);
    for (const layout_region &r : join_regions(layout.bad))
        draw(r, kBadY, kBadHeight);
    /* The legend, with the counts. */
    const region_kind kinds[] = {region_kind::stored, region_kind::zero, region_kind::missing,
                                 region_kind::undecodable, region_kind::bad_sectors};
    const char *labels[] = {"pages stored", "pages of zeros", "pages missing",
                            "pages undecodable", "bad sectors"};
    double x = kBarX;
    for (int i = 0; i < 5; i++) {
        snprintf(buf, sizeof buf,
                 "<rect x=\"%g\" y=\"140\" width=\"14\" height=\"14\" fill=\"%s\" stroke=\"#555\"/>"
                 "<text x=\"%g\" y=\"152\">%s: %" PRIu64 "</text>\n",
                 x, colour(kinds[i]), x + 20, labels[i], counts[i]);
        svg += buf;
        x += 190;
    }
    svg += "</svg>\n";
    return svg;
}

} // namespace dedovu
