"""A tree set remembers how it was made, and every output carries that:
what burnin and thinning did to each file, through views, pruning and
pickling, into .npz files, zarr stores and convergence reports."""

import json
import os
import pickle
from pathlib import Path

import numpy as np
import pytest

import tesselkit
from tesselkit import TreeSet

DATA = Path(__file__).parent / "data"
CHAINS = DATA / "chains"  # 300 trees of 12 taxa each


@pytest.fixture(scope="module")
def two_runs():
    files = [CHAINS / "walk_a.nwk", CHAINS / "walk_b.nwk"]
    return files, tesselkit.read(*files, burnin=0.25, thin=4)


def test_a_read_set_says_what_was_read_and_what_burnin_and_thinning_did(two_runs):
    files, ts = two_runs
    made = ts.provenance
    assert json.loads(json.dumps(made)) == made  # plain JSON
    assert (made["tool"], made["version"], made["made_by"]) == ("tesselmark", tesselkit.__version__, "read")
    assert (made["burnin"], made["thin"], made["rooted"], made["leaves"]) == (0.25, 4, False, "same")
    assert (made["taxa"], made["trees"]) == (12, len(ts))
    for path, entry in zip(files, made["files"]):
        info = os.stat(path)
        assert entry["path"] == str(path) and entry["absolute_path"] == os.path.abspath(path)
        assert entry["size"] == info.st_size
        assert entry["modified"].startswith(str(np.datetime64(int(info.st_mtime), "s")).split("T")[0])
        # 300 trees: 75 dropped by burnin, then every 4th of 225 kept.
        assert (entry["trees"], entry["burnin"], entry["thinned"], entry["kept"]) == (300, 75, 168, 57)
    assert "selection" not in made


@pytest.mark.parametrize(
    "pick, selection",
    [
        (lambda ts: ts[10:40:3], {"start": 10, "stop": 40, "step": 3}),
        (lambda ts: ts[::-1][:3], {"start": 113, "stop": 110, "step": -1}),
        (lambda ts: ts[[5, 1, 9]], [5, 1, 9]),
        (lambda ts: ts[ts.files == 1], {"start": 57, "stop": 114, "step": 1}),
        (lambda ts: ts[20:60][[0, 2, 3]], [20, 22, 23]),
        (lambda ts: ts[7], {"start": 7, "stop": 8, "step": 1}),
    ],
    ids=["slice", "reversed", "index-list", "mask", "view-of-a-view", "one-tree"],
)
def test_views_record_which_trees_of_the_set_they_hold(two_runs, pick, selection):
    _, ts = two_runs
    view = pick(ts)
    assert view.provenance["selection"] == selection
    assert view.provenance["trees"] == len(view)
    assert view.provenance["files"] == ts.provenance["files"]
    chosen = selection if isinstance(selection, list) else list(range(*selection.values()))
    assert view.names == [ts.names[i] for i in chosen]
    # A pickled view keeps it, and so does a view pruned to fewer taxa.
    assert pickle.loads(pickle.dumps(view)).provenance == view.provenance
    pruned = view.prune(ts.leaf_names[:8])
    assert pruned.provenance["selection"] == selection
    assert (pruned.provenance["pruned_to"], pruned.provenance["taxa"]) == (ts.leaf_names[:8], 8)


def test_a_view_of_a_pruned_view_goes_back_to_the_set_as_read(two_runs):
    _, ts = two_runs
    pruned = ts[10:50].prune(ts.leaf_names[:6])
    assert pruned[[3, 0, 1]].provenance["selection"] == [13, 10, 11]
    assert pruned[::2].provenance["selection"] == {"start": 10, "stop": 50, "step": 2}


def test_a_set_from_strings():
    ts = TreeSet.from_newick(["((A,B),(C,D));"] * 3, rooted=True, lengths=False, leaves=["A", "B", "C", "D"])
    made = ts.provenance
    assert (made["made_by"], made["files"], made["burnin"], made["thin"]) == ("from_newick", [], None, None)
    assert (made["rooted"], made["lengths"], made["leaves"], made["trees"]) == (True, False, ["A", "B", "C", "D"], 3)


def test_the_copy_given_out_is_the_callers(two_runs):
    _, ts = two_runs
    ts.provenance["files"][0]["kept"] = -5
    assert ts.provenance["files"][0]["kept"] == 57


def test_a_store_carries_it_without_being_told(two_runs, tmp_path):
    zarr = pytest.importorskip("zarr")
    import tesselkit.dask as tkd

    _, ts = two_runs
    tkd.to_zarr(ts[:50], tmp_path / "rf.zarr", chunks=16)
    attrs = zarr.open_group(tmp_path / "rf.zarr", mode="r").attrs
    assert (attrs["burnin"], attrs["thin"]) == (0.25, 4)
    assert attrs["provenance"] == ts[:50].provenance
    # A burnin still given wins, as it did when it had to be given.
    tkd.to_zarr(ts[:50], tmp_path / "old.zarr", chunks=16, burnin=75)
    assert zarr.open_group(tmp_path / "old.zarr", mode="r").attrs["burnin"] == 75


def test_a_convergence_report_carries_it(two_runs):
    from tesselkit.converge import converge

    _, ts = two_runs
    report = converge(ts).to_dict()
    assert report["provenance"] == ts.provenance
    assert [run["file"] for run in report["runs"]] == ts.paths
