"""zeblib.verify against `dedovu verify` on the same images: the same
verdict and the same report, line for line, for sound images and for
images somebody tried to pass off: edited, with a signature stripped,
with a segment copied from another image of the same signer, with pages
missing or undecodable, and with wrong stored digests.  An image with
nothing to compare is never called verified, and a signed one checked
without a trusted certificate says that its signer was not checked."""

import hashlib
import os
import shutil

import pytest

import zeblib
from conftest import (PAGE, PASSPHRASE, hand_made_zeb, patch_file, program, quad, rename_segment,
                      run, zeb_layout, zlib_page)


def dedovu(*args, env=None):
    return run([program("DEDOVU_PROGRAM"), *args], env=env)


def make_signed(path, data, signer, case="CASE-AA"):
    with zeblib.create(path, page_size=PAGE, sign_key=signer.key, sign_cert=signer.cert) as f:
        f.write(data)
        f.segments["case_num"] = case
        f.segments["md5"] = hashlib.md5(data).digest()
        f.segments["sha256"] = hashlib.sha256(data).digest()
    return path


def convert(source, dest, *args, env=None):
    status, out, err = dedovu("convert", "-q", "--page-size=64K", *args, source, dest, env=env)
    assert status == 0, err.decode()
    return dest


def raw_file(d, data):
    p = os.path.join(d, "source.raw")
    with open(p, "wb") as f:
        f.write(data)
    return p


# ---- The images, each a function of (directory, data, signer, stranger)
# giving (path, verify arguments, dedovu environment).


def plain_created(d, data, signer, stranger):
    p = os.path.join(d, "a.zeb")
    with zeblib.create(p, page_size=PAGE) as f:
        f.write(data)
    return p, {}, {}


def converted(d, data, signer, stranger):
    return convert(raw_file(d, data), os.path.join(d, "c.zeb")), {}, {}


def converted_zbd(d, data, signer, stranger):
    return convert(raw_file(d, data), os.path.join(d, "c.zbd")), {}, {}


def converted_e01(d, data, signer, stranger):
    return convert(raw_file(d, data), os.path.join(d, "c.E01")), {}, {}


def e01_chunk_changed(d, data, signer, stranger):
    """A byte of a chunk stored plain changed: libewf reads the chunk as
    zeros, and the MD5 and SHA-1 the image stores no longer hold."""
    p = convert(raw_file(d, data), os.path.join(d, "c.E01"), "--compress=none")
    with open(p, "rb") as f:
        at = f.read().find(data[:4096])
    assert at > 0
    with open(p, "r+b") as f:
        f.seek(at + 100)
        b = f.read(1)
        f.seek(at + 100)
        f.write(bytes([b[0] ^ 0xff]))
    return p, {}, {}


def signed(d, data, signer, stranger):
    return make_signed(os.path.join(d, "s.zeb"), data, signer), {}, {}


def signed_trusted(d, data, signer, stranger):
    p = make_signed(os.path.join(d, "s.zeb"), data, signer)
    return p, {"trusted_cert": signer.cert}, {}


def signed_by_a_stranger(d, data, signer, stranger):
    p = make_signed(os.path.join(d, "s.zeb"), data, stranger)
    return p, {"trusted_cert": signer.cert}, {}


def unsigned_but_trust_asked(d, data, signer, stranger):
    p, _, _ = plain_created(d, data, signer, stranger)
    return p, {"trusted_cert": signer.cert}, {}


def converted_signed(d, data, signer, stranger):
    p = convert(raw_file(d, data), os.path.join(d, "cs.zeb"), "--sign=" + signer.key,
                "--cert=" + signer.cert)
    return p, {"trusted_cert": signer.cert}, {}


def edited_after_signing(d, data, signer, stranger):
    p = make_signed(os.path.join(d, "s.zeb"), data, signer)
    with zeblib.open(p, "r+") as f:
        f.segments["case_num"] = "CASE-ZZ"
    return p, {}, {}


