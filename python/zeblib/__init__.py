"""Disk images as Python binary files.

zeblib opens forensic disk images -- raw files and devices, split raw
series, ZEB files, ZBD directories, ZBM images and EWF images, plain,
encrypted or signed -- as one flat stream of bytes plus named metadata
segments, and writes new ones::

    import zeblib

    with zeblib.open("disk.zeb", passphrase=b"secret") as image:
        boot = image.read(512)
        print(image.size, image.container, image.segments.text("case_num"))

    with zeblib.create("copy.zeb", compression="lzma") as out:
        out.write(data)

    result = zeblib.verify("copy.zeb")
    print(result.verdict)          # "SUCCESS", "NOTHING TO VERIFY", "FAILURE", ...

An image is an io.RawIOBase: wrap it in io.BufferedReader, hand it to
shutil.copyfileobj or hashlib.file_digest, or to any reader that takes a
binary file.  Reads and writes release the interpreter lock, so that
threads that each read through their own image object run in parallel.
Secrets are given per call (passphrase=, private_key=); the ZEBLIB_*
variables of the environment that carry secrets are never consulted.
"""

import collections.abc
import dataclasses
import io
import operator
import os
import typing

from . import _zeblib

__all__ = [
    "BillCheck",
    "DigestCheck",
    "Image",
    "Segment",
    "Segments",
    "VerifyResult",
    "create",
    "open",
    "verify",
]

__version__ = _zeblib.version

_MODES = {"r": False, "rb": False, "br": False, "r+": True, "rb+": True, "r+b": True, "br+": True}

# Segments that carry the image's bytes, its shape, its keys or its
# signatures: the mapping view does not set or delete them, since doing so
# would change what the image reads as or make its checks lie.
_STRUCTURE = frozenset({"imagesize", "pagesize", "sectorsize", "badflag", "cert-sha256",
                        "badsectors", "bad_sector_map"})


def _path(value, what):
    if value is None:
        return None
    if not isinstance(value, (str, bytes, os.PathLike)):
        raise TypeError(f"{what} takes a path, not {type(value).__name__}")
    return os.fsencode(value)


def _secret(value):
    """The passphrase as bytes; its value is never put in a message."""
    if value is None:
        return None
    if isinstance(value, str):
        try:
            return value.encode("utf-8")
        except UnicodeEncodeError:
            pass
        # Raised outside the handler: the encoding error holds the whole
        # text, and would ride along as the context.
        raise ValueError("the passphrase is not valid text (a lone surrogate in it)")
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"passphrase takes str or bytes, not {type(value).__name__}")


def _threads(value):
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("threads takes an int from 1 to 32")
    # Refused here, not by the native call: a number too large for it
    # would be refused there with every argument shown, the passphrase too.
    if not 1 <= value <= 32:
        raise ValueError("threads takes 1 to 32")
    return value


def open(name, mode="r", *, passphrase=None, private_key=None, threads=None, strict_pages=False):
    """Opens an existing image: mode "r" to read, "r+" to read and write.

    passphrase (str or bytes) unlocks an image encrypted under one;
    private_key (a PEM file) unlocks one sealed for its certificate.
    threads (1 to 32) is the number of worker threads that decode pages
    (default: the number of processors).  With strict_pages, a read that
    reaches a page whose stored bytes cannot be decoded raises OSError
    (EIO) instead of reading the page as zeros.

    Raises FileNotFoundError, PermissionError (a wrong passphrase or
    key, or an encrypted image without one) and the other OSError
    subclasses of the library's error number.
    """
    if not isinstance(mode, str) or mode not in _MODES:
        raise ValueError(f"mode takes 'r' or 'r+', not {mode!r}")
    writable = _MODES[mode]
    native = _zeblib.open_image(
        _path(name, "name"),
        writable,
        _secret(passphrase),
        _path(private_key, "private_key"),
        _threads(threads),
        bool(strict_pages),
    )
    return Image(native, name)


