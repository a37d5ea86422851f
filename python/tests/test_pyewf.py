"""Against a real consumer: pyewf (python3-libewf) and this package read
the same EWF images to the same bytes, and code written for pyewf's
handle runs unchanged on the package's pyewf-shaped handle, over EWF and
over the package's own containers."""

import os

import pyewf
import pytest

import zeblib
from zeblib import pyewf_compat
from conftest import PAGE, make_ewf, program, run, write_image


def examine(module, filenames):
    """What a file-system layer of the field does first, through pyewf's
    calls only: the partition table, the last sector, a read at an odd
    offset, the size, a read past the end and a read of everything."""
    handle = module.handle()
    handle.open(filenames)
    size = handle.get_media_size()
    handle.seek_offset(0x1BE, os.SEEK_SET)
    table = handle.read_buffer(64)
    handle.seek(size - 512)
    last = handle.read(512)
    at = handle.get_offset()
    odd = handle.read_random(1000, 12345)
    handle.seek(size - 3)
    past = handle.read(100)
    handle.seek(0)
    everything = handle.read(size)
    handle.close()
    return size, table, last, at, odd, past, everything


@pytest.fixture(params=["one file", "three segment files"])
def e01(request, tmp_path, data):
    if request.param == "one file":
        return make_ewf(str(tmp_path), data)
    base = str(tmp_path / "split")
    status, out, err = run([program("EWFACQUIRESTREAM_PROGRAM"), "-q", "-S", "1048576", "-t", base],
                           stdin=data)
    assert status == 0, err.decode()
    assert os.path.exists(base + ".E03")
    return base + ".E01"


def test_pyewf_and_zeblib_read_the_same_bytes(e01, data):
    h = pyewf.handle()
    h.open(pyewf.glob(e01))
    theirs = h.read(h.get_media_size())
    h.close()
    with zeblib.open(e01) as f:
        assert f.container == "ewf"
        mine = f.read()
    assert theirs == mine == data


def test_code_for_pyewf_runs_on_the_adapter(e01, tmp_path, data):
    want = examine(pyewf, pyewf.glob(e01))
    assert want[-1] == data
    assert examine(pyewf_compat, pyewf_compat.glob(e01)) == want
    assert examine(pyewf_compat, pyewf.glob(e01)) == want  # the whole series as pyewf globs it
    # The same code over the package's own containers.
    for name in ("a.zeb", "a.zbd"):
        path = write_image(str(tmp_path / name), data, page_size=PAGE)
        assert examine(pyewf_compat, [path]) == want


def test_the_adapter_s_handle(tmp_path, data):
    path = write_image(str(tmp_path / "a.zeb"), data, page_size=PAGE, passphrase=b"pw")
    with pytest.raises(PermissionError):
        pyewf_compat.open([path])
    h = pyewf_compat.open(path, passphrase=b"pw")
    assert h.media_size == len(data)
    assert h.image.segments.text("case_num") == "CASE-17"
    with pytest.raises(IOError):
        h.open([path])
    h.close()
    h.close()
    with pytest.raises(IOError):
        h.read(1)
    with pytest.raises(ValueError):
        pyewf_compat.handle().open([])
    with pyewf_compat.handle() as h2:
        h2.open([path], passphrase="pw")
        assert h2.read(5) == data[:5]
        assert h2.tell() == 5
    assert pyewf_compat.check_file_signature(path) is False  # locked without its passphrase
    assert pyewf_compat.check_file_signature(str(tmp_path / "absent")) is False
    assert pyewf_compat.get_version() == zeblib.__version__
