"""The mapping view of the segments, the stored digests and the bad-sector
map, read and changed."""

import hashlib
import io

import pytest

import zeblib
from conftest import PAGE, hand_made_zeb, quad, zeb_segment


def test_metadata_of_the_images_that_keep_it(image):
    with image.open() as f:
        if image.container in ("raw", "split"):
            # Raw bytes keep no metadata.
            assert "case_num" not in f.segments
            assert f.stored_digests == {}
            return
        names = list(f.segments)
        assert len(f.segments) == len(names)
        if image.container == "ewf":
            return
        assert "case_num" in f.segments
        assert "no such segment" not in f.segments
        assert f.segments["case_num"] == b"CASE-17"
        seg = f.segments.info("case_num")
        assert (seg.name, seg.arg, seg.value, seg.text, seg.number) == \
            ("case_num", 0, b"CASE-17", "CASE-17", None)
        assert f.segments.text("acquisition_notes") == "made by the tests"
        assert f.segments.info("badsectors").number == 0
        assert f.bad_sector_count == 0
        with pytest.raises(KeyError):
            f.segments["no such segment"]
        with pytest.raises(ValueError):
            f.segments.text("badflag")  # a marker of random bytes is no text
        # A read-only image takes no changes.
        with pytest.raises(io.UnsupportedOperation):
            f.segments["case_num"] = "other"
        with pytest.raises(io.UnsupportedOperation):
            del f.segments["case_num"]


def test_raw_images_have_no_writable_segments(tmp_path):
    p = tmp_path / "disk.raw"
    p.write_bytes(bytes(4096))
    with zeblib.open(p, "r+") as f:
        assert "case_num" not in f.segments
        with pytest.raises(io.UnsupportedOperation):
            f.segments["case_num"] = "x"


def test_segments_set_and_deleted_on_an_image_open_for_writing(tmp_path, data):
    path = str(tmp_path / "a.zeb")
    with zeblib.create(path, page_size=PAGE) as f:
        f.write(data[: 3 * PAGE])
    with zeblib.open(path, "r+") as f:
        f.segments["case_num"] = "CASE-99"
        f.segments["acquisition_notes"] = b"\xffbinary\x00notes"
        f.segments.set("examiner", "Ann", arg=7)
        f.segments["blanksectors"] = 12
        f.segments["md5"] = hashlib.md5(b"x").digest()
        f.segments["gone"] = "soon"
        del f.segments["gone"]
        with pytest.raises(KeyError):
            del f.segments["gone"]
    with zeblib.open(path) as f:
        assert f.segments.text("case_num") == "CASE-99"
        assert f.segments.info("acquisition_notes").text is None
        assert f.segments["acquisition_notes"] == b"\xffbinary\x00notes"
        assert f.segments.arg("examiner") == 7
        assert f.segments.info("blanksectors").number == 12
        assert f.segments.info("blanksectors").arg == 2
        assert f.stored_digests == {"md5": hashlib.md5(b"x").digest()}
        assert "gone" not in f.segments
        assert f.read() == data[: 3 * PAGE]


# Names whose change would alter the image's bytes, shape, keys or
# signatures: the mapping refuses them, and the image stays as it was.
REFUSED = ["page0", "page1_sha256", "seg2", "imagesize", "pagesize", "sectorsize", "badflag",
           "badsectors", "bad_sector_map",
           "cert-sha256", "case_num/sha256", "zebbom0", "zebkey_aes256", "zebkey_evp0",
           "case_num/aes256"]


@pytest.mark.parametrize("name", REFUSED)
def test_structural_segments_are_refused(tmp_path, data, name):
    path = str(tmp_path / "a.zeb")
    with zeblib.create(path, page_size=PAGE) as f:
        f.write(data[: 2 * PAGE])
    with zeblib.open(path, "r+") as f:
        with pytest.raises(ValueError):
            f.segments[name] = b"forged"
        with pytest.raises(ValueError):
            del f.segments[name]
    with zeblib.open(path) as f:
        assert f.read() == data[: 2 * PAGE]
        assert f.page_size == PAGE


@pytest.mark.parametrize("name,value,error", [
    ("", b"x", ValueError),
    ("a\0b", b"x", ValueError),
    (5, b"x", TypeError),
    ("case_num", 5, TypeError),         # numbers only for quad segments
    ("blanksectors", -1, ValueError),
    ("blanksectors", 2**64, ValueError),
    ("case_num", [1], TypeError),
])
def test_bad_names_and_values(tmp_path, name, value, error):
    path = str(tmp_path / "a.zeb")
    zeblib.create(path).close()
    with zeblib.open(path, "r+") as f:
        with pytest.raises(error):
            f.segments[name] = value
    with zeblib.open(path, "r+") as f:
        with pytest.raises(ValueError):
            f.segments.set("x", b"1", arg=2**32)


