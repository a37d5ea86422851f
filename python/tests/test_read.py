"""Reading every container through the file object: sizes, reads across
page and file boundaries, seeks, readinto into every kind of buffer, and
the standard library's consumers of binary files."""

import array
import hashlib
import io
import os
import shutil

import pytest

import zeblib
from conftest import DATA_SIZE, PAGE, hand_made_zeb, quad, zeb_segment, zlib_page


def test_whole_image_reads_back(image, data):
    with image.open() as f:
        assert isinstance(f, io.RawIOBase)
        assert f.readable() and f.seekable() and not f.writable()
        assert f.size == DATA_SIZE
        assert f.sector_size == 512
        assert f.container == image.container
        assert f.mode == "rb"
        assert f.read() == data
        assert f.read() == b""
        assert f.read(10) == b""
        assert f.tell() == DATA_SIZE


# (offset, length): inside a page, across a page boundary, across two,
# the short last page, past the end, at the end.
RANGES = [
    (0, 1),
    (5, 4096),
    (PAGE - 3, 10),
    (PAGE - 1, 2 * PAGE + 2),
    (DATA_SIZE - 700, 700),
    (DATA_SIZE - 10, 100),
    (DATA_SIZE, 10),
    (DATA_SIZE + 5000, 10),
    ((1 << 20) - 7, 20),
]


def test_reads_at_offsets(image, data):
    with image.open() as f:
        for offset, length in RANGES:
            assert f.seek(offset) == offset
            got = f.read(length)
            assert got == data[offset : offset + length], (offset, length)
            assert f.tell() == offset + len(got)
            assert f.pread(length, offset) == data[offset : offset + length]


def test_seek_whence_and_bad_seeks(image, data):
    with image.open() as f:
        assert f.seek(-10, io.SEEK_END) == DATA_SIZE - 10
        assert f.read() == data[-10:]
        f.seek(100)
        assert f.seek(50, io.SEEK_CUR) == 150
        assert f.read(5) == data[150:155]
        f.seek(20)
        with pytest.raises(OSError) as e:
            f.seek(-21, io.SEEK_CUR)
        assert e.value.errno == 22
        with pytest.raises(OSError):
            f.seek(-1)
        assert f.tell() == 20  # a refused seek leaves the position
        with pytest.raises(ValueError):
            f.seek(0, 3)


def test_readinto_every_buffer_kind(image, data):
    with image.open() as f:
        b = bytearray(1000)
        f.seek(PAGE - 500)
        assert f.readinto(b) == 1000
        assert bytes(b) == data[PAGE - 500 : PAGE + 500]
        m = memoryview(bytearray(300))
        assert f.readinto(m[100:]) == 200
        assert bytes(m[100:]) == data[PAGE + 500 : PAGE + 700]
        a = array.array("I", bytes(64))
        assert f.readinto(a) == 64
        assert a.tobytes() == data[PAGE + 700 : PAGE + 764]
        assert f.readinto(bytearray()) == 0
        with pytest.raises(TypeError):
            f.readinto(b"read-only bytes")
        f.seek(DATA_SIZE - 3)
        assert f.readinto(bytearray(10)) == 3


def test_consumers_of_binary_files(image, data, tmp_path):
    with image.open() as f:
        assert hashlib.file_digest(f, "sha256").digest() == hashlib.sha256(data).digest()
    with image.open() as f:
        out = io.BytesIO()
        shutil.copyfileobj(f, out, 7777)
        assert out.getvalue() == data
    with image.open() as f:
        buffered = io.BufferedReader(f, buffer_size=8192)
        assert buffered.read(3) == data[:3]
        buffered.seek(PAGE + 1)
        assert buffered.peek(1)[:1] == data[PAGE + 1 : PAGE + 2]
        assert buffered.read(PAGE) == data[PAGE + 1 : 2 * PAGE + 1]
        buffered.close()
        assert f.closed
    with image.open() as f:
        lines = io.BufferedReader(f).readlines()
        assert b"".join(lines) == data


