"""tesselkit.read: tree files (NEXUS, Newick, compressed, several at once)
into a TreeSet, checked against TreeSet.from_newick on the same trees, and
every kind of bad file or argument with its message.
"""

from __future__ import annotations

import bz2
import concurrent.futures
import gzip
import lzma
import os
import re
import threading

import pytest

import tesselkit
from tesselkit import TreeFileError, TreeSet

NEXUS = """#NEXUS
[ a comment; with a ';' in it ]
begin taxa;
  dimensions ntax=5;
  taxlabels A 'B b' "C;c" D E;
end;
begin trees;
  translate
    1 A,
    2 'B b',
    3 "C;c",
    4 D,
    5 E;
  tree first = [&U] ((1:1,2:2)[inner; note]:0.5,(3:1,4:1.5):1,5:3);
  tree 'second one' = [&R] ((1:1,3:2):1,(2:1,4:1):1,5:2);
  tree third = ((1:0.25,5:1e-3):1,(2:1,4:1):2,3:1);
  tree fourth = (((1:1,2:1):1,3:1):1,4:1,5:1);
end;
"""
TRANSLATE = {"1": "A", "2": "B b", "3": "C;c", "4": "D", "5": "E"}
# The trees above without their comments, names and rooting marks.
TEXTS = [
    "((1:1,2:2):0.5,(3:1,4:1.5):1,5:3);",
    "((1:1,3:2):1,(2:1,4:1):1,5:2);",
    "((1:0.25,5:1e-3):1,(2:1,4:1):2,3:1);",
    "(((1:1,2:1):1,3:1):1,4:1,5:1);",
]
NAMES = ["first", "second one", "third", "fourth"]


def same_distances(a: TreeSet, b: TreeSet) -> None:
    for metric in ("rf", "kf", "wrf"):
        x, y = getattr(a, metric)(), getattr(b, metric)()
        assert x.dtype == y.dtype and x.tobytes() == y.tobytes(), metric


def newick_lines(n: int) -> str:
    # Trees on A..F whose topologies and lengths vary with k.
    out = []
    for k in range(n):
        a, b = "ABCDEF"[k % 6], "ABCDEF"[(k + 2) % 6]
        rest = [t for t in "ABCDEF" if t not in (a, b)]
        out.append(f"(({a}:{k + 1},{b}:1):0.5,({rest[0]}:1,{rest[1]}:2):1,{rest[2]}:1,{rest[3]}:{k % 3 + 1});\n")
    return "".join(out)


@pytest.mark.parametrize("rooted", [False, True])
def test_nexus_equals_from_newick(tmp_path, rooted):
    path = tmp_path / "run1.t"
    path.write_text(NEXUS)
    ts = tesselkit.read(path, rooted=rooted)
    ref = TreeSet.from_newick(TEXTS, NAMES, translate=TRANSLATE, rooted=rooted)
    assert ts.names == NAMES
    assert ts.leaf_names == ["A", "B b", "C;c", "D", "E"]
    assert ts.paths == [str(path)]
    assert ts.files.tolist() == [0] * 4
    same_distances(ts, ref)


def test_plain_newick_is_named_by_stem_and_position(tmp_path):
    text = "[lead comment]\n" + newick_lines(7).replace(";\n", ";\n\n", 2)
    (tmp_path / "boot.nwk").write_text(text)
    ts = tesselkit.read(tmp_path / "boot.nwk")
    assert ts.names == [f"boot:{k}" for k in range(1, 8)]
    same_distances(ts, TreeSet.from_newick(newick_lines(7).split()))


@pytest.mark.parametrize(
    "suffix, compress",
    [(".gz", gzip.compress), (".bz2", bz2.compress), (".xz", lzma.compress), ("", gzip.compress)],
    ids=["gz", "bz2", "xz", "gz-without-suffix"],
)
def test_compressed_files_read_as_the_plain_file(tmp_path, suffix, compress):
    # Several 1 MiB chunks, so the archive is read in more than one piece.
    text = "#NEXUS\nbegin trees;\n" + "".join(
        f"  tree t{k} = {line}" for k, line in enumerate(newick_lines(40000).splitlines(True))
    ) + "end;\n"
    plain = tmp_path / "run1.t"
    plain.write_text(text)
    packed = tmp_path / f"run1.t{suffix}" if suffix else tmp_path / "packed.t"
    packed.write_bytes(compress(text.encode()))
    a = tesselkit.read(plain, burnin=0.5, thin=3)
    b = tesselkit.read(packed, burnin=0.5, thin=3)
    assert a.names == b.names and len(b) == 6667
    same_distances(a, b)


