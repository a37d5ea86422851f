"""image.diskprint() is the document divovarazuz prints for the same
image, byte for byte, every time it is asked."""

import zeblib
from conftest import PAGE, program, run


def tool_document(made):
    env = {}
    if "passphrase" in made.open_args:
        env["ZEBLIB_PASSPHRASE"] = made.open_args["passphrase"].decode()
    if "private_key" in made.open_args:
        env["ZEBLIB_DECRYPTING_PRIVATE_KEYFILE"] = made.open_args["private_key"]
    status, out, err = run([program("DIVOVARAZUZ_PROGRAM"), made.path], env=env)
    assert status == 0 and err == b"", err.decode()
    return out.decode()


def test_the_document_of_the_tool(image):
    want = tool_document(image)
    assert "<hash coding='base16'" in want
    with image.open() as f:
        f.seek(12345)
        assert f.diskprint() == want
        assert f.tell() == 12345
        assert f.read(10) == f.pread(10, 12345)
        # The sampled ranges are the same the second time.
        assert f.diskprint() == want


def test_a_document_of_a_written_image_before_close(tmp_path, data):
    path = str(tmp_path / "a.zeb")
    with zeblib.create(path, page_size=PAGE) as f:
        f.write(data)
        f.segments["case_num"] = "CASE-1"
        before_close = f.diskprint()
    status, out, err = run([program("DIVOVARAZUZ_PROGRAM"), path])
    assert out.decode() == before_close
