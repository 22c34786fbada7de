"""The hashlib-style objects, sha1_many and crc64_combine, against hashlib and
the bitwise CRC-64."""

import array
import copy
import hashlib
import pickle
import threading

import pytest
from hypothesis import given, strategies as st

import filecode
from oracles import crc64_bitwise, crc64_oracle

CHECK = 0x995DC9BBDF1939FA  # CRC-64/XZ of b"123456789"


def test_check_values():
    assert crc64_bitwise(b"123456789") == CHECK == 11051210869376104954
    assert crc64_oracle(b"123456789") == CHECK
    c = filecode.crc64(b"123456789")
    assert c.value == CHECK
    assert c.code() == "11051210869376104954"
    assert c.hexdigest() == "995dc9bbdf1939fa"
    assert c.digest() == CHECK.to_bytes(8, "big")
    assert filecode.crc64().value == 0 and filecode.crc64().code() == "0"
    s = filecode.sha1(b"abc")
    assert s.hexdigest() == "a9993e364706816aba3e25717850c26c9cd0d89d"
    assert s.code() == "A9993E364706816ABA3E25717850C26C9CD0D89D"


def test_attributes_are_hashlibs():
    ours, theirs = filecode.sha1(), hashlib.sha1()
    for name in ("name", "digest_size", "block_size"):
        assert getattr(ours, name) == getattr(theirs, name)
    c = filecode.crc64()
    assert (c.name, c.digest_size, c.block_size) == ("crc64", 8, 1)
    assert filecode.new("sha1", b"abc").hexdigest() == hashlib.new("SHA1", b"abc").hexdigest()
    assert filecode.new("CRC64", b"123456789").value == CHECK
    assert filecode.sha1(b"x", usedforsecurity=False).digest() == hashlib.sha1(b"x").digest()
    with pytest.raises(ValueError):
        filecode.new("md5")


def test_each_kind_is_a_type_of_its_own():
    # The kinds share their C functions, not their types: each has its own
    # name, attributes and constructor, and neither pickles, as hashlib's.
    s, c = filecode.sha1(b"abc"), filecode.crc64(b"abc")
    assert (type(s), type(c)) == (filecode.sha1, filecode.crc64)
    assert not isinstance(s, filecode.crc64) and not isinstance(c, filecode.sha1)
    assert repr(s).startswith("<filecode.sha1 object at ")
    assert not hasattr(s, "value") and hasattr(c, "value")
    for make in (filecode.sha1, filecode.crc64):
        with pytest.raises(TypeError, match=rf"^{make.__name__}\(\) takes at most 1 positional"):
            make(b"a", b"b")
    for h in (s, c, hashlib.sha1()):
        for refuse in (pickle.dumps, copy.copy):
            with pytest.raises(TypeError, match="cannot pickle"):
                refuse(h)


chunks = st.lists(st.binary(max_size=5000), max_size=8)


@given(chunks)
def test_pieces_against_the_oracles(pieces):
    s, c = filecode.sha1(), filecode.crc64()
    h = hashlib.sha1()
    for piece in pieces:
        s.update(piece)
        c.update(piece)
        h.update(piece)
    data = b"".join(pieces)
    assert s.digest() == h.digest()
    assert s.hexdigest() == h.hexdigest()
    assert s.code() == h.hexdigest().upper()
    assert c.value == crc64_oracle(data)
    assert c.code() == str(c.value)
    assert c.hexdigest() == f"{c.value:016x}"
    # Reading the digest changes nothing: more bytes still follow on.
    s.update(b"tail")
    c.update(b"tail")
    assert s.digest() == hashlib.sha1(data + b"tail").digest()
    assert c.value == crc64_oracle(data + b"tail")


@given(st.binary(max_size=3000), st.binary(max_size=3000))
def test_copy_goes_on_apart(first, second):
    for make, oracle in ((filecode.sha1, lambda d: hashlib.sha1(d).digest()),
                         (filecode.crc64, lambda d: crc64_oracle(d).to_bytes(8, "big"))):
        a = make(first)
        b = a.copy()
        b.update(second)
        assert a.digest() == oracle(first)
        assert b.digest() == oracle(first + second)
        assert type(b) is type(a)


def test_any_bytes_like_object():
    data = bytes(range(256)) * 40  # past the size where the GIL is released
    for obj in (data, bytearray(data), memoryview(data), array.array("B", data),
                memoryview(data)[100:3000]):
        expected = bytes(obj)
        assert filecode.sha1(obj).digest() == hashlib.sha1(expected).digest()
        assert filecode.crc64(obj).value == crc64_oracle(expected)
    for bad in ("text", 12, None):
        with pytest.raises(TypeError):
            filecode.sha1(bad)
        with pytest.raises(TypeError):
            filecode.crc64().update(bad)
    with pytest.raises(BufferError):  # not contiguous: as hashlib
        filecode.sha1(memoryview(data)[::2])


def test_threads_feeding_one_object_take_turns():
    # The same piece from every thread: any order gives one digest, and a
    # state mixed by two updates at once gives another.
    piece = bytes(range(256)) * 64
    s, c = filecode.sha1(), filecode.crc64()
    threads = [threading.Thread(target=lambda: [(s.update(piece), c.update(piece))
                                                for _ in range(50)]) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert s.digest() == hashlib.sha1(piece * 200).digest()
    assert c.value == filecode.crc64(piece * 200).value


@given(st.lists(st.binary(max_size=300), max_size=40))
def test_sha1_many(buffers):
    assert filecode.sha1_many(buffers) == [hashlib.sha1(b).digest() for b in buffers]


def test_sha1_many_takes_any_buffers():
    items = [b"", bytearray(b"x" * 5000), memoryview(b"abc"), array.array("I", [1, 2, 3])]
    assert filecode.sha1_many(iter(items)) == [hashlib.sha1(bytes(i)).digest() for i in items]
    with pytest.raises(TypeError):
        filecode.sha1_many([b"a", "b"])


@given(st.binary(max_size=2000), st.binary(max_size=2000))
def test_crc64_combine(a, b):
    crc_a, crc_b = crc64_oracle(a), crc64_oracle(b)
    assert filecode.crc64_combine(crc_a, crc_b, len(b)) == crc64_oracle(a + b)


def test_crc64_combine_limits():
    # B of 2**64 - 1 bytes, no data needed: the length runs through the
    # whole of the exponent.
    assert 0 <= filecode.crc64_combine(CHECK, 0, 2**64 - 1) < 2**64
    assert filecode.crc64_combine(0, CHECK, 9) == CHECK  # A is empty
    for bad in ((-1, 0, 0), (0, 2**64, 0), (0, 0, -5)):
        with pytest.raises(OverflowError):
            filecode.crc64_combine(*bad)
    with pytest.raises(TypeError):
        filecode.crc64_combine(1.0, 0, 0)


def test_variants_and_versions():
    assert filecode.variant("sha1") and filecode.variant("crc64")
    with pytest.raises(ValueError):
        filecode.variant("md5")
    assert filecode.__version__.count(".") == 2
    major, minor, _ = map(int, filecode.library_version().split("."))
    assert (major, minor) >= (1, 3)
