# tests/python/test_graph.py: Segmentation.rag() and regionprops() as
# scikit-image's own functions read them: the graph's attributes worked out
# by hand on three stripes, skimage's merging and cutting run on it, the
# same graph and columns as skimage builds from the label map, and the
# fallback to a plain networkx graph without scikit-image.
import math
import subprocess

import numpy as np
import pytest

import velk
from support import ASTRONAUT, PYTHON

nx = pytest.importorskip("networkx")
pytest.importorskip("skimage")
try:
    from skimage import graph as skgraph
    skgraph.RAG  # noqa: B018 (moved here in scikit-image 0.20)
except AttributeError:
    from skimage.future import graph as skgraph
from skimage.measure import regionprops_table


def edges(graph):
    return sorted(tuple(sorted(e)) for e in graph.edges)


@pytest.fixture(scope="module")
def stripes():
    # 5 high, 9 wide: stripes 3, 2 and 4 columns wide, each seeded as a
    # model of its own so that none merges; labels 1, 2, 3 from the left.
    image = np.zeros((5, 9, 3), np.uint8)
    image[:, :3], image[:, 3:5], image[:, 5:] = (10, 10, 10), (30, 10, 10), (200, 200, 200)
    markers = np.zeros((5, 9), np.int32)
    markers[2, 1], markers[2, 3], markers[2, 7] = 1, 2, 3
    seg = velk.segment(image, markers=markers)
    assert seg.labels.tolist() == [[1, 1, 1, 2, 2, 3, 3, 3, 3]] * 5
    return seg


def test_rag_attributes_by_hand(stripes):
    g = stripes.rag()
    assert isinstance(g, skgraph.RAG)
    expected = {1: (15, (150, 150, 150)), 2: (10, (300, 100, 100)), 3: (20, (4000, 4000, 4000))}
    assert sorted(g.nodes) == [1, 2, 3]
    for n, (count, total) in expected.items():
        d = g.nodes[n]
        assert d["labels"] == [n]
        assert d["pixel count"] == count
        np.testing.assert_array_equal(d["total color"], total)
        np.testing.assert_array_equal(d["mean color"], np.array(total) / count)
    # Each pair of stripes shares one pair of pixels per row: 5.
    assert edges(g) == [(1, 2), (2, 3)]
    assert g.edges[1, 2] == {"weight": 20.0, "count": 5}
    assert g.edges[2, 3]["count"] == 5
    assert g.edges[2, 3]["weight"] == pytest.approx(math.sqrt(170**2 + 190**2 + 190**2))
    similar = stripes.rag(mode="similarity", sigma=100.0)
    assert similar.edges[1, 2]["weight"] == pytest.approx(math.exp(-400 / 100))


# scikit-image 0.19's normalized cut calls a networkx function that warns.
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_skimage_cuts_and_merges_on_it(stripes):
    cut = skgraph.cut_threshold(stripes.labels, stripes.rag(), 25)
    assert len(set(cut[:, :5].ravel())) == 1 and len(set(cut[:, 5:].ravel())) == 1
    assert cut[0, 0] != cut[0, 5]

    # The mean-colour merge of scikit-image's own example.
    def weight(graph, src, dst, n):
        return {"weight": np.linalg.norm(graph.nodes[dst]["mean color"] -
                                         graph.nodes[n]["mean color"])}

    def merge(graph, src, dst):
        graph.nodes[dst]["total color"] += graph.nodes[src]["total color"]
        graph.nodes[dst]["pixel count"] += graph.nodes[src]["pixel count"]
        graph.nodes[dst]["mean color"] = (graph.nodes[dst]["total color"] /
                                          graph.nodes[dst]["pixel count"])

    g = stripes.rag()
    merged = skgraph.merge_hierarchical(stripes.labels, g, thresh=25, rag_copy=False,
                                        in_place_merge=True, merge_func=merge,
                                        weight_func=weight)
    np.testing.assert_array_equal(merged, cut)
    assert g.number_of_nodes() == 2
    (joined,) = [d for _, d in g.nodes(data=True) if len(d["labels"]) == 2]
    assert sorted(joined["labels"]) == [1, 2] and joined["pixel count"] == 25
    np.testing.assert_array_equal(joined["mean color"], (18, 10, 10))
    # Normalized cuts read similarity weights.
    ncut = skgraph.cut_normalized(stripes.labels, stripes.rag(mode="similarity"))
    assert ncut.shape == (5, 9)


@pytest.fixture(scope="module", params=["plain", "markers"])
def photo(request):
    image = np.ascontiguousarray(velk.imread(ASTRONAUT)[100:220, 140:300])
    markers = None
    if request.param == "markers":
        markers = np.zeros(image.shape[:2], np.int32)
        markers[10, 10], markers[100, 150], markers[60, 80] = 1, 2, 2
    return image, velk.segment(image, markers=markers)


def test_rag_is_skimages_rag_of_the_label_map(photo):
    image, seg = photo
    mine = seg.rag()
    # 4-adjacency, as velk's adjacency counts it.
    theirs = skgraph.rag_mean_color(image[..., :3], seg.labels, connectivity=1)
    assert sorted(mine.nodes) == sorted(theirs.nodes)
    for n in theirs.nodes:
        a, b = mine.nodes[n], theirs.nodes[n]
        assert a["labels"] == b["labels"] and a["pixel count"] == b["pixel count"], n
        np.testing.assert_array_equal(a["total color"], b["total color"], err_msg=str(n))
        np.testing.assert_array_equal(a["mean color"], b["mean color"], err_msg=str(n))
    assert edges(mine) == edges(theirs)
    pairs = {(int(r["a"]), int(r["b"])): int(r["pairs"]) for r in seg.adjacency()}
    for e in theirs.edges:
        assert mine.edges[e]["weight"] == pytest.approx(theirs.edges[e]["weight"], abs=1e-9)
        assert mine.edges[e]["count"] == pairs[tuple(sorted(e))]


def test_regionprops_is_regionprops_table(photo):
    image, seg = photo
    mine = seg.regionprops()
    theirs = regionprops_table(seg.labels, image[..., :3],
                               properties=("label", "area", "bbox", "intensity_mean"))
    assert list(mine) == list(theirs)
    for key in theirs:
        np.testing.assert_allclose(mine[key], theirs[key], rtol=0, atol=1e-9, err_msg=key)
    # The table's box is inclusive: one less at both ends.
    table = seg.table()
    np.testing.assert_array_equal(mine["bbox-2"], table["last_row"] + 1)
    np.testing.assert_array_equal(mine["bbox-3"], table["last_column"] + 1)


@pytest.mark.parametrize("kwargs, text", [
    ({"mode": "distances"}, "mode must be 'distance' or 'similarity'"),
    ({"sigma": 0.0}, "sigma must be a finite number greater than 0"),
    ({"sigma": float("nan")}, "sigma must be a finite number greater than 0"),
])
def test_rag_arguments(stripes, kwargs, text):
    with pytest.raises(ValueError, match=text):
        stripes.rag(**kwargs)


def test_without_scikit_image_a_networkx_graph():
    code = """
import sys
sys.modules["skimage"] = None  # as if it were not installed
import numpy as np, networkx, velk
seg = velk.segment(np.zeros((3, 4, 3), np.uint8))
g = seg.rag()
print(type(g) is networkx.Graph, dict(g.nodes[1])["pixel count"], g.number_of_edges())
"""
    result = subprocess.run([PYTHON, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "True 12 0\n"
