/*
 * progress_test.cpp -- the pieces of the progress display that do not
 * depend on a clock: the rate over a moving window, fed made-up times,
 * and the line as it is shown (binary units, time left and elapsed); and
 * the text of the image shown on a terminal (the programs' one escaping,
 * with double quotes escaped between quotes).
 */
#include "common.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

/* A steady source: the rate is the source's as soon as a second has
 * passed, and stays so; the time left that follows from it is then the
 * truth (well within a quarter of it once a tenth is done). */
TEST(ProgressRate, SteadySource)
{
    dedovu::moving_rate r;
    r.reset(0, 0);
    EXPECT_EQ(r.rate(), 0) << "no rate before a second has passed";
    const double total = 1024 * kMiB, speed = 10 * kMiB;
    for (double t = 0.25; t <= 60; t += 0.25) {
        r.add(t, static_cast<uint64_t>(t * speed));
        if (t < 1)
            continue;
        EXPECT_NEAR(r.rate(), speed, speed * 0.01) << t;
        if (t * speed >= total / 10) {
            const double left = (total - t * speed) / r.rate();
            const double truth = (total - t * speed) / speed;
            EXPECT_NEAR(left, truth, truth * 0.25) << t;
        }
    }
}

/* A slow start (a first page of a slow codec), then the source's pace:
 * once the window has moved past the start the rate is the new pace,
 * where the average since the start would still be far below it. */
TEST(ProgressRate, ForgetsASlowStart)
{
    dedovu::moving_rate r;
    r.reset(0, 0);
    const double fast = 40 * kMiB;
    uint64_t done = 0;
    for (double t = 0.25; t <= 15; t += 0.25)
        r.add(t, done); /* nothing done for 15 s */
    for (double t = 15.25; t <= 60; t += 0.25) {
        done = static_cast<uint64_t>((t - 15) * fast);
        r.add(t, done);
    }
    EXPECT_NEAR(r.rate(), fast, fast * 0.02);
    EXPECT_LT(static_cast<double>(done) / 60, fast * 0.8) << "the average since the start";
    /* Steps of a page at a time, as pages are stored. */
    dedovu::moving_rate steps;
    steps.reset(0, 0);
    for (int i = 1; i <= 40; i++)
        steps.add(i * 2.0, static_cast<uint64_t>(i) * 16 * 1024 * 1024);
    EXPECT_NEAR(steps.rate(), 8 * kMiB, 8 * kMiB * 0.01);
}

/* Pages stored in bursts (15 pages of 16 MiB every 10 s, as the library's
 * workers finish them together), sampled four times a second between
 * them: the rate stays within a quarter of the pace of the bursts, where
 * the bytes of the last stretch alone would swing far wider. */
TEST(ProgressRate, BurstsOfPages)
{
    dedovu::moving_rate r;
    r.reset(0, 0);
    const double burst = 15 * 16 * kMiB, period = 10, pace = burst / period;
    for (double t = 0.25; t <= 200; t += 0.25) {
        r.add(t, static_cast<uint64_t>(std::floor(t / period) * burst));
        if (t >= 40) {
            EXPECT_NEAR(r.rate(), pace, pace * 0.25) << t;
        }
    }
}

TEST(ProgressLine, BinaryUnitsTimeLeftAndElapsed)
{
    const struct {
        uint64_t done, total, read;
        double rate, left, elapsed;
        const char *line;
    } cases[] = {
        {0, 256u << 20, 0, 0, -1, 0.4,
         "  0.0%  0.0 of 256.0 MiB  0 B/s  --:-- left  0:00:00 elapsed"},
        {0, 256u << 20, 32u << 20, 0, -1, 3.6,
         "  0.0%  0.0 of 256.0 MiB (32.0 MiB read)  0 B/s  --:-- left  0:00:04 elapsed"},
        {128u << 20, 256u << 20, 128u << 20, 12.5 * kMiB, 10.24, 10,
         " 50.0%  128.0 of 256.0 MiB  12.5 MiB/s  0:00:10 left  0:00:10 elapsed"},
        {3ull << 30, 4ull << 30, 3ull << 30, 1.5 * 1024 * kMiB, 682.7, 3725,
         " 75.0%  3.0 of 4.0 GiB  1.5 GiB/s  0:11:23 left  1:02:05 elapsed"},
        {700, 1000, 700, 100, 3, 7,
         " 70.0%  700 of 1000 B  100 B/s  0:00:03 left  0:00:07 elapsed"},
        {0, 0, 0, 0, 0, 0, "100.0%  0 of 0 B  0 B/s  0:00:00 left  0:00:00 elapsed"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dedovu::progress_line_text(c.done, c.total, c.read, c.rate, c.left, c.elapsed),
                  c.line);
}

TEST(BinarySize, Units)
{
    EXPECT_EQ(dedovu::binary_size(0), "0 B");
    EXPECT_EQ(dedovu::binary_size(1023), "1023 B");
    EXPECT_EQ(dedovu::binary_size(1536), "1.5 KiB");
    EXPECT_EQ(dedovu::binary_size(256u << 20), "256.0 MiB");
    EXPECT_EQ(dedovu::binary_size(UINT64_MAX), "16.0 EiB");
}

/* Bytes of an image on a terminal: nothing a terminal acts on gets
 * through, UTF-8 stays, and what is escaped can be told from what was
 * there (a backslash is doubled). */
TEST(TerminalText, EscapesWhatATerminalActsOn)
{
    const struct {
        std::string in;
        bool quotes;
        const char *out;
    } cases[] = {
        {"plain text", false, "plain text"},
        {"line\nfeed\r\ttab", false, "line\\nfeed\\r\\ttab"},
        {"\x1b[31mred\x1b]0;title\x07", false, "\\x1b[31mred\\x1b]0;title\\x07"},
        {std::string("nul\0byte", 8), false, "nul\\x00byte"},
        {"del\x7f", false, "del\\x7f"},
        {"back\\slash", false, "back\\\\slash"},
        {"say \"hi\"", false, "say \"hi\""},
        {"say \"hi\"", true, "say \\\"hi\\\""},
        {"Zo\xc3\xab \xe2\x82\xac \xf0\x9f\x98\x80", false,
         "Zo\xc3\xab \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"c1 \xc2\x9b"
         "31m",
         false, "c1 \\xc2\\x9b31m"},
        {"nbsp \xc2\xa0", false, "nbsp \xc2\xa0"},
        {"bad \xff\xfe", false, "bad \\xff\\xfe"},
        {"cut \xe2\x82", false, "cut \\xe2\\x82"},
        {"overlong \xc0\xaf \xe0\x80\xaf", false, "overlong \\xc0\\xaf \\xe0\\x80\\xaf"},
        {"surrogate \xed\xa0\x80", false, "surrogate \\xed\\xa0\\x80"},
        {"too high \xf4\x90\x80\x80", false, "too high \\xf4\\x90\\x80\\x80"},
        {"bidi \xe2\x80\xae"
         "evil",
         false, "bidi \\xe2\\x80\\xaeevil"},
        {"line \xe2\x80\xa8sep", false, "line \\xe2\\x80\\xa8sep"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dedovu::terminal_text(c.in, c.quotes), c.out) << c.out;
}

} // namespace
