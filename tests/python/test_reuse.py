# tests/python/test_reuse.py: velk.Segmenter, which loads each image into a
# run kept from the images before. Every result must be velk.segment's, the
# settings of one image (markers, min_size, a file's Orientation) must not
# leak into the next, and the kept runs must be freed on request.
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import velk
from support import ASTRONAUT


def seeds(h, w):
    """Markers of two models, a few seeds each, for an h x w image."""
    markers = np.zeros((h, w), np.int32)
    markers[1, 2] = markers[h - 2, w - 3] = markers[h // 2, w // 3] = 1
    markers[h // 3, w // 2] = markers[7, w - 9] = 2
    return markers


def outputs(seg):
    """Everything a Segmentation gives, for comparing two of them."""
    out = {f"render{s}": seg.render(style=s) for s in range(4)}
    out.update({f"export{k}": seg.export(k) for k in range(seg.n_exports)})
    out.update(labels=seg.labels, table=seg.table(), adjacency=seg.adjacency(),
               shape=np.array(seg.shape), models=np.array(seg.n_models))
    return out


def assert_same(a, b):
    oa, ob = outputs(a), outputs(b)
    assert oa.keys() == ob.keys()
    for key in oa:
        np.testing.assert_array_equal(oa[key], ob[key], err_msg=key)


@pytest.fixture(scope="module")
def photo():
    return velk.imread(ASTRONAUT)


def test_each_result_is_velk_segment_s(photo, tmp_path):
    # Larger, smaller, larger again; markers on one image and not the next
    # (the number of models must not stay), a sweep threshold that the next
    # image leaves at its default, a file (with its Orientation) among
    # arrays, and one to four threads.
    big, small = photo[:300, :280], photo[100:161, 50:97]
    crops = [
        (np.ascontiguousarray(big), {}),
        (np.ascontiguousarray(small), {"markers": seeds(61, 47), "min_size": 0}),
        (np.ascontiguousarray(small[:, :, :3].copy()), {"threads": 3}),
        (str(ASTRONAUT), {"coarseness": 2.0}),
        (np.ascontiguousarray(photo[:310, :301]), {"markers": seeds(310, 301)}),
        (np.ascontiguousarray(big[:250]), {"threads": 4}),
    ]
    segmenter = velk.Segmenter()
    for k, (image, args) in enumerate(crops):
        got = segmenter.segment(image, **args)
        want = velk.segment(image, **args)
        assert_same(want, got)
        got.write_labels(tmp_path / f"got{k}.tif")
        want.write_labels(tmp_path / f"want{k}.tif")
        assert (tmp_path / f"got{k}.tif").read_bytes() == (tmp_path / f"want{k}.tif").read_bytes()
        del got, want
        assert segmenter.kept_runs == 1  # the one run, given back for the next image
    segmenter.release_memory()
    assert segmenter.kept_runs == 0
    assert_same(velk.segment(big), segmenter.segment(big))


def test_a_kept_segmentation_keeps_its_run(photo):
    # A Segmentation still alive holds its run: the next image gets another,
    # and the first result is not touched by it.
    segmenter = velk.Segmenter()
    first = segmenter.segment(np.ascontiguousarray(photo[:120, :90]))
    before = outputs(first)
    second = segmenter.segment(np.ascontiguousarray(photo[200:330, 100:250]))
    assert segmenter.kept_runs == 0
    for key, value in outputs(first).items():
        np.testing.assert_array_equal(before[key], value, err_msg=key)
    del first, second
    assert segmenter.kept_runs == 2
    # A Segmentation outliving its Segmenter is still whole.
    last = segmenter.segment(np.ascontiguousarray(photo[:64, :64]))
    del segmenter
    assert last.labels.shape == (64, 64)


def test_threads_share_one_segmenter(photo):
    crops = [np.ascontiguousarray(np.roll(photo[:200, :200], 13 * k, axis=1)) for k in range(12)]
    segmenter = velk.Segmenter()

    def labels_of(image):
        return segmenter.segment(image).labels.copy()

    with ThreadPoolExecutor(4) as pool:
        got = list(pool.map(labels_of, crops))
    for image, labels in zip(crops, got):
        np.testing.assert_array_equal(velk.segment(image).labels, labels)
    assert 1 <= segmenter.kept_runs <= 4


def test_refusals_are_velk_segment_s(photo):
    segmenter = velk.Segmenter()
    with pytest.raises(ValueError, match="coarseness"):
        segmenter.segment(photo, coarseness=0)
    with pytest.raises(ValueError, match="no pixels"):
        segmenter.segment(np.zeros((0, 5, 3), np.uint8))
    # The run given back after a refusal gives a whole result next.
    assert_same(velk.segment(photo[:50, :40].copy()), segmenter.segment(photo[:50, :40].copy()))
