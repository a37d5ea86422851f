"""The handle shape of pyewf over zeblib images.

Code written for pyewf's handle -- ``handle()``, ``open(filenames)``,
``read(size)``, ``seek(offset, whence)``, ``get_media_size()``,
``close()`` -- runs unchanged on any image zeblib opens (EWF, ZEB, ZBD,
ZBM, split raw, raw) when it imports this module in pyewf's place::

    from zeblib import pyewf_compat as pyewf

    handle = pyewf.handle()
    handle.open(pyewf.glob("disk.E01"))
    handle.seek(0x1BE)
    table = handle.read(64)
    size = handle.get_media_size()
    handle.close()

A series of segment files (E01, E02, ...; .000, .001, ...) is opened
through its first name; the library finds the others.
"""

import os

import zeblib

__all__ = ["glob", "handle", "open", "get_version", "check_file_signature"]


def get_version():
    return zeblib.__version__


def glob(filename):
    """The names to hand to open(): the first file of the image (the
    library finds the rest of a series itself)."""
    return [os.fsdecode(filename)]


def check_file_signature(filename):
    """True when zeblib can open the file as an image."""
    try:
        with zeblib.open(filename):
            return True
    except OSError:
        return False


def open(filenames, mode="r", **secrets):
    """A handle opened on filenames (see handle.open)."""
    h = handle()
    h.open(filenames, mode, **secrets)
    return h


class handle:
    """pyewf's handle: open, read, read_buffer, read_random, seek,
    seek_offset, tell, get_offset, get_media_size, media_size, close.
    The image itself, for what pyewf has no call for, is the image
    attribute (a zeblib.Image) while the handle is open."""

    def __init__(self):
        self._image = None

    def open(self, filenames, mode="r", *, passphrase=None, private_key=None):
        """Opens the image whose files are filenames (a list; its first
        name opens the image).  mode "r" only, as for pyewf's readers."""
        if self._image is not None:
            raise IOError("handle already open")
        if isinstance(filenames, (str, bytes, os.PathLike)):
            filenames = [filenames]
        filenames = list(filenames)
        if not filenames:
            raise ValueError("no file names given")
        if mode != "r":
            raise ValueError("mode takes 'r'")
        self._image = zeblib.open(filenames[0], passphrase=passphrase, private_key=private_key)

    def _open_image(self):
        if self._image is None:
            raise IOError("handle not open")
        return self._image

    def close(self):
        if self._image is not None:
            image, self._image = self._image, None
            image.close()

    def read(self, size=None):
        image = self._open_image()
        if size is None:
            return image.read()
        if size < 0:
            raise ValueError("size must not be negative")
        return image.read(size)

    read_buffer = read

    def read_random(self, size, offset):
        """Reads size bytes at offset; the position moves past them, as
        pyewf's does."""
        image = self._open_image()
        image.seek(offset)
        return image.read(size)

    read_buffer_at_offset = read_random

    def seek(self, offset, whence=os.SEEK_SET):
        self._open_image().seek(offset, whence)

    seek_offset = seek

    def tell(self):
        return self._open_image().tell()

    get_offset = tell

    def get_media_size(self):
        return self._open_image().size

    @property
    def media_size(self):
        return self.get_media_size()

    @property
    def image(self):
        return self._open_image()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