def create(
    name,
    *,
    container=None,
    compression="zlib",
    level=None,
    page_size=None,
    passphrase=None,
    seal_for=(),
    sign_key=None,
    sign_cert=None,
    threads=None,
):
    """Creates a new image and returns it open for writing.

    container is "zeb", "zbd", "zbm", "split" or "raw" (default: from the
    name's extension; a name no container claims is a raw image).
    compression ("zlib", "lzma" or "none"), level (zlib, 1 to 9) and
    page_size (a multiple of 512) apply to new pages.  passphrase encrypts
    a ZEB or ZBD image; seal_for (PEM certificates) seals a ZEB image's key
    for their holders.  sign_key and sign_cert (PEM files) sign a ZEB
    image: its pages as they are written, and at close every segment and a
    bill of materials.  An existing name is never overwritten
    (FileExistsError).  Bytes written reach the files at close(), which
    raises OSError when anything was lost.
    """
    if isinstance(seal_for, (str, bytes, os.PathLike)):
        seal_for = [seal_for]
    certs = [_path(c, "seal_for") for c in seal_for]
    if container is not None and not isinstance(container, str):
        raise TypeError("container takes a str")
    if not isinstance(compression, str):
        raise TypeError("compression takes a str")
    if level is not None and (isinstance(level, bool) or not isinstance(level, int)):
        raise TypeError("level takes an int")
    if page_size is not None and (isinstance(page_size, bool) or not isinstance(page_size, int)):
        raise TypeError("page_size takes an int")
    # The ranges are checked here so that the native call, which would
    # show every argument (the passphrase too) on a number too large for
    # it, is never handed one.
    if level is not None and not 1 <= level <= 9:
        raise ValueError("level takes 1 to 9, with zlib compression")
    if page_size is not None and not 0 < page_size <= 256 << 20:
        raise ValueError("page_size takes a multiple of 512 up to 256 MiB")
    native = _zeblib.create_image(
        _path(name, "name"),
        container,
        compression,
        level,
        page_size,
        _secret(passphrase),
        certs,
        _path(sign_key, "sign_key"),
        _path(sign_cert, "sign_cert"),
        _threads(threads),
    )
    return Image(native, name)


