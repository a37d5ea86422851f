"""Encrypted images: the secret given per call opens them, anything else
is refused with PermissionError; the environment's secrets are never
used; what is stored is ciphertext; and a passphrase never shows in an
exception, a repr, a log record or on standard error."""

import logging
import os

import pytest

import zeblib
from conftest import PAGE, PASSPHRASE, patch_file, rename_segment, write_image, zeb_layout

MARK = b"PLAINTEXT-MARK-0123456789"


def content(data):
    return MARK * 40 + data


def encrypted_kinds(d, data, signer):
    """(name, path, the secret that opens it)."""
    body = content(data)
    zeb = write_image(os.path.join(d, "p.zeb"), body, page_size=PAGE, passphrase=PASSPHRASE)
    zbd = write_image(os.path.join(d, "p.zbd"), body, page_size=PAGE, passphrase=PASSPHRASE)
    sealed = write_image(os.path.join(d, "s.zeb"), body, page_size=PAGE, seal_for=[signer.cert])
    both = write_image(os.path.join(d, "b.zeb"), body, page_size=PAGE, seal_for=[signer.cert],
                       passphrase=PASSPHRASE)
    return [
        ("zeb passphrase", zeb, {"passphrase": PASSPHRASE}),
        ("zeb passphrase as str", zeb, {"passphrase": PASSPHRASE.decode()}),
        ("zbd passphrase", zbd, {"passphrase": PASSPHRASE}),
        ("zeb sealed", sealed, {"private_key": signer.key}),
        ("zeb sealed and passphrase: key", both, {"private_key": signer.key}),
        ("zeb sealed and passphrase: passphrase", both, {"passphrase": bytearray(PASSPHRASE)}),
    ]


def test_the_right_secret_opens_and_others_are_refused(tmp_path, data, signer, stranger):
    body = content(data)
    for label, path, secret in encrypted_kinds(str(tmp_path), data, signer):
        with zeblib.open(path, **secret) as f:
            assert f.read() == body, label
            assert f.segments.text("case_num") == "CASE-17", label
        refused = [{}, {"passphrase": b"wrong passphrase"}, {"passphrase": b""},
                   {"passphrase": PASSPHRASE + b"\n"}, {"private_key": stranger.key}]
        for other in refused:
            if other == secret:
                continue
            for mode in ("r", "r+"):
                before = open_bytes(path)
                with pytest.raises(PermissionError) as e:
                    zeblib.open(path, mode, **other)
                assert e.value.errno in (1, 13), (label, other)
                assert open_bytes(path) == before, (label, other, mode)


def open_bytes(path):
    if os.path.isdir(path):
        return {n: open(os.path.join(path, n), "rb").read() for n in sorted(os.listdir(path))}
    with open(path, "rb") as f:
        return f.read()


def test_what_is_stored_is_ciphertext(tmp_path, data, signer):
    for label, path, _ in encrypted_kinds(str(tmp_path), data, signer):
        stored = open_bytes(path)
        for body in stored.values() if isinstance(stored, dict) else [stored]:
            assert MARK not in body, label
            assert b"CASE-17" not in body, label
    names = [s[0] for s in zeb_layout(str(tmp_path / "p.zeb"))]
    assert "case_num/aes256" in names and "page0/aes256" in names
    assert "case_num" not in names and "page0" not in names


def test_the_environment_s_secrets_are_never_used(tmp_path, data, signer, monkeypatch):
    kinds = encrypted_kinds(str(tmp_path), data, signer)
    monkeypatch.setenv("ZEBLIB_PASSPHRASE", PASSPHRASE.decode())
    pass_file = tmp_path / "pass.txt"
    pass_file.write_bytes(PASSPHRASE)
    monkeypatch.setenv("ZEBLIB_PASSPHRASE_FILE", str(pass_file))
    monkeypatch.setenv("ZEBLIB_DECRYPTING_PRIVATE_KEYFILE", signer.key)
    for label, path, _ in kinds:
        with pytest.raises(PermissionError):
            zeblib.open(path)
        assert not zeblib.verify(path).ok, label
    # Nor do they give a new image a key nobody asked for.
    plain = write_image(str(tmp_path / "new.zeb"), content(data), page_size=PAGE)
    monkeypatch.delenv("ZEBLIB_PASSPHRASE")
    monkeypatch.delenv("ZEBLIB_PASSPHRASE_FILE")
    monkeypatch.delenv("ZEBLIB_DECRYPTING_PRIVATE_KEYFILE")
    names = [n for n, *_ in zeb_layout(plain)]
    assert "page0" in names and not [n for n in names if "aes256" in n or "zebkey" in n]
    with zeblib.open(plain) as f:
        assert f.read(len(MARK)) == MARK


def test_a_key_segment_stripped_leaves_the_image_locked(tmp_path, data):
    path = write_image(str(tmp_path / "p.zeb"), content(data), page_size=PAGE,
                       passphrase=PASSPHRASE)
    rename_segment(path, "zebkey_aes256", "zebkey_aesXYZ")
    with pytest.raises(PermissionError):
        zeblib.open(path, passphrase=PASSPHRASE)
    r = zeblib.verify(path, passphrase=PASSPHRASE)
    assert not r.ok and "page0" in r.undecrypted


def flip_wrapped_key_byte(path, index):
    for name, _, _, value_at, value in zeb_layout(path):
        if name == "zebkey_aes256":
            patch_file(path, value_at + index, bytes([value[index] ^ 1]))


