"""tesselmark_io.read_trees: reading NEXUS and Newick tree files in two passes.

Fixture files are written into tmp_path; the larger checks use the shared
data set. The tests that need the extension itself skip when it cannot be
imported.
"""

import os
import pathlib
import pickle
import re

import pytest

from tesselmark_io import TreeFileError, read_trees

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"
MRBAYES = EXAMPLES / "mb_sceloporus.run1.t"


def write(tmp_path, name, text, encoding="utf-8"):
    path = tmp_path / name
    path.write_bytes(text.encode(encoding) if isinstance(text, str) else text)
    return path


def read_all(*paths, **kwargs):
    names, trees, maps, indices = read_trees(*paths, **kwargs)
    return names, list(trees), maps, indices


NEXUS_QUOTED = """#NEXUS
[ID: 123; a comment with a ';' and a 'quote]
begin taxa; dimensions ntax=4; taxlabels Ant 'Bee fly' "Cat's" Dog; end;
BEGIN TREES; [comments may hold 'quotes', "doubles" and ;]
  translate
    1 Ant,
    2 'Bee fly',  [a quoted name keeps its blank]
    3 "Cat's",
    4 Dog
  ;
  tree gen.0 = [&U] ((1:0.1,2:0.2):0.3,3:0.1,4:0.2);
  Tree * 'gen 50' = [&R] ((1[&rate=1,height=2]:0.1, 3:0.2):0.3,2:0.1,4:0.2);
  utree gen.100 = ('2':0.1,(Ant:0.2,"3":0.3):0.1,4:0.2);
end;
"""


def test_nexus_with_translate_comments_and_quoted_names(tmp_path):
    names, trees, maps, indices = read_all(write(tmp_path, "run.t", NEXUS_QUOTED))
    assert names == ["gen.0", "gen 50", "gen.100"]
    assert trees == [
        "((1:0.1,2:0.2):0.3,3:0.1,4:0.2);",
        "((1[&rate=1,height=2]:0.1, 3:0.2):0.3,2:0.1,4:0.2);",
        # single quotes become the double quotes the extension's reader knows
        '("2":0.1,(Ant:0.2,"3":0.3):0.1,4:0.2);',
    ]
    # a quoted label and a taxon named directly both resolve to the taxon
    assert maps == [
        {"1": "Ant", "2": "Bee fly", "3": "Cat's", "4": "Dog", '"2"': "Bee fly", "Ant": "Ant", '"3"': "Cat's"}
    ]
    assert indices == [0, 0, 0]


def test_plain_newick_several_trees_per_line_and_a_tree_across_lines(tmp_path):
    path = write(
        tmp_path,
        "boot.nwk",
        "\ufeff(A,B,(C,D));(A,C,(B,D));\n"
        "[a comment; with a semicolon]\n"
        "(A,\n D,(B,\tC)); [&U] ((A,B),C,D)\n;\n"
        "[trailing comment]\n",
    )
    names, trees, maps, indices = read_all(path)
    assert names == ["boot:1", "boot:2", "boot:3", "boot:4"]
    assert trees == ["(A,B,(C,D));", "(A,C,(B,D));", "(A,\n D,(B,\tC));", "((A,B),C,D)\n;"]
    assert maps == [{}]
    assert indices == [0, 0, 0, 0]


def test_quoted_labels_in_a_plain_file_get_a_full_map(tmp_path):
    # The map cannot stay empty (labels are names), since the name of 'C c'
    # is not its label; so every label gets an entry.
    path = write(tmp_path, "q.nwk", "(A,B,'C c',D);\n(A,'C c',(B,D));\n")
    names, trees, maps, indices = read_all(path)
    assert trees == ['(A,B,"C c",D);', '(A,"C c",(B,D));']
    assert maps == [{"A": "A", "B": "B", '"C c"': "C c", "D": "D"}]


