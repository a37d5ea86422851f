"""Fixtures of the Python package's tests: small images of every container
made in each test's temporary directory, the programs the package is
compared with, and signing identities made at test time.

The tests are hermetic: every ZEBLIB_* variable of the caller is removed
before anything runs, and the programs run with the same clean
environment plus what a test gives them.
"""

import os
import random
import struct
import subprocess
import zlib

import pytest

for _name in [n for n in os.environ if n.startswith("ZEBLIB_")]:
    del os.environ[_name]

import zeblib  # noqa: E402  (after the environment is cleaned)

PAGE = 65536
# 41 pages of 64 KiB, the last one short; a whole number of 512-byte
# sectors (EWF takes nothing else), more than 128 sectors (so that a
# diskprint samples random ranges) and more than 16 ranges of 128 KiB.
DATA_SIZE = 40 * PAGE + 4608


def program(variable):
    path = os.environ.get(variable)
    if not path or not os.access(path, os.X_OK):
        pytest.fail(f"{variable} does not name a program (run the tests through CTest)")
    return path


def clean_env(extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZEBLIB_")}
    env.update(extra or {})
    return env


def run(argv, env=None, stdin=None):
    """A program's (status, stdout, stderr), as bytes."""
    p = subprocess.run(argv, env=clean_env(env), input=stdin, capture_output=True, check=False)
    return p.returncode, p.stdout, p.stderr


def mixed(size, seed=1):
    """Bytes that compress somewhat: random blocks, text blocks and zeros."""
    rng = random.Random(seed)
    out = bytearray()
    i = 0
    while len(out) < size:
        kind = i % 3
        if kind == 0:
            out += rng.randbytes(4096)
        elif kind == 1:
            out += (f"line {i} of the image, seed {seed}\n" * 200).encode()[:4096]
        else:
            out += bytes(4096)
        i += 1
    return bytes(out[:size])


@pytest.fixture(scope="session")
def data():
    return mixed(DATA_SIZE)


# ---- Signing identities ----


class Identity:
    def __init__(self, key, cert):
        self.key = key
        self.cert = cert


def make_identity(directory, stem, cn):
    key = os.path.join(directory, stem + "-key.pem")
    cert = os.path.join(directory, stem + "-cert.pem")
    status, out, err = run(
        [program("OPENSSL_PROGRAM"), "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
         "-out", cert, "-days", "2", "-subj", "/CN=" + cn + "/O=Test Laboratory"]
    )
    assert status == 0, err.decode()
    return Identity(key, cert)


@pytest.fixture(scope="session")
def signer(tmp_path_factory):
    return make_identity(str(tmp_path_factory.mktemp("keys")), "signer", "Examiner One")


@pytest.fixture(scope="session")
def stranger(tmp_path_factory):
    return make_identity(str(tmp_path_factory.mktemp("keys")), "stranger", "Somebody Else")


# ---- Images of every container ----

PASSPHRASE = b"correct horse battery staple"


def write_image(path, data, **create_args):
    with zeblib.create(path, **create_args) as out:
        # In uneven pieces, so that writes cross page boundaries.
        for at in range(0, len(data), 50000):
            assert out.write(data[at : at + 50000]) == len(data[at : at + 50000])
        out.segments["case_num"] = "CASE-17"
        out.segments["acquisition_notes"] = "made by the tests"
    return path


def make_split(path_000, data, piece=1 << 20):
    stem = path_000[: -len(".000")]
    for i, at in enumerate(range(0, len(data), piece)):
        with open(f"{stem}.{i:03d}", "wb") as f:
            f.write(data[at : at + piece])
    return path_000


def make_ewf(directory, data, name="disk"):
    base = os.path.join(directory, name)
    status, out, err = run(
        [program("EWFACQUIRESTREAM_PROGRAM"), "-q", "-C", "CASE-17", "-N", "made by the tests", "-t",
         base],
        stdin=data,
    )
    assert status == 0, err.decode()
    return base + ".E01"


class Made:
    """An image made for a test: its name and what opens it."""

    def __init__(self, path, open_args=None, container=None):
        self.path = path
        self.open_args = open_args or {}
        self.container = container

    def open(self, mode="r", **extra):
        return zeblib.open(self.path, mode, **{**self.open_args, **extra})


# (case, container reported, maker)
CONTAINERS = ["raw", "split", "zeb", "zeb_lzma", "zeb_none", "zbd", "zbm", "ewf", "zeb_encrypted",
              "zbd_encrypted", "zeb_sealed", "zeb_signed"]


def make(case, directory, data, signer=None):
    d = str(directory)
    if case == "raw":
        p = os.path.join(d, "disk.raw")
        with open(p, "wb") as f:
            f.write(data)
        return Made(p, container="raw")
    if case == "split":
        return Made(make_split(os.path.join(d, "disk.000"), data), container="split")
    if case == "zeb":
        return Made(write_image(os.path.join(d, "disk.zeb"), data, page_size=PAGE), container="zeb")
    if case == "zeb_lzma":
        return Made(write_image(os.path.join(d, "disk.zeb"), data, page_size=PAGE, compression="lzma"),
                    container="zeb")
    if case == "zeb_none":
        return Made(write_image(os.path.join(d, "disk.zeb"), data, page_size=PAGE, compression="none"),
                    container="zeb")
    if case == "zbd":
        return Made(write_image(os.path.join(d, "disk.zbd"), data, page_size=PAGE), container="zbd")
    if case == "zbm":
        return Made(write_image(os.path.join(d, "disk.zbm"), data, page_size=PAGE), container="zbm")
    if case == "ewf":
        return Made(make_ewf(d, data), container="ewf")
    if case == "zeb_encrypted":
        p = write_image(os.path.join(d, "disk.zeb"), data, page_size=PAGE, passphrase=PASSPHRASE)
        return Made(p, {"passphrase": PASSPHRASE}, container="zeb")
    if case == "zbd_encrypted":
        p = write_image(os.path.join(d, "disk.zbd"), data, page_size=PAGE, passphrase=PASSPHRASE)
        return Made(p, {"passphrase": PASSPHRASE}, container="zbd")
    if case == "zeb_sealed":
        p = write_image(os.path.join(d, "disk.zeb"), data, page_size=PAGE, seal_for=[signer.cert])
        return Made(p, {"private_key": signer.key}, container="zeb")
    if case == "zeb_signed":
        p = write_image(os.path.join(d, "disk.zeb"), data, page_size=PAGE, sign_key=signer.key,
                        sign_cert=signer.cert)
        return Made(p, container="zeb")
    raise AssertionError(case)


@pytest.fixture(params=CONTAINERS)
def image(request, tmp_path, data, signer):
    """An image of each container holding the session's data."""
    return make(request.param, tmp_path, data, signer)


# ---- A ZEB file written byte by byte ----


def zeb_segment(name, value, arg=0):
    n = name.encode()
    return b"ZEB\0" + struct.pack(">III", len(n), len(value), arg) + n + value + b"ATT\0" + \
        struct.pack(">I", len(n) + len(value) + 24)


def quad(value):
    return struct.pack(">II", value & 0xFFFFFFFF, value >> 32)


def hand_made_zeb(path, pages, page_size, extra=()):
    """A ZEB file whose pages are given as (arg, stored value) pairs."""
    body = b"ZEB10\r\n\0"
    body += zeb_segment("pagesize", b"", page_size)
    for i, (arg, value) in enumerate(pages):
        body += zeb_segment(f"page{i}", value, arg)
    for name, value, arg in extra:
        body += zeb_segment(name, value, arg)
    with open(path, "wb") as f:
        f.write(body)
    return path


def zlib_page(data):
    return zlib.compress(data)


def zeb_layout(path):
    """The segments of a ZEB file as stored, read by hand: (name, arg,
    offset of the segment, offset of the value, value)."""
    with open(path, "rb") as f:
        body = f.read()
    assert body[:8] == b"ZEB10\r\n\0"
    out, at = [], 8
    while at + 16 <= len(body):
        magic, n, d, arg = struct.unpack(">4sIII", body[at : at + 16])
        assert magic == b"ZEB\0"
        name = body[at + 16 : at + 16 + n].decode("utf-8", "surrogateescape")
        if name:
            out.append((name, arg, at, at + 16 + n, body[at + 16 + n : at + 16 + n + d]))
        at += n + d + 24
    return out


def patch_file(path, offset, new_bytes):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(new_bytes)


def rename_segment(path, old, new):
    """Gives a stored segment another name of the same length."""
    assert len(old) == len(new)
    for name, _, at, _, _ in zeb_layout(path):
        if name == old:
            patch_file(path, at + 16, new.encode())
            return
    raise AssertionError(f"no segment {old} in {path}")