class Image(io.RawIOBase):
    """One open image: a binary file of the image's bytes.

    Besides the file methods: size, sector_size, page_size, container
    ("zeb", "zbd", "zbm", "split", "raw", "ewf"), segments (a mapping
    view), stored_digests, bad_sector_map, bad_sector_count,
    bad_sector_marker, scan_bad_sectors(), diskprint(), pread(),
    read_ahead() and threads.
    """

    def __init__(self, native, name):
        super().__init__()
        self._native = native
        self.name = os.fsdecode(name)
        self.segments = Segments(native)
        # The calls on the bytes go to the native object without a Python
        # frame between (it does what the methods below say).
        self.read = native.read
        self.readinto = native.readinto
        self.readall = native.read
        self.pread = native.pread
        self.write = native.write
        self.seek = native.seek
        self.tell = native.tell

    # ---- The file ----

    def readable(self):
        self._check()
        return True

    def seekable(self):
        self._check()
        return True

    def writable(self):
        self._check()
        return self._native.writable

    @property
    def mode(self):
        return "rb+" if self._native.writable else "rb"

    # The methods of the bytes: each object calls the native ones directly
    # (see __init__); these say what they do.

    def readinto(self, buffer):
        return self._native.readinto(buffer)

    def read(self, size=-1):
        return self._native.read(size)

    def readall(self):
        return self._native.read(-1)

    def pread(self, size, offset):
        """Reads size bytes at offset without moving the position (as
        os.pread); one call, so that threads sharing one image object
        each read what they asked for."""
        return self._native.pread(size, offset)

    def write(self, buffer):
        """Writes the bytes at the position (io.UnsupportedOperation on an
        image open for reading)."""
        return self._native.write(buffer)

    def seek(self, offset, whence=io.SEEK_SET):
        return self._native.seek(offset, whence)

    def tell(self):
        return self._native.tell()

    def truncate(self, size=None):
        raise io.UnsupportedOperation("an image cannot be truncated")

    def fileno(self):
        raise io.UnsupportedOperation("an image has no single file descriptor")

    def close(self):
        """Closes the image; for a written image, stores what is pending
        (and signs a new signed image) first.  Raises OSError when the
        library reports that something was lost; the image is closed
        either way."""
        if self.closed:
            return
        native = getattr(self, "_native", None)
        try:
            if native is not None:
                native.close()
        finally:
            super().close()

    def _check(self):
        if self.closed:
            raise ValueError("I/O operation on closed file.")

    # ---- What the image is ----

    @property
    def size(self):
        """The image's size in bytes."""
        return self._native.size

    @property
    def sector_size(self):
        return self._native.sector_size

    @property
    def page_size(self):
        """The page size of an image stored as pages (0 for none)."""
        return self._native.page_size

    @property
    def container(self):
        return self._native.container

    @property
    def threads(self):
        """Worker threads that decode and code this image's pages (1: none)."""
        return self._native.threads

    @threads.setter
    def threads(self, count):
        self._native.threads = _threads(count)

    @property
    def stored_digests(self):
        """The digests stored with the image: {"md5": bytes, ...}, for
        those of md5, sha1 and sha256 that it holds."""
        out = {}
        for name in ("md5", "sha1", "sha256"):
            found = self._native.segment(name.encode())
            if found is not None:
                out[name] = found[1]
        return out

    @property
    def bad_sector_count(self):
        """The number of bad sectors the image records ("badsectors"), or
        None."""
        found = self._native.segment(b"badsectors")
        return None if found is None else _zeblib.decode_quad(found[1])

    @property
    def bad_sector_map(self):
        """The runs of sectors that could not be read when the image was
        made, as the image records them: (first sector, count) pairs in
        ascending order ([] when none are recorded).  Setting it on an image
        open for writing stores the runs (joined where they touch) and
        their total as the bad-sector count.  A stored map not in its form
        raises OSError (EINVAL)."""
        return self._native.bad_sector_map()

    @bad_sector_map.setter
    def bad_sector_map(self, runs):
        if not self._native.writable:
            self._check()
            raise io.UnsupportedOperation("the image is open for reading only")
        pairs = []
        for first, count in runs:
            first, count = operator.index(first), operator.index(count)
            if not (0 <= first < 2**64 and 0 <= count < 2**64):
                raise ValueError("a run is two numbers from 0 to 2**64 - 1")
            pairs.append((first, count))
        self._native.store_bad_sector_map(pairs)

    @property
    def bad_sector_marker(self):
        """The sector that stands for an unreadable one in this image, or None."""
        return self._native.bad_sector_marker

    def scan_bad_sectors(self):
        """The runs of sectors whose bytes are the bad-sector marker, as
        (first sector, count) pairs, found by reading the whole image (for
        images whose map was not recorded)."""
        return self._native.scan_bad_sectors()

    def diskprint(self):
        """The diskprint document of the image, as divovarazuz prints it."""
        return self._native.diskprint()

    def read_ahead(self, ranges):
        """Announces the (offset, length) ranges about to be read, in order,
        so that their pages are decoded ahead on the worker threads; an
        empty list drops it.  Reads in order are announced without this."""
        self._native.read_ahead([(operator.index(o), operator.index(n)) for o, n in ranges])

    def __repr__(self):
        if self.closed:
            return f"<zeblib.Image {self._native.shown_name!r} closed>"
        return (
            f"<zeblib.Image {self._native.shown_name!r} container={self.container!r} "
            f"mode={self.mode!r} size={self.size}>"
        )

    def __getstate__(self):
        raise TypeError("an open image cannot be pickled")


