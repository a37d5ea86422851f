/*
 * bench_run.h -- how the benchmarks time work: in a child process, so that
 * the time and the peak memory measured are its own, with medians of
 * several runs.
 */
#ifndef ZEBLIB_BENCH_RUN_H
#define ZEBLIB_BENCH_RUN_H

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

struct sample {
    double seconds;
    long max_rss_kib;
    double user = 0, sys = 0; /* CPU seconds of all the child's threads */
};

inline double now()
{
    timeval t;
    gettimeofday(&t, nullptr);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

/* Runs body in a child process: its time and its own peak memory.  Exits
 * when the child fails. */
inline sample in_child(const std::function<int()> &body, const char *what)
{
    const double t0 = now();
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    const double t1 = now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "bench: %s failed (status %d)\n", what, status);
        exit(1);
    }
    auto secs = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return {t1 - t0, ru.ru_maxrss, secs(ru.ru_utime), secs(ru.ru_stime)};
}

/* Runs a program (no shell) with standard output to /dev/null, or to the
 * file `out`, standard input from the file `in` when given, and extra
 * environment entries ("NAME=value"). */
inline sample run_program(const std::vector<std::string> &argv,
                          const std::vector<std::string> &env = {}, const std::string &in = "",
                          const std::string &out = "")
{
    return in_child(
        [&argv, &env, &in, &out]() {
            int to = out.empty() ? open("/dev/null", O_WRONLY)
                                 : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (to < 0)
                return 126;
            dup2(to, 1);
            if (!in.empty()) {
                int from = open(in.c_str(), O_RDONLY);
                if (from < 0)
                    return 126;
                dup2(from, 0);
            }
            for (const auto &e : env)
                putenv(const_cast<char *>(e.c_str()));
            std::vector<char *> args;
            for (const auto &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            return 127;
        },
        argv[0].c_str());
}

#endif
