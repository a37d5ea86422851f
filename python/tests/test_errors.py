"""Errors: the library's error number as the matching OSError subclass,
with the image's name; bad arguments as ValueError or TypeError; nothing
that crashes."""

import errno
import io
import os

import pytest

import zeblib

OPEN_FAILURES = [
    # (what is there, name, exception, errno)
    (None, "absent.zeb", FileNotFoundError, errno.ENOENT),
    (None, "absent.zbd", FileNotFoundError, errno.ENOENT),
    (None, "absent.zbm", FileNotFoundError, errno.ENOENT),
    (None, "absent.E01", FileNotFoundError, errno.ENOENT),
    (None, "absent.000", FileNotFoundError, errno.ENOENT),
    (None, "absent", FileNotFoundError, errno.ENOENT),
    ("dir", "folder", IsADirectoryError, errno.EISDIR),
    ("garbage", "garbage.zeb", OSError, None),
]


@pytest.mark.parametrize("kind,name,error,number", OPEN_FAILURES)
def test_open_failures(tmp_path, kind, name, error, number):
    path = tmp_path / name
    if kind == "dir":
        path.mkdir()
    elif kind == "garbage":
        path.write_bytes(b"ZEB10\r\n\0" + bytes(range(256)) * 4)
    for mode in ("r", "r+"):
        with pytest.raises(error) as e:
            zeblib.open(path, mode)
        if number is not None:
            assert e.value.errno == number
        assert e.value.filename == str(path)
        assert e.value.strerror
        # The subclass is the one Python gives the error number.
        assert type(e.value) is type(OSError(e.value.errno, "x"))
    with pytest.raises(error):
        zeblib.verify(path)


@pytest.mark.parametrize("call,error", [
    (lambda p: zeblib.open(p, "w"), ValueError),
    (lambda p: zeblib.open(p, "rt"), ValueError),
    (lambda p: zeblib.open(p, 1), ValueError),
    (lambda p: zeblib.open(12), TypeError),
    (lambda p: zeblib.open(None), TypeError),
    (lambda p: zeblib.open(p, threads=0), ValueError),
    (lambda p: zeblib.open(p, threads=True), TypeError),
    (lambda p: zeblib.open(p, private_key=5), TypeError),
    (lambda p: zeblib.create(p, seal_for=[5]), TypeError),
    (lambda p: zeblib.create(p, container=5), TypeError),
    (lambda p: zeblib.create(p, page_size="4K"), TypeError),
    (lambda p: zeblib.create(p, level=1.5), TypeError),
])
def test_bad_arguments(tmp_path, call, error):
    path = tmp_path / "x.zeb"
    zeblib.create(path).close()
    before = path.read_bytes()
    with pytest.raises(error):
        call(str(path))
    assert path.read_bytes() == before


def test_the_image_s_own_calls_refuse_bad_values(tmp_path):
    path = tmp_path / "x.zeb"
    with zeblib.create(path) as f:
        f.write(b"0123456789")
        with pytest.raises(ValueError):
            f.pread(-1, 0)
        with pytest.raises(ValueError):
            f.pread(1, -1)
        with pytest.raises(ValueError):
            f.threads = 0
        with pytest.raises(TypeError):
            f.threads = "2"
        f.threads = 2
        assert f.threads == 2
        with pytest.raises(TypeError):
            f.read_ahead([("a", 1)])
        with pytest.raises(OverflowError):
            f.seek(2**64)
        assert f.pread(100, 5) == b"56789"
        assert f.pread(0, 5) == b""


def test_a_file_object_over_an_empty_and_a_device_file(tmp_path):
    empty = tmp_path / "empty.raw"
    empty.write_bytes(b"")
    for name in (empty, "/dev/null"):
        with zeblib.open(name) as f:
            assert f.size == 0
            assert f.read() == b""
            assert f.readinto(bytearray(10)) == 0
            assert f.scan_bad_sectors() == []


def test_an_image_deleted_while_open_still_reads(tmp_path, data):
    path = tmp_path / "a.zeb"
    with zeblib.create(path, page_size=65536) as f:
        f.write(data)
    with zeblib.open(path) as f:
        os.unlink(path)
        assert f.read() == data