RUN1 = """#NEXUS
begin trees;
  translate 1 A, 2 B, 3 C, 4 D;
  tree r1.0 = [&U] ((1,2),3,4);
  tree r1.1 = [&U] ((1,3),2,4);
end;
"""
RUN2 = """#NEXUS
begin trees;
  translate 1 D, 2 C, 3 B, 4 A;
  tree r2.0 = [&U] ((4,3),2,1);
  tree r2.1 = [&U] ((4,2),3,1);
  tree r2.2 = [&U] ((4,1),3,2);
end;
"""


def test_two_runs_with_different_translate_numbering(tmp_path):
    names, trees, maps, indices = read_all(write(tmp_path, "run1.t", RUN1), write(tmp_path, "run2.t", RUN2))
    assert names == ["r1.0", "r1.1", "r2.0", "r2.1", "r2.2"]
    assert trees[2] == "((4,3),2,1);"
    assert maps == [{"1": "A", "2": "B", "3": "C", "4": "D"}, {"1": "D", "2": "C", "3": "B", "4": "A"}]
    assert indices == [0, 0, 1, 1, 1]


def test_every_trees_block_has_its_own_map(tmp_path):
    text = RUN1 + RUN2.replace("#NEXUS", "")
    names, trees, maps, indices = read_all(write(tmp_path, "both.t", text), write(tmp_path, "plain.nwk", "((A,B),C,D);"))
    assert len(maps) == 3 and maps[2] == {}
    assert indices == [0, 0, 1, 1, 1, 2]


@pytest.mark.parametrize(
    "burnin, kept",
    [(0, ["f:1", "f:2", "f:3", "f:4", "f:5"]), (2, ["f:3", "f:4", "f:5"]), (0.5, ["f:3", "f:4", "f:5"]), (9, [])],
)
def test_burnin_drops_the_first_trees_of_each_file(tmp_path, burnin, kept):
    one = write(tmp_path, "f.nwk", "(A,B,(C,D));\n" * 5)
    other = write(tmp_path, "g.nwk", "(A,B,(C,D));\n" * 4)
    names, trees, maps, indices = read_all(one, other, burnin=burnin)
    dropped_of_other = burnin if isinstance(burnin, int) else int(burnin * 4)
    assert names == kept + [f"g:{k}" for k in range(min(dropped_of_other, 4) + 1, 5)]
    assert len(trees) == len(names) == len(indices)


@pytest.mark.parametrize(
    "burnin, error, message",
    [
        (-1, ValueError, "burnin must not be negative, got -1"),
        (1.0, ValueError, "a fractional burnin must be at least 0 and below 1, got 1.0"),
        (True, TypeError, "burnin must be an int or a float, not bool"),
        ("10", TypeError, "burnin must be an int or a float, not str"),
    ],
)
def test_burnin_must_be_a_count_or_a_fraction(tmp_path, burnin, error, message):
    with pytest.raises(error, match=re.escape(message)):
        read_trees(write(tmp_path, "f.nwk", "(A,B,C);"), burnin=burnin)


