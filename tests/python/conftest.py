"""What the module's tests share."""
import pytest


@pytest.fixture
def pair(tmp_path):
    """A base and a target of about 300 KB that differ in many places and
    in length, as files in tmp_path and as bytes."""
    base = bytes((i * 7 + (i >> 10)) & 0xFF for i in range(300000))
    target = bytearray(base)
    for at in range(100, len(target), 4099):
        target[at:at + 3] = b"\x01\x02\x03"
    target += b"tail" * 1000
    (tmp_path / "base").write_bytes(base)
    (tmp_path / "target").write_bytes(bytes(target))
    return tmp_path, base, bytes(target)