def test_reads_in_order_after_random_ones_and_back(tmp_path, data):
    """Reads in order get the pages decoded ahead; a jump away and back
    must still read the right bytes, whatever the read-ahead held."""
    path = str(tmp_path / "a.zeb")
    zeblib.create(path, page_size=PAGE).close()
    with zeblib.open(path, "r+") as f:
        f.write(data)
    with zeblib.open(path, threads=4) as f:
        got = bytearray()
        for _ in range(8):
            got += f.read(PAGE // 2)
        assert bytes(got) == data[: 4 * PAGE]
        f.seek(30 * PAGE + 17)
        assert f.read(1000) == data[30 * PAGE + 17 : 30 * PAGE + 1017]
        f.seek(4 * PAGE)
        assert f.read() == data[4 * PAGE :]
        f.read_ahead([(10 * PAGE, 3 * PAGE), (2 * PAGE, PAGE)])
        f.seek(10 * PAGE)
        assert f.read(3 * PAGE) == data[10 * PAGE : 13 * PAGE]
        f.seek(2 * PAGE)
        assert f.read(PAGE) == data[2 * PAGE : 3 * PAGE]
        f.read_ahead([])
        assert f.pread(10, 5) == data[5:15]


def test_operations_on_a_closed_image(image):
    f = image.open()
    f.close()
    assert f.closed
    f.close()  # a second close does nothing
    for call in (lambda: f.read(1), lambda: f.readinto(bytearray(1)), lambda: f.seek(0),
                 lambda: f.tell(), lambda: f.size, lambda: f.pread(1, 0), lambda: f.diskprint(),
                 lambda: list(f.segments), lambda: f.readable()):
        with pytest.raises(ValueError):
            call()
    assert "closed" in repr(f)


def test_a_hand_made_zeb_file(tmp_path):
    """Pages stored plain, zlib-compressed and as all zeros, a short last
    page, and the segments: the bytes written here by hand, not by the
    library."""
    page_size = 4096
    p0 = bytes(range(256)) * 16
    p1 = b"compressible text " * 227 + b"0123456789"
    p2 = bytes(page_size)
    p3 = b"tail bytes"
    size = 3 * page_size + len(p3)
    path = hand_made_zeb(
        str(tmp_path / "hand.zeb"),
        [(0, p0), (1, zlib_page(p1)), (0x33, page_size.to_bytes(4, "big")), (0, p3)],
        page_size,
        extra=[("imagesize", quad(size), 2), ("case_num", b"HAND-1", 0),
               ("md5", hashlib.md5(p0 + p1 + p2 + p3).digest(), 0)],
    )
    with zeblib.open(path) as f:
        assert f.container == "zeb"
        assert f.size == size
        assert f.page_size == page_size
        assert f.read() == p0 + p1 + p2 + p3
        assert f.pread(8, page_size - 4) == p0[-4:] + p1[:4]
        assert f.segments.text("case_num") == "HAND-1"
        assert f.stored_digests == {"md5": hashlib.md5(p0 + p1 + p2 + p3).digest()}
        assert list(f.segments)[:2] == ["pagesize", "page0"]
        assert f.segments.info("imagesize").number == size


def test_a_page_that_does_not_decode(tmp_path):
    """Without strict pages it reads as zeros; with them the read stops
    with EIO after the bytes before it."""
    page_size = 4096
    good = b"g" * page_size
    path = hand_made_zeb(str(tmp_path / "bad.zeb"),
                         [(0, good), (1, b"this is not a zlib stream"), (0, good)], page_size,
                         extra=[("imagesize", quad(3 * page_size), 2)])
    with zeblib.open(path) as f:
        assert f.read() == good + bytes(page_size) + good
    with zeblib.open(path, strict_pages=True) as f:
        assert f.read(page_size + 10) == good
        with pytest.raises(OSError) as e:
            f.read(10)
        assert e.value.errno == 5
        f.seek(2 * page_size)
        assert f.read() == good
        # The scan for bad sectors cannot read the page either: it fails,
        # rather than give the runs before it as all of them.
        with pytest.raises(OSError) as e:
            f.scan_bad_sectors()
        assert e.value.errno == 5


def test_a_cut_zeb_file_is_refused_with_the_library_s_words(tmp_path, data):
    path = str(tmp_path / "cut.zeb")
    with zeblib.create(path, page_size=PAGE, compression="none") as f:
        f.write(data)
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.truncate(size // 2)
    with pytest.raises(OSError) as e:
        zeblib.open(path)
    assert e.value.errno == 5
    assert e.value.strerror.startswith("cut off inside segment page")
    assert e.value.filename == path