NEXUS_HEAD = "#NEXUS\nbegin trees;\n"
MALFORMED = {
    "no end": ("f.t", NEXUS_HEAD + "tree a = (A,B,C);\n", "f.t:2: 'begin trees;' has no 'end;' (the file ends inside the block)"),
    "tree cut short": ("f.t", NEXUS_HEAD + "tree a = (A,B,C);\ntree b = (A,(B,C)", "f.t:4: tree statement without ';'"),
    "other block cut short": ("f.t", "#NEXUS\nbegin data;\n dimensions ntax=3;\n", "f.t:2: 'begin data;' has no 'end;' (the file ends inside the block)"),
    "no trees block": ("f.t", "#nexus\nbegin taxa; end;\n", "f.t: a NEXUS file without a trees block"),
    "label not translated": (
        "f.t",
        NEXUS_HEAD + "translate 1 A, 2 B, 3 C;\ntree a = (1,2,3);\ntree b = (1,[x,4]2,\n(3,4));\nend;\n",
        "f.t:5: leaf label '4' of tree 'b' is not in the translate block",
    ),
    "translate entry without name": ("f.t", NEXUS_HEAD + "translate\n 1 A,\n 2;\nend;\n", "f.t:5: translate entry '2' is not a label followed by a name"),
    "translate entry with three words": ("f.t", NEXUS_HEAD + "translate 1 A B, 2 C;\nend;\n", "f.t:3: translate entry '1 A B' is not a label followed by a name"),
    "translate label twice": ("f.t", NEXUS_HEAD + "translate 1 A,\n1 B;\nend;\n", "f.t:4: translate label '1' is given twice"),
    "taxon translated twice": ("f.t", NEXUS_HEAD + "translate 1 A,\n2 'A';\nend;\n", "f.t:4: taxon 'A' is translated twice"),
    "two translates": ("f.t", NEXUS_HEAD + "translate 1 A;\ntranslate 2 B;\nend;\n", "f.t:4: a second translate command in one trees block"),
    "translate after a tree": ("f.t", NEXUS_HEAD + "tree a = (A,B);\ntranslate 1 A;\nend;\n", "f.t:4: translate command after the first tree of its block"),
    "tree without a name": ("f.t", NEXUS_HEAD + "tree = (A,B);\nend;\n", "f.t:3: tree statement without a name"),
    "tree without '='": ("f.t", NEXUS_HEAD + "tree a (A,B);\nend;\n", "f.t:3: tree statement without '=' after its name"),
    "tree without a tree": ("f.t", NEXUS_HEAD + "tree a = [&U] ;\nend;\n", "f.t:3: tree statement without a tree after '='"),
    "bare Newick in a trees block": ("f.t", NEXUS_HEAD + "tree a = (A,B);\n(A,B);\nend;\n", "f.t:4: expected a 'tree NAME = ...;' statement"),
    "plain tree cut short": ("f.nwk", "(A,B,C);\n(A,\n(B,C)", "f.nwk:2: tree without ';' at the end of the file"),
    "plain empty tree": ("f.nwk", "(A,B,C);\n [x] ;\n", "f.nwk:2: ';' with no tree before it"),
    "comment never closed": ("f.nwk", "(A,B,C);\n(A,\n[B,C);\n", "f.nwk:3: a '[' comment is never closed"),
    "quote never closed": ("f.nwk", "(A,B,C);\n\n('A,B,C);\n", "f.nwk:3: a ' quote is never closed"),
    "double quote never closed": ("f.t", NEXUS_HEAD + 'tree "a = (A,B);\nend;\n', 'f.t:3: a " quote is never closed'),
    "double quote in a quoted label": ("f.nwk", "(A,B,C);\n('a\"b',B,C);\n", "f.nwk:2: the quoted label 'a\"b' holds a double quote"),
    "not UTF-8": ("f.nwk", b"(A,B,C);\n(A,B,\n\xe9);\n", "f.nwk:3: the text is not valid UTF-8"),
}


@pytest.mark.parametrize("name, text, message", MALFORMED.values(), ids=MALFORMED.keys())
def test_malformed_files_name_file_and_line(tmp_path, monkeypatch, name, text, message):
    monkeypatch.chdir(tmp_path)
    write(tmp_path, name, text)
    with pytest.raises(TreeFileError, match=f"^{re.escape(message)}$") as caught:
        read_trees(name)
    assert isinstance(caught.value, ValueError)
    assert caught.value.path == name
    assert str(pickle.loads(pickle.dumps(caught.value))) == message


def test_malformed_second_file_raises_before_anything_is_read(tmp_path):
    good = write(tmp_path, "good.nwk", "(A,B,C);\n")
    bad = write(tmp_path, "bad.nwk", "(A,B,C)")
    with pytest.raises(TreeFileError, match="bad.nwk:1: tree without ';'"):
        read_trees(good, bad)