def test_several_files_prefix_names_and_keep_files_and_paths(tmp_path):
    (tmp_path / "x").mkdir()
    (tmp_path / "y").mkdir()
    nexus = "#NEXUS\nbegin trees;\n tree g = ((A,B),(C,D));\n tree g = ((A,C),(B,D));\nend;\n"
    paths = [tmp_path / "x" / "run.t", tmp_path / "y" / "run.t", tmp_path / "boot.nwk"]
    paths[0].write_text(nexus)
    paths[1].write_text(nexus)
    paths[2].write_text("((A,D),(B,C));\n")
    ts = tesselkit.read(*paths)
    # Same stems get the shortest tails of their paths that tell them
    # apart; a repeat within a file becomes "~2".
    assert ts.names == ["x/run:g", "x/run:g~2", "y/run:g", "y/run:g~2", "boot:1"]
    assert ts.files.dtype.kind == "i" and ts.files.tolist() == [0, 0, 1, 1, 2]
    assert ts.paths == [str(p) for p in paths]
    assert ts[2:].files.tolist() == [1, 1, 2]


@pytest.mark.parametrize("burnin, thin", [(0, 2), (3, 1), (3, 4), (0.25, 1), (0.5, 3), (0.99, 1), (10, 1)])
def test_burnin_and_thin_equal_slicing_each_file(tmp_path, burnin, thin):
    sizes = [11, 16]
    paths = []
    for k, n in enumerate(sizes):
        paths.append(tmp_path / f"run{k}.nwk")
        paths[-1].write_text(newick_lines(n))
    whole = tesselkit.read(*paths)
    keep, base = [], 0
    for n in sizes:
        drop = burnin if isinstance(burnin, int) else int(burnin * n)
        keep.extend(range(base + drop, base + n, thin))
        base += n
    ts = tesselkit.read(*paths, burnin=burnin, thin=thin)
    assert ts.names == whole[keep].names
    assert ts.files.tolist() == whole.files[keep].tolist()
    for metric in ("rf", "kf"):
        assert getattr(ts, metric)().tobytes() == getattr(whole[keep], metric)().tobytes()


FOUR = "((A,B),(C,D));\n"
BAD_FILES = [
    ({"e.t": b""}, {}, TreeFileError, "e.t: the file is empty"),
    ({"c.nwk": b"[only a comment]\n"}, {}, TreeFileError, "c.nwk: the file holds no trees"),
    ({"cut.t.gz": gzip.compress(NEXUS.encode())[:-30]}, {}, TreeFileError,
     "cut.t.gz: the compressed data is damaged or cut short: Compressed file ended"),
    ({"u.t": b"#NEXUS\nbegin trees;\n tree one = ((A,B),(C,D));\n tree two = ((A,B),(C,\xffD));\nend;\n"}, {},
     TreeFileError, "u.t:4: tree 'two': the text is not valid UTF-8"),
    ({"l.t": b"#NEXUS\nbegin trees;\n translate 1 A, 2 B, 3 C, 4 D;\n tree one = ((1,2),(3,4));\n"
             b" tree two = ((1,2),(3,9));\nend;\n"}, {},
     TreeFileError, "l.t:5: tree 'two': leaf label '9' is not in the translate block"),
    ({"p.nwk": b"((A,B),(C,D));\n((A,B),(C,D);\n"}, {}, TreeFileError, "p.nwk:2: tree 'p:2': a '(' is never closed"),
    ({"a.nwk": FOUR.encode(), "b.t": b"#NEXUS\nbegin trees;\n tree x = ((A,B),(C,D));\n"
                                     b" tree y = ((A,B),(C,E),(F,G),H);\nend;\n"}, {},
     TreeFileError, "b.t:4: tree 'y' has a different leaf set than tree 'a:1' (a.nwk:1): "
                    "1 missing ('D'), 4 extra ('E', 'F', 'G' and 1 more)"),
    ({"r.nwk": (FOUR * 20).encode()}, {"burnin": 25}, TreeFileError, "burnin 25 leaves 0 of 20 trees in r.nwk"),
    ({"r.nwk": FOUR.encode()}, {"burnin": -1}, ValueError, "burnin must not be negative, got -1"),
    ({"r.nwk": FOUR.encode()}, {"burnin": 1.0}, ValueError,
     "a fractional burnin must be at least 0 and below 1, got 1.0"),
    ({"r.nwk": FOUR.encode()}, {"burnin": "3"}, TypeError, "burnin must be an int or a float, not str"),
    ({"r.nwk": FOUR.encode()}, {"thin": 0}, ValueError, "thin must be at least 1, got 0"),
    ({"r.nwk": FOUR.encode()}, {"thin": 1.5}, TypeError, "thin must be an int, not float"),
]