def test_the_hand_made_file_s_segments_in_order(tmp_path):
    path = hand_made_zeb(str(tmp_path / "h.zeb"), [(0, b"a" * 512)], 512,
                         extra=[("imagesize", quad(512), 2), ("sha1", bytes(range(20)), 0),
                                ("case_num", b"TEXT\0", 0), ("blob", b"\x00\x01", 5)])
    with zeblib.open(path) as f:
        assert list(f.segments) == ["pagesize", "page0", "imagesize", "sha1", "case_num", "blob"]
        assert f.segments.info("case_num").text == "TEXT"  # the terminating NUL is not text
        assert f.segments.info("blob") == zeblib.Segment("blob", 5, b"\x00\x01", None, None)
        assert f.segments.info("sha1").text is None
        assert f.segments.info("page0").text is None
        assert f.stored_digests == {"sha1": bytes(range(20))}
        assert [s.name for s in f.segments.segments()] == list(f.segments)
        assert dict(f.segments.items())["blob"] == b"\x00\x01"


def test_the_bad_sector_map(tmp_path, data):
    """Sectors that hold the image's marker are its bad sectors, found as
    runs; a sector that only begins like the marker is not one."""
    path = str(tmp_path / "a.zeb")
    with zeblib.create(path, page_size=PAGE) as f:
        marker = f.bad_sector_marker
        assert len(marker) == 512 and marker.startswith(b"BAD SECTOR\0")
        body = bytearray(data[: 4 * PAGE])
        for s in (3, 4, 5, 127, 128, 300):
            body[s * 512 : (s + 1) * 512] = marker
        body[400 * 512 : 401 * 512] = marker[:511] + bytes([marker[511] ^ 1])
        f.write(body)
    with zeblib.open(path) as f:
        f.seek(1000)
        assert f.scan_bad_sectors() == [(3, 3), (127, 2), (300, 1)]
        assert f.tell() == 1000
    with zeblib.open(path) as f:
        assert f.bad_sector_marker == marker


def test_the_stored_bad_sector_map(tmp_path, data):
    path = str(tmp_path / "a.zeb")
    with zeblib.create(path, page_size=PAGE) as f:
        f.write(data)
        assert f.bad_sector_map == []
        f.bad_sector_map = [(10, 2), (5, 1), (11, 3), (40, 0)]
        assert f.bad_sector_map == [(5, 1), (10, 4)]
        with pytest.raises(ValueError):
            f.bad_sector_map = [(-1, 2)]
        with pytest.raises(TypeError):
            f.bad_sector_map = [("1", 2)]
    with zeblib.open(path) as f:
        assert f.bad_sector_map == [(5, 1), (10, 4)]
        assert f.bad_sector_count == 5
        assert f.segments.text("bad_sector_map") == "5 1\n10 4\n"
        with pytest.raises(io.UnsupportedOperation):
            f.bad_sector_map = []
    with zeblib.open(path, "r+") as f:
        f.bad_sector_map = []
    with zeblib.open(path) as f:
        assert f.bad_sector_map == [] and f.bad_sector_count == 0
        assert "bad_sector_map" not in f.segments


@pytest.mark.parametrize("stored,runs", [
    (b"3 2\n10 1\n", [(3, 2), (10, 1)]),
    (b"", []),
    (b"3 2\n4 1\n", None),     # touching runs are not its form
    (b"10 1\n3 2\n", None),    # nor runs out of order
    (b"3 2", None),             # nor a line without its end
    (b"3  2\n", None),
    (b"x y\n", None),
])
def test_a_hand_made_bad_sector_map(tmp_path, stored, runs):
    path = hand_made_zeb(str(tmp_path / "h.zeb"), [(0, bytes(512))], 512,
                         extra=[("imagesize", quad(512), 2), ("bad_sector_map", stored, 0)])
    with zeblib.open(path) as f:
        if runs is None:
            with pytest.raises(OSError) as e:
                f.bad_sector_map
            assert e.value.errno == 22
        else:
            assert f.bad_sector_map == runs


def test_a_raw_image_has_no_marker(tmp_path):
    p = tmp_path / "disk.raw"
    p.write_bytes(b"BAD SECTOR\0" + bytes(501))
    with zeblib.open(p) as f:
        assert f.bad_sector_marker is None
        assert f.scan_bad_sectors() == []
        assert f.bad_sector_count is None
        assert f.bad_sector_map == []
