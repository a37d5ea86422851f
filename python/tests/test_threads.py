"""Threads: each image object has its own handle and lock; calls release
the interpreter lock, so that other threads run (and read other objects)
while one is inside the library; threads sharing one object are served
one call at a time.  Nothing here depends on how threads are scheduled."""

import random
import threading

import pytest

import zeblib
from zeblib import _zeblib
from conftest import PAGE, write_image


@pytest.fixture
def zeb(tmp_path, data):
    return write_image(str(tmp_path / "a.zeb"), data, page_size=PAGE)


def run_threads(count, body):
    errors, results = [], [None] * count
    start = threading.Barrier(count)

    def one(i):
        try:
            start.wait()
            results[i] = body(i)
        except BaseException as e:  # noqa: B036 - handed to the test
            errors.append(e)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


def test_four_threads_each_with_its_own_object(zeb, data):
    def read_all(i):
        with zeblib.open(zeb, threads=1 + i % 2) as f:
            chunks = []
            while chunk := f.read(1 << 20):
                chunks.append(chunk)
            return b"".join(chunks)

    assert run_threads(4, read_all) == [data] * 4


def test_threads_sharing_one_object_read_what_they_ask_for(zeb, data):
    with zeblib.open(zeb) as f:
        def reads(i):
            rng = random.Random(i)
            for _ in range(200):
                at = rng.randrange(len(data))
                n = rng.randrange(1, 3 * PAGE)
                assert f.pread(n, at) == data[at : at + n]
            return True

        assert run_threads(8, reads) == [True] * 8


def test_threads_writing_their_own_images(tmp_path, data):
    def write(i):
        path = str(tmp_path / f"w{i}.zeb")
        body = data[i * 1000 :] + data[: i * 1000]
        with zeblib.create(path, page_size=PAGE, threads=2) as f:
            for at in range(0, len(body), 70000):
                f.write(body[at : at + 70000])
        with zeblib.open(path) as f:
            return f.read() == body

    assert run_threads(4, write) == [True] * 4


def test_a_call_lets_other_threads_run_and_holds_its_object(zeb, data):
    """A thread held inside a call on one object (with a test gate): the
    main thread still runs Python code and reads another object whole, and
    a call on the held object from a third thread ends only after the
    first call has."""
    gate = _zeblib._TestGate()
    a, b = zeblib.open(zeb), zeblib.open(zeb)
    held = []
    holder = threading.Thread(target=lambda: held.append(gate.hold(a._native)))
    holder.start()
    gate.wait_entered()
    assert b.read() == data  # the interpreter lock is free
    order, got = [], []

    def reader():
        got.append(a.pread(10, PAGE))
        order.append("read")

    r = threading.Thread(target=reader)
    r.start()
    order.append("released")
    gate.release()
    holder.join()
    r.join()
    assert held == [False]  # the interpreter lock was not held inside
    assert order == ["released", "read"]
    assert got == [data[PAGE : PAGE + 10]]
    a.close()
    b.close()


def test_closing_while_another_thread_reads(zeb, data):
    f = zeblib.open(zeb)
    first = threading.Event()
    outcome = []

    def reader():
        n = 0
        try:
            while True:
                assert f.pread(PAGE, (n * 7919) % len(data)) == \
                    data[(n * 7919) % len(data) : (n * 7919) % len(data) + PAGE]
                n += 1
                first.set()
        except ValueError:
            outcome.append("closed")

    t = threading.Thread(target=reader)
    t.start()
    first.wait()
    f.close()
    t.join()
    assert outcome == ["closed"]