@pytest.mark.parametrize("files, kwargs, error, message", BAD_FILES)
def test_bad_files_and_arguments(tmp_path, monkeypatch, files, kwargs, error, message):
    monkeypatch.chdir(tmp_path)
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    with pytest.raises(error, match="^" + re.escape(message)) as caught:
        tesselkit.read(*files, **kwargs)
    if error is TreeFileError:
        assert caught.value.path == message.split(":")[0].split()[-1]


@pytest.mark.parametrize(
    "paths, error, message",
    [
        ((), TypeError, "read() needs at least one tree file"),
        (("missing.t",), FileNotFoundError, "No such file or directory: 'missing.t'"),
        ((".",), IsADirectoryError, "Is a directory: '.'"),
        ((3,), TypeError, "expected str, bytes or os.PathLike object, not int"),
    ],
)
def test_paths_that_are_no_files(tmp_path, monkeypatch, paths, error, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error, match=re.escape(message)):
        tesselkit.read(*paths)


def test_a_pipe_is_read_once_as_plain_text(tmp_path):
    pipe = tmp_path / "trees.fifo"
    os.mkfifo(pipe)
    writer = threading.Thread(target=pipe.write_text, args=(NEXUS,))
    writer.start()
    try:
        ts = tesselkit.read(pipe)
    finally:
        writer.join()
    same_distances(ts, TreeSet.from_newick(TEXTS, NAMES, translate=TRANSLATE))
    # Counting its trees, or surveying its taxa, first would need a second
    # read that never ends.
    with pytest.raises(ValueError, match="give burnin as a count"):
        tesselkit.read(pipe, burnin=0.5)
    with pytest.raises(ValueError, match=re.escape('leaves="common" finds the taxa of every tree first')):
        tesselkit.read(pipe, leaves="common")


def test_progress_counts_the_bytes_on_disk(tmp_path):
    plain = tmp_path / "a.nwk"
    plain.write_text(newick_lines(3000))
    packed = tmp_path / "b.nwk.gz"
    packed.write_bytes(gzip.compress(newick_lines(3000).encode()))
    size = plain.stat().st_size + packed.stat().st_size
    for burnin, total in ((0, size), (0.5, 2 * size)):
        seen = []
        tesselkit.read(plain, packed, burnin=burnin, progress=lambda done, total: seen.append((done, total)))
        assert seen[0] == (0, total) and seen[-1] == (total, total)
        assert all(a[0] <= b[0] for a, b in zip(seen, seen[1:]))
    counter = tesselkit.ProgressCounter()
    tesselkit.read(plain, packed, progress=counter)
    assert counter.total() == size


def test_threads_read_plain_and_compressed_files_at_once(tmp_path):
    # Plain files are read with the lock released, archives take it back
    # for each chunk: neither may block or mix up the other calls.
    plain = tmp_path / "a.nwk"
    plain.write_text(newick_lines(20000))
    packed = tmp_path / "a.nwk.gz"
    packed.write_bytes(gzip.compress(plain.read_bytes(), 1))
    serial = tesselkit.read(plain, burnin=0.5)
    with concurrent.futures.ThreadPoolExecutor(4) as threads:
        sets = list(threads.map(lambda p: tesselkit.read(p, burnin=0.5), [plain, packed] * 4))
    for ts in sets:
        assert ts.names == serial.names
        assert ts[::50].kf().tobytes() == serial[::50].kf().tobytes()


INTERRUPTED_READ = """
import gzip, os, signal, threading, time
import tesselkit

tmp, packed = TMP, PACKED
lines = "".join(f"((A:{k},B:1):1,(C:1,D:1):1,(E:1,(F:1,G:{k % 7}):1):1);\\n" for k in range(1, 2001))
plain = os.path.join(tmp, "long.nwk")
with open(plain, "w") as f:
    f.write(lines * 20)
path = plain
if packed:
    path = plain + ".gz"
    with open(path, "wb") as f:
        f.write(gzip.compress((lines * 20).encode(), 1))
sent = []
def interrupt():
    sent.append(time.perf_counter())
    os.kill(os.getpid(), signal.SIGINT)
threading.Timer(0.3, interrupt).start()
try:
    tesselkit.read(*[path] * 40, lengths=False)
    print("finished")
except KeyboardInterrupt:
    print("interrupted after", time.perf_counter() - sent[0])
print(len(tesselkit.read(plain, burnin=39990)))
"""


@pytest.mark.parametrize("packed", [False, True], ids=["plain", "gz"])
def test_ctrl_c_ends_a_long_read(tmp_path, run_script, packed):
    done = run_script(INTERRUPTED_READ.replace("TMP", repr(str(tmp_path))).replace("PACKED", repr(packed)), timeout=300)
    assert done.returncode == 0, done.stderr
    first, second = done.stdout.split("\n")[:2]
    assert first.startswith("interrupted after"), done.stdout
    # A generous bound: the machine may be shared.
    assert float(first.split()[-1]) < 3.0
    assert second == "10"
