"""Writing: new images of every container that takes writes, the stored
bytes read back by hand, the combinations refused, changes to an
existing image, and a close that loses data and says so."""

import io
import os
import shutil
import struct
import subprocess
import sys
import textwrap
import zlib

import pytest

import zeblib
from conftest import PAGE, clean_env

WRITABLE = [
    # (name, create arguments, container reported)
    ("disk.zeb", {}, "zeb"),
    ("disk.zeb", {"compression": "lzma"}, "zeb"),
    ("disk.zeb", {"compression": "none"}, "zeb"),
    ("disk.zeb", {"compression": "zlib", "level": 9}, "zeb"),
    ("disk.zbd", {}, "zbd"),
    ("disk.zbm", {}, "zbm"),
    ("disk.000", {}, "split"),
    ("disk.raw", {}, "raw"),
    ("plain-name", {}, "raw"),
    ("other-name", {"container": "zeb"}, "zeb"),
]


@pytest.mark.parametrize("name,args,container", WRITABLE)
def test_new_images_read_back(tmp_path, data, name, args, container):
    path = str(tmp_path / name)
    with zeblib.create(path, page_size=PAGE, **args) if container != "raw" else \
            zeblib.create(path, **args) as f:
        assert f.writable() and f.readable()
        assert f.mode == "rb+"
        assert f.container == container
        shutil.copyfileobj(io.BytesIO(data), f, 100000)
        assert f.size == len(data)
        assert f.tell() == len(data)
        f.seek(PAGE - 2)
        assert f.read(4) == data[PAGE - 2 : PAGE + 2]
    with zeblib.open(path) as f:
        assert f.container == container
        assert f.size == len(data)
        assert f.read() == data


def parse_zeb(path):
    """The segments of a ZEB file, read by hand: (name, arg, value)."""
    with open(path, "rb") as f:
        body = f.read()
    assert body[:8] == b"ZEB10\r\n\0"
    out, at = [], 8
    while at < len(body):
        magic, n, d, arg = struct.unpack(">4sIII", body[at : at + 16])
        assert magic == b"ZEB\0"
        name = body[at + 16 : at + 16 + n].decode()
        value = body[at + 16 + n : at + 16 + n + d]
        assert body[at + 16 + n + d : at + 20 + n + d] == b"ATT\0"
        assert struct.unpack(">I", body[at + 20 + n + d : at + 24 + n + d])[0] == n + d + 24
        if name:
            out.append((name, arg, value))
        at += n + d + 24
    return out


@pytest.mark.parametrize("compression,args", [("none", {0}), ("zlib", {0, 1, 0x33}),
                                              ("lzma", {0, 0x21, 0x33})])
def test_the_stored_pages_by_hand(tmp_path, data, compression, args):
    path = str(tmp_path / "a.zeb")
    with zeblib.create(path, page_size=PAGE, compression=compression) as f:
        f.write(data)
        f.segments["case_num"] = "BY-HAND"
    segments = parse_zeb(path)
    names = [s[0] for s in segments]
    assert ("case_num", 0, b"BY-HAND") in segments
    assert ("pagesize", PAGE, b"") in [(n, a, v) for n, a, v in segments if n == "pagesize"]
    pages = {int(n[4:]): (a, v) for n, a, v in segments if n.startswith("page") and n[4:].isdigit()}
    assert sorted(pages) == list(range(41))
    assert {a for a, _ in pages.values()} <= args
    for i, (arg, value) in pages.items():
        want = data[i * PAGE : (i + 1) * PAGE]
        if arg == 0:
            assert value == want
        elif arg == 1:
            assert zlib.decompress(value) == want
        elif arg == 0x33:
            assert want == bytes(len(want)) and struct.unpack(">I", value)[0] == len(want)
        elif arg == 0x21:
            assert value[0] == 0x5D and struct.unpack("<Q", value[5:13])[0] == len(want)
    if compression != "none":
        assert {a for a, _ in pages.values()} != {0}, "nothing was compressed"
    assert "imagesize" in names


REFUSED = [
    # (name, arguments, exception, words of the message)
    ("a.zeb", {"container": "ewf"}, ValueError, "container takes"),
    ("a.zeb", {"container": "tar"}, ValueError, "container takes"),
    ("a.zeb", {"compression": "bzip2"}, ValueError, "compression takes"),
    ("a.zeb", {"level": 0}, ValueError, "level takes"),
    ("a.zeb", {"level": 10}, ValueError, "level takes"),
    ("a.zeb", {"compression": "lzma", "level": 3}, ValueError, "level takes"),
    ("a.zeb", {"page_size": 1000}, ValueError, "page_size takes"),
    ("a.zeb", {"page_size": 512 << 20}, ValueError, "page_size takes"),
    ("a.zeb", {"page_size": 0}, ValueError, "page_size takes"),
    ("a.raw", {"page_size": 4096}, ValueError, "has no page size"),
    ("a.raw", {"passphrase": "pw"}, ValueError, "cannot be encrypted"),
    ("a.zbm", {"passphrase": "pw"}, ValueError, "cannot be encrypted"),
    ("a.000", {"passphrase": "pw"}, ValueError, "cannot be encrypted"),
    ("a.zeb", {"passphrase": ""}, ValueError, "passphrase is empty"),
    ("a.zeb", {"passphrase": b"a\0b"}, ValueError, "NUL"),
    ("a.zbd", {"seal_for": ["c.pem"]}, ValueError, "seal_for needs a ZEB image"),
    ("a.zeb", {"sign_key": "k.pem"}, ValueError, "go together"),
    ("a.zbd", {"sign_key": "k.pem", "sign_cert": "c.pem"}, ValueError, "signing needs a ZEB"),
    ("a", {"container": "zbd"}, ValueError, "needs a name ending in .zbd"),
    ("a", {"container": "zbm"}, ValueError, "needs a name ending in .zbm"),
    ("a", {"container": "split"}, ValueError, "needs a name ending in .000"),
    ("a.zeb", {"threads": 0}, ValueError, "threads takes"),
    ("a.zeb", {"threads": 33}, ValueError, "threads takes"),
    ("a.zeb", {"threads": "4"}, TypeError, "threads takes"),
    ("a.zeb", {"passphrase": 1234}, TypeError, "passphrase takes"),
]


