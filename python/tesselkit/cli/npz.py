""".npy and .npz files as numpy reads them, written so that a matrix of
gigabytes costs little more than computing it.

The matrix is not copied at all: OUT's temporary file is sized (its blocks
reserved, so that a full disk is an error now rather than a crash later)
and mapped, and the engine computes the cells straight into the file's
pages. An .npz is a zip archive of stored (uncompressed) .npy members: it
takes the checksum of the mapped cells, computed natively on all CPUs, and
then the small members and the archive's directory, appended.

    .npz   0               local header of "matrix.npy" (zip64 sizes)
           60              .npy header, padded so the cells start at a
                           multiple of 64 bytes
           64·k            the cells, mapped: the engine writes them here
                           each small member: local header, .npy bytes
                           central directory, zip64 end records, end record
    .npy   0               .npy header (a multiple of 64 bytes), the cells

Where the file cannot be mapped, the cells are computed in memory and
written into the same layout.
"""

from __future__ import annotations

import errno
import io
import mmap
import os
import struct
import time
import zlib

import numpy as np

from .. import _core

_ALIGN = 64
_ZIP64 = 0xFFFFFFFF
_VERSION = 45  # what reading zip64 sizes needs
_UNIX = 3
_LOCAL = struct.Struct("<4s2B4HL2L2H")
_CENTRAL = struct.Struct("<4s4B4HL2L5H2L")
_END64 = struct.Struct("<4sQ2H2L4Q")
_LOCATOR = struct.Struct("<4sLQL")
_END = struct.Struct("<4s4H2LH")
# Checksums of up to this many bytes are zlib's; of more, native and parallel.
_SMALL = 1 << 20
# File systems that cannot reserve blocks; such a file is written, not mapped.
_NO_RESERVE = {errno.EOPNOTSUPP, errno.EINVAL, errno.ENOSYS}


def npy_header(shape, dtype, start: int = 0) -> bytes:
    """The .npy (version 1.0) header of a C-ordered array, padded with
    spaces so that the array's data begins at a multiple of 64 bytes of a
    file in which the header begins at `start`."""
    descr = np.lib.format.dtype_to_descr(np.dtype(dtype))
    text = f"{{'descr': {descr!r}, 'fortran_order': False, 'shape': {tuple(shape)!r}, }}"
    fixed = len(np.lib.format.MAGIC_PREFIX) + 4  # magic, version, length
    text += " " * (-(start + fixed + len(text) + 1) % _ALIGN) + "\n"
    return np.lib.format.MAGIC_PREFIX + bytes([1, 0]) + struct.pack("<H", len(text)) + text.encode("latin1")


class _Zip:
    """Stored members appended at the end of a file, then its directory."""

    def __init__(self, fd: int, at: int = 0) -> None:
        self.fd = fd
        self.at = at
        self.entries: list[tuple[bytes, int, int, int]] = []  # name, offset, size, crc

    def write(self, data, at: int | None = None) -> None:
        view = memoryview(data).cast("B")
        offset = self.at if at is None else at
        while view:
            wrote = os.pwrite(self.fd, view, offset)
            view, offset = view[wrote:], offset + wrote
        if at is None:
            self.at = offset

    def add(self, name: str, array) -> None:
        body = io.BytesIO()
        np.lib.format.write_array(body, np.asanyarray(array), allow_pickle=False)
        data = body.getbuffer()
        self.entry(name, self.at, len(data), _checksum(data))
        self.write(local_header(name, self.entries[-1][3], len(data)))
        self.write(data)

    def entry(self, name: str, offset: int, size: int, crc: int) -> None:
        self.entries.append((f"{name}.npy".encode("utf-8"), offset, size, crc))

    def finish(self) -> None:
        start = self.at
        stamp_time, stamp_date = _dos_now()
        for name, offset, size, crc in self.entries:
            extra = struct.pack("<HHQQQ", 1, 24, size, size, offset)
            fields = (b"PK\001\002", _VERSION, _UNIX, _VERSION, 0, 0, 0, stamp_time, stamp_date, crc)
            sizes = (_ZIP64, _ZIP64, len(name), len(extra), 0, 0, 0, 0o644 << 16, _ZIP64)
            self.write(_CENTRAL.pack(*fields, *sizes) + name + extra)
        size, end64, count = self.at - start, self.at, len(self.entries)
        self.write(_END64.pack(b"PK\006\006", _END64.size - 12, _VERSION, _VERSION, 0, 0, count, count, size, start))
        self.write(_LOCATOR.pack(b"PK\006\007", 0, end64, 1))
        self.write(_END.pack(b"PK\005\006", 0, 0, count, count, min(size, _ZIP64), min(start, _ZIP64), 0))