@dataclasses.dataclass(frozen=True)
class Segment:
    """One metadata segment: its name, its arg, its value as bytes, the
    value as text for a text segment (else None) and as a number for a
    quad segment (else None)."""

    name: str
    arg: int
    value: bytes
    text: typing.Optional[str]
    number: typing.Optional[int]


def _segment_key(name):
    if isinstance(name, str):
        raw = name.encode("utf-8", "surrogateescape")
    elif isinstance(name, bytes):
        raw = name
    else:
        raise TypeError(f"a segment name is a str, not {type(name).__name__}")
    if b"\0" in raw or not raw:
        raise ValueError("a segment name is a non-empty text without NUL")
    return raw


def _segment_name(raw):
    return raw.decode("utf-8", "surrogateescape")


def _is_page_hash(raw):
    """"page<n>_md5", "page<n>_sha1", "page<n>_sha256" (also "seg<n>_...")."""
    head, _, kind = raw.rpartition(b"_")
    return bool(head) and kind in (b"md5", b"sha1", b"sha256") and _zeblib.page_number_of(head) >= 0


def _is_binary_name(raw):
    return bool(
        _zeblib.is_hex_segment(raw)
        or _zeblib.is_quad_segment(raw)
        or _zeblib.page_number_of(raw) >= 0
        or _is_page_hash(raw)
        or _zeblib.is_signature_segment(raw) and raw.endswith(b"/sha256")
        or _zeblib.is_encryption_segment(raw)
    )


def _text_of(raw, value):
    if _is_binary_name(raw):
        return None
    text = value.rstrip(b"\0")
    if b"\0" in text:
        return None
    try:
        return text.decode("utf-8")
    except UnicodeDecodeError:
        return None


def _is_structure(raw):
    return bool(
        raw.decode("utf-8", "surrogateescape") in _STRUCTURE
        or _zeblib.page_number_of(raw) >= 0
        or _is_page_hash(raw)
        or _zeblib.is_signature_segment(raw)
        or _zeblib.is_encryption_segment(raw)
    )


class Segments(collections.abc.MutableMapping):
    """The image's segments by name, in the order the image stores them:
    segments[name] is the value as bytes.  On an image open for writing,
    segments[name] = value stores one (bytes, str as UTF-8, or an int for
    a quad segment such as "badsectors") and del segments[name] deletes
    one; the segments that hold the image's bytes, sizes, keys and
    signatures are refused (ValueError)."""

    def __init__(self, native):
        self._native = native

    def __getitem__(self, name):
        found = self._native.segment(_segment_key(name))
        if found is None:
            raise KeyError(name)
        return found[1]

    def __contains__(self, name):
        try:
            return self._native.segment(_segment_key(name)) is not None
        except (TypeError, ValueError):
            return False

    def __iter__(self):
        return iter([_segment_name(n) for n in self._native.segment_names()])

    def __len__(self):
        return len(self._native.segment_names())

    def __setitem__(self, name, value):
        self.set(name, value)

    def __delitem__(self, name):
        raw = self._writable_key(name)
        if not self._native.delete_segment(raw):
            raise KeyError(name)

    def _writable_key(self, name):
        raw = _segment_key(name)
        if not self._native.writable:
            raise io.UnsupportedOperation("the image is open for reading only")
        if _is_structure(raw):
            raise ValueError(
                f"segment {name!r} holds the image's bytes, shape, keys or signatures; "
                "it is not changed through the mapping"
            )
        return raw

    def set(self, name, value, arg=0):
        """Stores a segment with its arg (0 to 2**32 - 1)."""
        raw = self._writable_key(name)
        if isinstance(value, str):
            value = value.encode("utf-8")
        elif isinstance(value, int) and not isinstance(value, bool):
            if not _zeblib.is_quad_segment(raw):
                raise TypeError(f"segment {name!r} takes bytes or str; numbers go to quad segments")
            if not 0 <= value < 2**64:
                raise ValueError("a quad segment holds 0 to 2**64 - 1")
            value = _zeblib.encode_quad(value)
            arg = arg or 2
        elif not isinstance(value, (bytes, bytearray, memoryview)):
            raise TypeError(f"a segment value is bytes or str, not {type(value).__name__}")
        if isinstance(arg, bool) or not isinstance(arg, int) or not 0 <= arg < 2**32:
            raise ValueError("arg takes 0 to 2**32 - 1")
        self._native.set_segment(raw, value, arg)

    def info(self, name):
        """The whole Segment (name, arg, value, text, number)."""
        raw = _segment_key(name)
        found = self._native.segment(raw)
        if found is None:
            raise KeyError(name)
        arg, value = found
        number = _zeblib.decode_quad(value) if _zeblib.is_quad_segment(raw) else None
        return Segment(_segment_name(raw), arg, value, _text_of(raw, value), number)

    def arg(self, name):
        return self.info(name).arg

    def text(self, name):
        """The value of a text segment as str (ValueError for a binary one)."""
        seg = self.info(name)
        if seg.text is None:
            raise ValueError(f"segment {name!r} is not text")
        return seg.text

    def segments(self):
        """Every segment as a Segment, in the image's order."""
        return [self.info(n) for n in self]

    def __repr__(self):
        return f"<zeblib.Segments of {len(self)}>"