@pytest.mark.parametrize("name,args,error,words", REFUSED)
def test_refused_creations_leave_nothing(tmp_path, name, args, error, words):
    os.chdir(tmp_path)
    with pytest.raises(error) as e:
        zeblib.create(name, **args)
    assert words in str(e.value)
    assert os.listdir(tmp_path) == []


def test_unusable_key_files_leave_nothing(tmp_path, signer, stranger):
    (tmp_path / "not.pem").write_text("no certificate here\n")
    cases = [
        ({"seal_for": [str(tmp_path / "not.pem")]}, "no PEM certificate"),
        ({"seal_for": [str(tmp_path / "absent.pem")]}, "no PEM certificate"),
        ({"sign_key": str(tmp_path / "absent.pem"), "sign_cert": signer.cert}, "cannot be read"),
        ({"sign_key": signer.cert, "sign_cert": signer.cert}, "no private key"),
        ({"sign_key": signer.key, "sign_cert": signer.key}, "no certificate"),
        ({"sign_key": signer.key, "sign_cert": stranger.cert}, "do not match"),
    ]
    for args, words in cases:
        target = tmp_path / "new.zeb"
        with pytest.raises(OSError) as e:
            zeblib.create(target, **args)
        assert words in str(e.value), (args, str(e.value))
        assert not target.exists(), args


@pytest.mark.parametrize("name", ["a.zeb", "a.raw", "a.zbd"])
def test_an_existing_name_is_never_overwritten(tmp_path, name):
    path = tmp_path / name
    if name.endswith(".zbd"):
        path.mkdir()
    else:
        path.write_bytes(b"evidence")
    with pytest.raises(FileExistsError) as e:
        zeblib.create(path)
    assert e.value.filename == str(path)
    if not name.endswith(".zbd"):
        assert path.read_bytes() == b"evidence"


def test_an_existing_image_changed_in_place(tmp_path, data):
    path = str(tmp_path / "a.zeb")
    with zeblib.create(path, page_size=PAGE) as f:
        f.write(data)
    with zeblib.open(path, "r+") as f:
        f.seek(PAGE - 3)
        assert f.write(b"XXXXXX") == 6
        f.seek(0, io.SEEK_END)
        f.write(b"end")
    want = bytearray(data)
    want[PAGE - 3 : PAGE + 3] = b"XXXXXX"
    want += b"end"
    with zeblib.open(path) as f:
        assert f.size == len(want)
        assert f.read() == bytes(want)


def test_writes_refused_where_they_cannot_go(tmp_path, data):
    path = str(tmp_path / "a.zeb")
    with zeblib.create(path) as f:
        f.write(b"abc")
        with pytest.raises(TypeError):
            f.write("text is not bytes")
    with zeblib.open(path) as f:
        with pytest.raises(io.UnsupportedOperation):
            f.write(b"x")
        with pytest.raises(io.UnsupportedOperation):
            f.truncate(0)
        with pytest.raises(io.UnsupportedOperation):
            f.fileno()
    f = zeblib.create(str(tmp_path / "b.zeb"))
    f.close()
    with pytest.raises(ValueError):
        f.write(b"x")
    with pytest.raises(ValueError):
        zeblib.open(path, "w")
    with pytest.raises(ValueError):
        zeblib.open(path, "a")


def test_buffered_writer_on_a_new_image(tmp_path, data):
    path = str(tmp_path / "a.zbd")
    with io.BufferedWriter(zeblib.create(path, page_size=PAGE), buffer_size=10000) as w:
        for at in range(0, len(data), 333):
            w.write(data[at : at + 333])
    with zeblib.open(path) as f:
        assert f.read() == data


LOST_WRITE = textwrap.dedent("""
    import resource, signal, sys, zeblib
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    image = zeblib.create(sys.argv[1], page_size=1 << 20, compression="none",
                          threads=int(sys.argv[2]))
    # The page stays in the cache until close; the files may then grow to
    # 100 KiB only.
    resource.setrlimit(resource.RLIMIT_FSIZE, (100 << 10, resource.RLIM_INFINITY))
    image.write(bytes(range(256)) * 2048)
    try:
        image.close()
    except OSError as e:
        print("raised", type(e).__name__, e.errno, image.closed)
    else:
        print("closed without a word")
""")


@pytest.mark.parametrize("threads", [1, 4])
def test_a_close_that_loses_data_raises(tmp_path, threads):
    path = str(tmp_path / "lost.zeb")
    p = subprocess.run([sys.executable, "-c", LOST_WRITE, path, str(threads)], env=clean_env(),
                       capture_output=True, text=True, check=False)
    assert p.returncode == 0, p.stderr
    assert p.stdout == "raised OSError 27 True\n"