def test_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        read_trees(tmp_path / "absent.t")


@pytest.mark.parametrize(
    "second, message",
    [
        (RUN2.replace("4 A", "4 E"), "b.t:3: the taxa differ from those of a.t: 1 missing ('A'); 1 not there ('E')"),
        ("((A,B),C);\n", "b.nwk:1: the taxa differ from those of a.t: 1 missing ('D')"),
        ("#NEXUS\nbegin trees;\n tree x = ((A,B),(C,D),'E e');\nend;\n", "b.t:3: the taxa differ from those of a.t: 1 not there ('E e')"),
    ],
)
def test_files_with_different_taxa(tmp_path, monkeypatch, second, message):
    monkeypatch.chdir(tmp_path)
    write(tmp_path, "a.t", RUN1)
    other = "b.t" if second.startswith("#NEXUS") else "b.nwk"
    write(tmp_path, other, second)
    with pytest.raises(TreeFileError, match=f"^{re.escape(message)}$"):
        read_trees("a.t", other)


def test_files_with_the_same_taxa_in_other_forms_agree(tmp_path):
    # translate names, plain labels and quoted labels naming the same taxa
    first = write(tmp_path, "a.t", RUN1.replace("1 A", "1 'A'"))
    second = write(tmp_path, "b.nwk", "((A,B),C,'D');")
    assert read_all(first, second)[0] == ["r1.0", "r1.1", "b:1"]


def _rewrite_same_size(path, old, new):
    stamp = os.stat(path)
    data = path.read_bytes()
    assert len(old) == len(new)
    path.write_bytes(data.replace(old, new))
    os.utime(path, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))


@pytest.mark.parametrize(
    "change",
    [
        lambda path: path.write_bytes(path.read_bytes() + b"(A,B,(C,D));\n"),
        lambda path: os.utime(path, ns=(0, 0)),
        # same size and time, but the second tree's ';' moved
        lambda path: _rewrite_same_size(path, b"(A,C,(B,D));\n", b"(A,C,(B,D)\n);"),
    ],
    ids=["appended", "touched", "rewritten"],
)
def test_a_file_changed_between_the_passes(tmp_path, monkeypatch, change):
    monkeypatch.chdir(tmp_path)
    path = write(tmp_path, "f.nwk", "(A,B,(C,D));\n(A,C,(B,D));\n")
    names, trees, maps, indices = read_trees("f.nwk")
    change(path)
    with pytest.raises(TreeFileError, match=r"^f\.nwk:[12]: the file changed after it was checked; read it again$"):
        list(trees)


def test_mrbayes_file_streams_every_tree_as_written(tmp_path):
    names, trees, maps, indices = read_trees(MRBAYES)
    expected_names, expected_trees = [], []
    with open(MRBAYES) as lines:
        for line in lines:
            head, sep, tree = line.strip().partition(" = [&U] ")
            if sep:
                expected_names.append(head.split()[1])
                expected_trees.append(tree)
    assert len(names) == 4001
    assert names == expected_names
    assert list(trees) == expected_trees
    assert len(maps) == 1 and len(maps[0]) == 123
    assert maps[0]["1"] == "AZYuJAS289" and maps[0]["123"] == "variabilis"
    assert indices == [0] * 4001


LEAF_LABELS = [
    ("((A:1,B:2)x:3,C);", ["A", "B", "C"]),
    ("(A[&r=1,h=2]:1,B);", ["A", "B"]),
    ("( A , B c ,\n\tC);", ["A", "Bc", "C"]),
    ('("a,b":1,B, x"y z");', ['"a,b"', "B", 'x"y z"']),
    ("(A:[note]1,[note]B,]C);", ["A", "B", "C"]),
    ("(A[note]D,B)E;", ["A", "B"]),
    ("A;", ["A"]),
]