def local_header(name: str, crc: int, size: int) -> bytes:
    """A stored member's local header, its sizes in a zip64 field."""
    encoded = f"{name}.npy".encode("utf-8")
    extra = struct.pack("<HHQQ", 1, 16, size, size)
    stamp_time, stamp_date = _dos_now()
    fields = (b"PK\003\004", _VERSION, 0, 0, 0, stamp_time, stamp_date, crc, _ZIP64, _ZIP64, len(encoded), len(extra))
    return _LOCAL.pack(*fields) + encoded + extra


class ArrayFile:
    """The destination's temporary file as an .npy, or as an .npz whose
    first member `name` is the big array. `array` is where its cells go:
    the file's own pages, or memory where they cannot be mapped. OSError
    for a file that cannot be sized or written."""

    def __init__(self, dest, name: str, shape, dtype) -> None:
        dtype = np.dtype(dtype)
        self._file = dest.file("wb")
        self._name = name
        self._zip = _Zip(self._file.fileno()) if dest.suffix == ".npz" else None
        local = local_header(name, 0, 0) if self._zip else b""
        self._header = npy_header(shape, dtype, len(local))
        self._start = len(local) + len(self._header)
        nbytes = int(np.prod(shape, dtype=np.int64)) * dtype.itemsize
        self._end = self._start + nbytes
        fd = self._file.fileno()
        self._map = None
        try:
            os.posix_fallocate(fd, 0, self._end)
            reserved = True
        except OSError as error:
            if error.errno not in _NO_RESERVE:
                raise  # a full disk, a file too large: the caller says so
            reserved = False
        os.pwrite(fd, local + self._header, 0)
        if reserved and nbytes:
            try:
                self._map = mmap.mmap(fd, self._end)
            except (OSError, ValueError):
                self._map = None
        if self._map is not None:
            self.array = np.frombuffer(self._map, dtype, nbytes // dtype.itemsize, self._start).reshape(shape)
        else:
            self.array = np.empty(shape, dtype)

    def close(self, members: dict | None = None) -> None:
        """The cells are complete: an .npz gets their checksum, the small
        `members` and its directory. OSError on a failed write."""
        zip_ = self._zip
        cells = memoryview(self.array.reshape(-1)).cast("B")
        if self._map is None:
            (zip_ or _Zip(self._file.fileno())).write(cells, self._start)
        if zip_ is not None:
            crc = _checksum(cells, _checksum(self._header))
            size = len(self._header) + len(cells)
            zip_.write(local_header(self._name, crc, size), 0)
            zip_.entry(self._name, 0, size, crc)
            zip_.at = self._end
            for name, array in (members or {}).items():
                zip_.add(name, array)
            zip_.finish()
        cells.release()
        self.array = None
        if self._map is not None:
            try:
                self._map.close()
            except BufferError:
                pass  # a view still held elsewhere keeps it until collected
            self._map = None
        self._file.close()


def write_npz(dest, members: dict) -> None:
    """Small arrays as an .npz in the destination's temporary file."""
    with dest.file("wb") as f:
        zip_ = _Zip(f.fileno())
        for name, array in members.items():
            zip_.add(name, array)
        zip_.finish()


def _checksum(data, crc: int = 0) -> int:
    if len(data) <= _SMALL:
        return zlib.crc32(data, crc)
    return _core.crc32(data, crc)


def _dos_now() -> tuple[int, int]:
    t = time.localtime()
    return (t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec // 2), ((t.tm_year - 1980) << 9) | (t.tm_mon << 5) | t.tm_mday