def test_a_wrapped_key_tampered_with_never_reads_as_the_image(tmp_path, data):
    """The record's check block is refused when changed; a changed key
    block (the check block, enciphered on its own, still matches) gives a
    wrong key, so the image reads as something else -- its size included,
    which is why it is not read whole here -- and its signed segments do
    not check."""
    body = content(data)
    path = write_image(str(tmp_path / "p.zeb"), body, page_size=PAGE, passphrase=PASSPHRASE)
    flip_wrapped_key_byte(path, 40)
    with pytest.raises(PermissionError):
        zeblib.open(path, passphrase=PASSPHRASE)
    with pytest.raises(PermissionError):
        zeblib.verify(path, passphrase=PASSPHRASE)
    path = write_image(str(tmp_path / "q.zeb"), body, page_size=PAGE, passphrase=PASSPHRASE)
    flip_wrapped_key_byte(path, 10)
    try:
        with zeblib.open(path, passphrase=PASSPHRASE) as f:
            assert f.pread(len(body), 0) != body
            assert f.segments.get("case_num") != b"CASE-17"
    except PermissionError:
        pass


def test_a_passphrase_for_writing_a_plain_image_is_refused(tmp_path, data, signer):
    plain = write_image(str(tmp_path / "plain.zeb"), content(data), page_size=PAGE)
    sealed = write_image(str(tmp_path / "s.zeb"), content(data), page_size=PAGE,
                         seal_for=[signer.cert])
    for path in (plain, sealed):
        before = open_bytes(path)
        with pytest.raises(PermissionError) as e:
            zeblib.open(path, "r+", passphrase=PASSPHRASE)
        assert "no key under a passphrase" in str(e.value)
        assert open_bytes(path) == before
    with zeblib.open(plain, passphrase=PASSPHRASE) as f:  # reading needs none: it is ignored
        assert f.read(len(MARK)) == MARK


SECRET = "hunter2-do-not-show"


def everything_said(exc):
    return " ".join([str(exc), repr(exc), repr(exc.args), str(getattr(exc, "filename", "")),
                     str(getattr(exc, "__notes__", ""))])


def test_a_passphrase_never_shows(tmp_path, data, caplog, capfd):
    caplog.set_level(logging.DEBUG)
    path = write_image(str(tmp_path / "p.zeb"), content(data), page_size=PAGE, passphrase=SECRET)
    # Wrong ones, right ones, on images of every kind, and in URL-form names.
    attempts = []
    for secret in (SECRET + "x", SECRET.encode() + b"y"):
        with pytest.raises(PermissionError) as e:
            zeblib.open(path, passphrase=secret)
        attempts.append(everything_said(e.value))
    with zeblib.open(path, passphrase=SECRET) as f:
        attempts.append(repr(f) + repr(f.segments) + str(f.__dict__))
    with pytest.raises(OSError) as e:
        zeblib.open(f"ftp://examiner:{SECRET}@host.invalid/disk.zeb")
    attempts.append(everything_said(e.value))
    assert "*****" in e.value.filename
    with pytest.raises(TypeError) as e:
        zeblib.open(path, passphrase=12345678)
    attempts.append(everything_said(e.value))
    with pytest.raises(ValueError) as e:
        zeblib.create(str(tmp_path / "x.raw"), passphrase=SECRET)
    attempts.append(everything_said(e.value))
    with pytest.raises(PermissionError) as e:
        zeblib.verify(path, passphrase=SECRET + "z")
    attempts.append(everything_said(e.value))
    assert "does not unlock" in str(e.value)
    r = zeblib.verify(path, passphrase=SECRET)
    # Everything decrypts; the image stores no digest, so nothing is
    # compared.
    assert r.problems == [] and r.verdict == "NOTHING TO VERIFY"
    attempts.append(r.text + repr(r))
    said = " ".join(attempts)
    out, err = capfd.readouterr()
    logged = " ".join(rec.getMessage() for rec in caplog.records)
    for where in (said, out, err, logged):
        assert SECRET not in where
        assert "12345678" not in said
    # The library's words about the wrong passphrase reached the log.
    assert "invalid passphrase" in logged


# Arguments beside a passphrase that are refused: the refusal names the
# argument and never the passphrase given with it (numbers too large for
# the native call, a text passphrase that is not valid text).
REFUSED_BESIDE_A_PASSPHRASE = [
    ("open", {"threads": 2**40}, ValueError, "threads takes"),
    ("open", {"threads": 2**70}, ValueError, "threads takes"),
    ("open", {"threads": -(2**40)}, ValueError, "threads takes"),
    ("create", {"threads": 2**40}, ValueError, "threads takes"),
    ("create", {"level": 2**40}, ValueError, "level takes"),
    ("create", {"level": -(2**70)}, ValueError, "level takes"),
    ("create", {"page_size": 2**64}, ValueError, "page_size takes"),
    ("create", {"page_size": 2**40}, ValueError, "page_size takes"),
    ("open", {"passphrase": SECRET + "\udcff"}, ValueError, "passphrase"),
    ("create", {"passphrase": SECRET + "\udcff"}, ValueError, "passphrase"),
    ("verify", {"passphrase": SECRET + "\udcff"}, ValueError, "passphrase"),
]


@pytest.mark.parametrize("call,args,error,words", REFUSED_BESIDE_A_PASSPHRASE)
def test_a_refused_argument_never_shows_the_passphrase(tmp_path, data, call, args, error, words):
    path = write_image(str(tmp_path / "p.zeb"), content(data), page_size=PAGE, passphrase=SECRET)
    target = path if call != "create" else str(tmp_path / "new.zeb")
    args = {"passphrase": SECRET, **args}
    with pytest.raises(error) as e:
        getattr(zeblib, call)(target, **args)
    assert words in str(e.value)
    said = everything_said(e.value)
    for linked in (e.value.__context__, e.value.__cause__):
        if linked is not None:
            said += everything_said(linked)
    assert SECRET not in said
    assert not os.path.exists(tmp_path / "new.zeb")
