"""bench_python.py -- times the Python package against floors measured in
the same run and prints the ratios:

  - a whole 1 GiB ZEB image (mixed content, 16 MiB zlib pages) read
    through the package with 1 MiB reads, against `dedovu convert` of it to
    a raw file (target: at least 0.9x its throughput); the package's copy
    of it to a raw file (1 MiB reads and writes) is shown beside;
  - random 4 KiB reads (a seek and a read each) over the whole of a 1 GiB
    image of 64 KiB pages through the package, against the same reads
    through the C API (bench_python_floor) (target: at least 0.8x);
  - the same within 1 MiB of it, whose pages stay cached, where the C API
    copies 4 KiB from memory in less time than one Python call takes: shown
    against the C API and against the same reads from an io.BytesIO of the
    same bytes, the fastest binary file the interpreter has (no target);
  - four threads reading the 16 MiB-page image whole, each through its own
    image object with one worker (the page decoding on the reading thread,
    outside the interpreter lock), against one thread doing one such read
    (target: at least 2.0x the throughput: the machine is shared, and its
    other load takes cores from the four).

usage: bench_python.py DATA_DIR BUILD_DIR [GIB] [RUNS]
The images are made once in DATA_DIR and reused.
"""

import os
import statistics
import subprocess
import sys
import threading
import time