def page_byte_flipped(d, data, signer, stranger):
    p = make_signed(os.path.join(d, "s.zeb"), data, signer)
    for name, arg, at, value_at, value in zeb_layout(p):
        if name == "page5":
            patch_file(p, value_at + len(value) // 2, bytes([value[len(value) // 2] ^ 0x40]))
    return p, {}, {}


def signature_stripped(d, data, signer, stranger):
    p = make_signed(os.path.join(d, "s.zeb"), data, signer)
    rename_segment(p, "page3/sha256", "page3/sha25X")
    return p, {}, {}


def segment_copied_from_another_image(d, data, signer, stranger):
    """Both images signed by the same key; B's case_num and its (valid)
    signature laid over A's."""
    a = make_signed(os.path.join(d, "a.zeb"), data, signer, case="CASE-AA")
    b = make_signed(os.path.join(d, "b.zeb"), data, signer, case="CASE-BB")
    theirs = {name: (value_at, value) for name, _, _, value_at, value in zeb_layout(b)}
    for name, _, _, value_at, value in zeb_layout(a):
        if name in ("case_num", "case_num/sha256"):
            assert len(theirs[name][1]) == len(value)
            patch_file(a, value_at, theirs[name][1])
    return a, {}, {}


def wrong_stored_digest(d, data, signer, stranger):
    p, _, _ = plain_created(d, data, signer, stranger)
    with zeblib.open(p, "r+") as f:
        f.segments["md5"] = hashlib.md5(b"other bytes").digest()
        f.segments["sha1"] = hashlib.sha1(data).digest()
    return p, {}, {}


def page_missing(d, data, signer, stranger):
    ps = 4096
    pages = [(0, data[i * ps : (i + 1) * ps]) for i in range(4)]
    p = hand_made_zeb(os.path.join(d, "h.zeb"), pages, ps,
                      extra=[("imagesize", quad(6 * ps), 2)])
    return p, {}, {}


def page_undecodable(d, data, signer, stranger):
    ps = 4096
    p = hand_made_zeb(os.path.join(d, "h.zeb"),
                      [(0, data[:ps]), (1, b"not zlib at all"), (1, zlib_page(data[2 * ps : 3 * ps]))],
                      ps, extra=[("imagesize", quad(3 * ps), 2)])
    return p, {}, {}


def encrypted(d, data, signer, stranger):
    p = os.path.join(d, "e.zeb")
    with zeblib.create(p, page_size=PAGE, passphrase=PASSPHRASE) as f:
        f.write(data)
        f.segments["case_num"] = "SECRET-CASE"
    return p, {"passphrase": PASSPHRASE}, {"ZEBLIB_PASSPHRASE": PASSPHRASE.decode()}


def encrypted_without_its_passphrase(d, data, signer, stranger):
    p, _, _ = encrypted(d, data, signer, stranger)
    return p, {}, {}


def encrypted_zbd_by_dedovu(d, data, signer, stranger):
    pf = os.path.join(d, "pass.txt")
    with open(pf, "wb") as f:
        f.write(PASSPHRASE)
    p = convert(raw_file(d, data), os.path.join(d, "e.zbd"), "--passphrase-file=" + pf)
    return p, {"passphrase": PASSPHRASE}, {"ZEBLIB_PASSPHRASE": PASSPHRASE.decode()}


def sealed(d, data, signer, stranger):
    p = os.path.join(d, "k.zeb")
    with zeblib.create(p, page_size=PAGE, seal_for=[signer.cert], sign_key=signer.key,
                       sign_cert=signer.cert) as f:
        f.write(data)
    return p, {"private_key": signer.key, "trusted_cert": signer.cert}, \
        {"ZEBLIB_DECRYPTING_PRIVATE_KEYFILE": signer.key}


def raw_image(d, data, signer, stranger):
    return raw_file(d, data), {}, {}


SUCCESS, UNCHECKED, NOTHING, FAILURE = ("SUCCESS", "SUCCESS (signer not checked)",
                                        "NOTHING TO VERIFY", "FAILURE")
STATUS = {SUCCESS: 0, UNCHECKED: 0, NOTHING: 3, FAILURE: 1}

CASES = [
    (plain_created, NOTHING),
    (converted, SUCCESS),
    (converted_zbd, SUCCESS),
    (converted_e01, SUCCESS),
    (e01_chunk_changed, FAILURE),
    (signed, UNCHECKED),
    (signed_trusted, SUCCESS),
    (converted_signed, SUCCESS),
    (encrypted, NOTHING),
    (encrypted_zbd_by_dedovu, SUCCESS),
    (sealed, SUCCESS),
    (raw_image, NOTHING),
    (signed_by_a_stranger, FAILURE),
    (unsigned_but_trust_asked, FAILURE),
    (edited_after_signing, FAILURE),
    (page_byte_flipped, FAILURE),
    (signature_stripped, FAILURE),
    (segment_copied_from_another_image, FAILURE),
    (wrong_stored_digest, FAILURE),
    (page_missing, FAILURE),
    (page_undecodable, FAILURE),
    (encrypted_without_its_passphrase, FAILURE),
]


@pytest.mark.parametrize("maker,verdict", CASES, ids=[c[0].__name__ for c in CASES])
def test_the_verdict_and_report_of_dedovu_verify(tmp_path, data, signer, stranger, maker, verdict):
    path, args, env = maker(str(tmp_path), data, signer, stranger)
    result = zeblib.verify(path, **args)
    verified = verdict in (SUCCESS, UNCHECKED)
    assert result.ok is verified, result.text
    assert bool(result) is verified
    assert result.verdict == verdict, result.text
    assert result.signer_checked is (verdict == SUCCESS and "trusted_cert" in args)
    assert (result.problems == []) is (verdict != FAILURE)
    argv = ["verify", path]
    if "trusted_cert" in args:
        argv.insert(1, "--trusted-cert=" + args["trusted_cert"])
    status, out, err = dedovu(*argv, env=env)
    assert status == STATUS[verdict], err.decode()
    assert out.decode() == result.text + "dedovu: " + result.verdict + "\n"
    for problem in result.problems:
        assert "failed: " + problem + "\n" in result.text


def test_the_result_s_details(tmp_path, data, signer, stranger):
    p = make_signed(str(tmp_path / "s.zeb"), data, signer)
    r = zeblib.verify(p, signer.cert)
    assert r.container == "ZEB" and r.size == len(data)
    assert r.digests["md5"] == zeblib.DigestCheck("md5", hashlib.md5(data).digest(),
                                                  hashlib.md5(data).digest(), "matches")
    assert r.digests["sha1"].stored is None and r.digests["sha1"].verdict == "not stored"
    assert r.digests["sha1"].computed == hashlib.sha1(data).digest()
    assert r.signatures > 41 and r.valid_signatures == r.signatures
    assert r.signer == "O=Test Laboratory,CN=Examiner One"
    assert len(r.fingerprint.split(":")) == 32
    assert len(r.bills) == 1 and r.bills[0].name == "zebbom0" and r.bills[0].signature_valid
    assert r.bills[0].matching == r.bills[0].listed > 41

    p2, _, _ = page_missing(str(tmp_path), data, signer, stranger)
    r = zeblib.verify(p2)
    assert r.missing_pages == [4, 5]
    assert r.problems == ["pages 4-5 are missing inside the image size (read as zeros)"]
    p3, _, _ = page_undecodable(str(tmp_path), data, signer, stranger)
    assert zeblib.verify(p3).undecodable_pages == [1]
    os.makedirs(tmp_path / "x")
    p4, _, _ = encrypted(str(tmp_path / "x"), data, signer, stranger)
    r = zeblib.verify(p4)
    assert "case_num" in r.undecrypted


def test_an_image_that_cannot_be_opened(tmp_path):
    with pytest.raises(FileNotFoundError):
        zeblib.verify(tmp_path / "absent.zeb")
    status, out, err = dedovu("verify", str(tmp_path / "absent.zeb"))
    assert status == 2