@pytest.mark.parametrize("text, labels", LEAF_LABELS)
def test_leaf_labels_are_keyed_as_the_extensions_reader_reads_them(tmp_path, text, labels):
    # A quoted label elsewhere in the file gives every label a map entry, so
    # the map shows the labels the first pass read from this tree.
    names, trees, maps, indices = read_all(write(tmp_path, "t.nwk", f'{text}\n("q",B);\n'))
    one_run = lambda label: label[0] == label[-1] == '"' and label.count('"') == 2
    expected = {label: label[1:-1] if one_run(label) else label for label in labels}
    assert maps == [expected | {'"q"': "q", "B": "B"}]


@pytest.mark.parametrize(
    "text, rewritten",
    [
        ("('a b',B);", '("a b",B);'),
        ("('O''Brien',B);", "(\"O'Brien\",B);"),
        ("([it's],'x',\"y's\");", "([it's],\"x\",\"y's\");"),
    ],
)
def test_single_quotes_become_double_quotes(tmp_path, text, rewritten):
    assert read_all(write(tmp_path, "q.nwk", text))[1] == [rewritten]


# --- through the extension -------------------------------------------------


@pytest.fixture
def tm():
    return pytest.importorskip("tesselmark")


def _rf_matrix(result):
    import numpy as np

    names, matrix = result[:2]
    return names, np.frombuffer(matrix, dtype="<u4").reshape(len(names), len(names))


def test_first_50_mrbayes_trees_agree_with_a_plain_loop(tm, tmp_path):
    # A truncated copy, closed with 'end;', read through read_trees against
    # the same trees pulled out line by line with their own translate map.
    lines = MRBAYES.read_text().splitlines(keepends=True)
    first = next(i for i, line in enumerate(lines) if line.lstrip().startswith("tree "))
    path = write(tmp_path, "head.t", "".join(lines[: first + 50]) + "end;\n")
    translate = {}
    for line in lines[:first]:
        words = line.strip().rstrip(",;").split()
        if len(words) == 2 and words[0].isdigit():
            translate[words[0]] = words[1]
    texts = [line.split(" = [&U] ")[1].strip() for line in lines[first : first + 50]]
    names = [line.split()[1] for line in lines[first : first + 50]]

    got = tm.pairwise_rf_with_snapshots_from_newick_iter(*read_trees(path))
    want = tm.pairwise_rf_with_snapshots_from_newick_iter(names, iter(texts), [translate], [0] * 50)
    assert got[0] == names
    assert got[1] == want[1]
    assert got[2] == sorted(translate.values())
    assert _rf_matrix(got)[1].any()


def test_quoted_names_reach_the_extension_as_taxon_names(tm, tmp_path):
    path = write(tmp_path, "run.t", NEXUS_QUOTED)
    names, rf, leaves = tm.pairwise_rf_with_snapshots_from_newick_iter(*read_trees(path))[:3]
    assert leaves == ["Ant", "Bee fly", "Cat's", "Dog"]
    # ((Ant,Bee fly),Cat's,Dog), then ((Ant,Cat's),Bee fly,Dog) twice
    assert _rf_matrix((names, rf))[1].tolist() == [[0, 2, 2], [2, 0, 0], [2, 0, 0]]


def test_two_runs_with_different_numbering_through_the_extension(tm, tmp_path):
    paths = write(tmp_path, "run1.t", RUN1), write(tmp_path, "run2.t", RUN2)
    names, matrix = _rf_matrix(tm.pairwise_rf_from_newick_iter(*read_trees(*paths)))
    # r2.0 is r1.0 and r2.1 is r1.1 under the other numbering; r2.2 is ((A,D),C,B)
    assert matrix.tolist() == [
        [0, 2, 0, 2, 2],
        [2, 0, 2, 0, 2],
        [0, 2, 0, 2, 2],
        [2, 0, 2, 0, 2],
        [2, 2, 2, 2, 0],
    ]