MIB = 1 << 20


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    data_dir, build = sys.argv[1], sys.argv[2]
    gib = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    runs = max(1, int(sys.argv[4])) if len(sys.argv) > 4 else 3
    sys.path.insert(0, os.path.join(build, "python"))
    for name in [n for n in os.environ if n.startswith("ZEBLIB_")]:
        del os.environ[name]
    import zeblib

    floor = os.path.join(build, "bench", "bench_python_floor")
    dedovu = os.path.join(build, "tools", "dedovu", "dedovu")
    big = os.path.join(data_dir, f"python-mixed-{gib}g-16m.zeb")
    small = os.path.join(data_dir, f"python-mixed-{gib}g-64k.zeb")
    subprocess.run([floor, "make", big, str(gib), str(16 * MIB)], check=True)
    subprocess.run([floor, "make", small, str(gib), str(64 << 10)], check=True)
    size = gib << 30
    out = os.path.join(data_dir, "python-out.raw")

    def convert():
        if os.path.exists(out):
            os.unlink(out)
        t0 = time.perf_counter()
        subprocess.run([dedovu, "convert", "-q", "--force", big, out], check=True)
        t = time.perf_counter() - t0
        os.unlink(out)
        return t

    def read_whole():
        t0 = time.perf_counter()
        with zeblib.open(big) as f:
            n = 0
            while chunk := f.read(MIB):
                n += len(chunk)
        t = time.perf_counter() - t0
        assert n == size
        return t

    def copy_whole():
        t0 = time.perf_counter()
        with zeblib.open(big) as f, open(out, "wb") as o:
            while chunk := f.read(MIB):
                o.write(chunk)
        t = time.perf_counter() - t0
        os.unlink(out)
        return t

    read_whole()  # the image's files in the page cache
    conv, rd, cp = [], [], []
    for _ in range(runs):
        conv.append(convert())
        rd.append(read_whole())
        cp.append(copy_whole())
    conv_s, read_s, copy_s = statistics.median(conv), statistics.median(rd), statistics.median(cp)

    def xorshift64(x):
        x ^= (x << 13) & 0xFFFFFFFFFFFFFFFF
        x ^= x >> 7
        x ^= (x << 17) & 0xFFFFFFFFFFFFFFFF
        return x

    def offsets(count, seed, span):
        sectors = (span - 4096) // 512 + 1
        x, out_list = seed, []
        for _ in range(count):
            x = xorshift64(x)
            out_list.append(x % sectors * 512)
        return out_list

    def timed_reads(f, where):
        picked = []
        t0 = time.perf_counter()
        for i, at in enumerate(where):
            f.seek(at)
            picked.append(f.read(4096)[i & 4095])
        return time.perf_counter() - t0, picked

    def python_reads(path, count, seed, span, in_memory=False):
        where = offsets(count, seed, span or size)
        with zeblib.open(path) as f:
            if in_memory:
                import io
                f = io.BytesIO(f.read(span))
            t, picked = timed_reads(f, where)
        check = 0
        for b in picked:
            check = (check * 31 + b) & 0xFFFFFFFFFFFFFFFF
        return t, check

    def c_reads(path, count, seed, span):
        p = subprocess.run([floor, "reads", path, str(count), str(seed), str(span)], check=True,
                           capture_output=True, text=True)
        t, check = p.stdout.split()
        return float(t), int(check)

    random_cases = [("over the whole image", 20000, 0), ("within 1 MiB (cached)", 200000, MIB)]
    random_results = []
    for label, count, span in random_cases:
        ct, pt, mt = [], [], []
        for r in range(runs):
            c_time, c_check = c_reads(small, count, 12345 + r, span)
            p_time, p_check = python_reads(small, count, 12345 + r, span)
            assert c_check == p_check, "the two read other bytes"
            ct.append(c_time)
            pt.append(p_time)
            if span:
                m_time, m_check = python_reads(small, count, 12345 + r, span, in_memory=True)
                assert m_check == c_check
                mt.append(m_time)
        random_results.append((label, count, statistics.median(ct), statistics.median(pt),
                               statistics.median(mt) if mt else None))

    def threaded(count):
        times = [0.0] * count
        start = threading.Barrier(count + 1)

        def reader(i):
            with zeblib.open(big, threads=1) as f:
                start.wait()
                t0 = time.perf_counter()
                while f.read(MIB):
                    pass
                times[i] = time.perf_counter() - t0

        ts = [threading.Thread(target=reader, args=(i,)) for i in range(count)]
        for t in ts:
            t.start()
        start.wait()
        t0 = time.perf_counter()
        for t in ts:
            t.join()
        return time.perf_counter() - t0

    one = statistics.median(threaded(1) for _ in range(runs))
    four = statistics.median(threaded(4) for _ in range(runs))

    mb = size / 1e6
    read_ratio = conv_s / read_s
    met = []
    cores = os.cpu_count()
    print(f"Python package, {gib} GiB of mixed content, {cores} cores, median of {runs} runs")
    ok = read_ratio >= 0.9
    met.append(ok)
    print(f"whole image, 16 MiB zlib pages, 1 MiB reads: package {read_s:.2f} s ({mb / read_s:.0f} MB/s), "
          f"dedovu convert to raw {conv_s:.2f} s ({mb / conv_s:.0f} MB/s): {read_ratio:.2f}x "
          f"(target 0.90x){'' if ok else '  (target missed)'}")
    print(f"  the package's copy to a raw file: {copy_s:.2f} s ({mb / copy_s:.0f} MB/s): "
          f"{conv_s / copy_s:.2f}x of dedovu convert")
    for label, count, c_time, p_time, m_time in random_results:
        ratio = c_time / p_time
        head = (f"random 4 KiB reads {label}, 64 KiB zlib pages, {count} reads: package "
                f"{p_time / count * 1e6:.2f} us a read, C API {c_time / count * 1e6:.2f} us: "
                f"{ratio:.2f}x")
        if m_time is None:
            ok = ratio >= 0.8
            met.append(ok)
            print(f"{head} (target 0.80x){'' if ok else '  (target missed)'}")
        else:
            print(f"{head}; io.BytesIO of the bytes {m_time / count * 1e6:.2f} us: "
                  f"{m_time / p_time:.2f}x of it (no target)")
    speedup = 4 * one / four
    ok = speedup >= 2.0
    met.append(ok)
    print(f"four threads, each its own object, one worker each: {4 * mb / four:.0f} MB/s, one thread "
          f"{mb / one:.0f} MB/s: {speedup:.2f}x (target 2.00x){'' if ok else '  (target missed)'}")
    return 0 if all(met) else 1


if __name__ == "__main__":
    sys.exit(main())