@dataclasses.dataclass(frozen=True)
class DigestCheck:
    name: str
    stored: typing.Optional[bytes]
    computed: bytes
    verdict: str  # "matches", "DIFFERS" or "not stored"


@dataclasses.dataclass(frozen=True)
class BillCheck:
    name: str
    signature_valid: bool
    matching: int
    listed: int


@dataclasses.dataclass(frozen=True)
class VerifyResult:
    """What zeblib.verify found: ok (everything checked holds, with
    something compared), verdict ("SUCCESS", "SUCCESS (signer not
    checked)" for a signed image checked without a trusted certificate,
    "NOTHING TO VERIFY" when there was nothing to compare, or "FAILURE"),
    signer_checked (the signer is the trusted certificate), problems (each
    as `dedovu verify` words it), the digests, signatures, signer, bills of
    materials, undecodable and missing pages, and text: the report `dedovu
    verify` prints."""

    ok: bool
    verdict: str
    signer_checked: bool
    container: str
    size: int
    problems: typing.List[str]
    digests: typing.Dict[str, DigestCheck]
    signatures: int
    valid_signatures: int
    signer: typing.Optional[str]
    fingerprint: typing.Optional[str]
    undecodable_pages: typing.List[int]
    missing_pages: typing.List[int]
    undecrypted: typing.List[str]
    bills: typing.List[BillCheck]
    text: str

    def __bool__(self):
        return self.ok


def verify(name, trusted_cert=None, *, passphrase=None, private_key=None):
    """Checks a whole image as `dedovu verify` does and returns a
    VerifyResult.  trusted_cert (a PEM file) must then be the signer's.
    Raises OSError when the image cannot be opened."""
    r = _zeblib.verify_image(
        _path(name, "name"),
        os.fsencode(trusted_cert) if trusted_cert is not None else b"",
        _secret(passphrase),
        _path(private_key, "private_key"),
    )
    return VerifyResult(
        ok=r["ok"],
        verdict=r["verdict"],
        signer_checked=r["signer_checked"],
        container=r["container"],
        size=r["size"],
        problems=list(r["problems"]),
        digests={d[0]: DigestCheck(*d) for d in r["digests"]},
        signatures=r["signatures"],
        valid_signatures=r["valid_signatures"],
        signer=r["signer"],
        fingerprint=r["fingerprint"],
        undecodable_pages=list(r["undecodable_pages"]),
        missing_pages=list(r["missing_pages"]),
        undecrypted=list(r["undecrypted"]),
        bills=[BillCheck(*b) for b in r["bills"]],
        text=r["text"],
    )
