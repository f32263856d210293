# bench/quality/images.py: the test images of the quality benchmark, each
# with the segmentation it was made from. Every image comes from a fixed
# seed, so two runs score the same pixels.

import numpy as np
from PIL import Image
from scipy import ndimage
from scipy.spatial import cKDTree

# Adjacent regions must differ by at least this much (Euclidean, in 8-bit
# RGB) in their mean colour; otherwise a border of the truth could be one
# that no method can see even in a clean image.
MIN_CONTRAST = 40.0
TEXTURE_PATCH = 48  # side of the photo patch that tiles a textured region


def voronoi_labels(rng, n, h, w):
    """Labels 1..n of the nearest of n distinct seed pixels: every cell is
    convex, so connected, and holds at least its seed."""
    seeds = rng.choice(h * w, size=n, replace=False)
    pts = np.stack([seeds // w, seeds % w], axis=1)
    yy, xx = np.mgrid[0:h, 0:w]
    _, idx = cKDTree(pts).query(np.stack([yy.ravel(), xx.ravel()], axis=1))
    return (idx.reshape(h, w) + 1).astype(np.int32)


def rectangle_labels(rng, n, h, w, min_side=4):
    """n axis-aligned rectangles tiling the image: a rectangle drawn with
    probability proportional to its area is cut across its longer side,
    between 25% and 75% of it, until there are n."""
    rects = [(0, 0, h, w)]
    while len(rects) < n:
        areas = np.array([(r[2] - r[0]) * (r[3] - r[1]) for r in rects], float)
        splittable = np.array([max(r[2] - r[0], r[3] - r[1]) >= 2 * min_side for r in rects])
        if not splittable.any():
            raise ValueError("%d rectangles do not fit in %dx%d" % (n, w, h))
        p = np.where(splittable, areas, 0.0)
        k = rng.choice(len(rects), p=p / p.sum())
        y0, x0, y1, x1 = rects.pop(k)
        if y1 - y0 >= x1 - x0:
            cut = int(rng.integers(max(y0 + min_side, y0 + (y1 - y0) // 4),
                                   min(y1 - min_side, y0 + 3 * (y1 - y0) // 4) + 1))
            rects += [(y0, x0, cut, x1), (cut, x0, y1, x1)]
        else:
            cut = int(rng.integers(max(x0 + min_side, x0 + (x1 - x0) // 4),
                                   min(x1 - min_side, x0 + 3 * (x1 - x0) // 4) + 1))
            rects += [(y0, x0, y1, cut), (y0, cut, y1, x1)]
    labels = np.zeros((h, w), np.int32)
    for i, (y0, x0, y1, x1) in enumerate(rects):
        labels[y0:y1, x0:x1] = i + 1
    return labels


def neighbours(labels):
    """For each label, the set of labels it touches (4-adjacency)."""
    n = int(labels.max())
    adj = [set() for _ in range(n + 1)]
    for a, b in ((labels[:, 1:], labels[:, :-1]), (labels[1:, :], labels[:-1, :])):
        m = a != b
        for u, v in set(zip(a[m].tolist(), b[m].tolist())):
            adj[u].add(v)
            adj[v].add(u)
    return adj


def pick_contrasting(rng, n, adj, draw, mean_of):
    """One draw per region, redrawn (up to 200 times) until its mean lies at
    least MIN_CONTRAST from every neighbour drawn before it."""
    chosen, means = [None] * (n + 1), [None] * (n + 1)
    for r in range(1, n + 1):
        for _ in range(200):
            d = draw()
            m = mean_of(d)
            if all(means[q] is None or np.linalg.norm(m - means[q]) >= MIN_CONTRAST for q in adj[r]):
                break
        chosen[r], means[r] = d, m
    return chosen


def flat_mosaic(rng, labels):
    n = int(labels.max())
    colours = pick_contrasting(rng, n, neighbours(labels),
                               lambda: rng.integers(40, 216, size=3).astype(float), lambda c: c)
    table = np.zeros((n + 1, 3))
    table[1:] = colours[1:]
    return table[labels]


def textured_mosaic(rng, labels, photo):
    """Each region shows a patch of the photograph, mirrored and tiled over
    the region: a stationary texture, different in each region."""
    n = int(labels.max())
    h, w = labels.shape
    P = TEXTURE_PATCH
    ph, pw, _ = photo.shape

    def draw():
        y, x = rng.integers(0, ph - P), rng.integers(0, pw - P)
        return photo[y:y + P, x:x + P].astype(float)

    patches = pick_contrasting(rng, n, neighbours(labels), draw, lambda p: p.mean(axis=(0, 1)))
    # A mirrored tiling has no seams: index k of the period 2P reads k or 2P-1-k.
    period = np.concatenate([np.arange(P), np.arange(P)[::-1]])
    iy = period[np.arange(h) % (2 * P)]
    ix = period[np.arange(w) % (2 * P)]
    out = np.zeros((h, w, 3))
    for r in range(1, n + 1):
        ys, xs = np.nonzero(labels == r)
        out[ys, xs] = patches[r][iy[ys], ix[xs]]
    return out


def degrade(rng, img, blur, noise):
    """Gaussian blur of standard deviation blur (pixels), then Gaussian
    noise of standard deviation noise (8-bit levels), rounded and clipped."""
    out = img.astype(float)
    if blur > 0:
        out = ndimage.gaussian_filter(out, sigma=(blur, blur, 0), mode="reflect")
    if noise > 0:
        out = out + rng.normal(0.0, noise, size=out.shape)
    return np.clip(np.rint(out), 0, 255).astype(np.uint8)


# The degradations: (name, blur sigma, noise sigma).
LEVELS = [("clean", 0.0, 0.0), ("blur 1, noise 10", 1.0, 10.0), ("blur 2, noise 30", 2.0, 30.0)]


def test_set(photo_path, quick=False, side=256):
    """The list of test images: dicts with family, regions, level, name,
    rgb (uint8 H x W x 3) and truth (int32 labels 1..N)."""
    photo = np.asarray(Image.open(photo_path).convert("RGB"))
    if quick:
        plan = [("voronoi", n, lv) for n in (50, 200) for lv in (LEVELS[0], LEVELS[1])]
        plan += [("rectangles", 100, LEVELS[1]), ("textured", 50, LEVELS[0])]
    else:
        plan = [(f, n, lv) for f in ("voronoi", "rectangles")
                for n in (20, 50, 100, 200, 400) for lv in LEVELS]
        plan += [("textured", n, lv) for n in (20, 50, 100, 200) for lv in LEVELS[:2]]
    images = []
    for family, n, (level, blur, noise) in plan:
        # Seeds depend on what the image is, not on its place in the plan,
        # so --quick scores images of the full run; the levels of one mosaic
        # share it and differ only in their degradation.
        f, lv = ("voronoi", "rectangles", "textured").index(family), [x[0] for x in LEVELS].index(level)
        rng = np.random.default_rng([f, n])
        if family == "rectangles":
            truth = rectangle_labels(rng, n, side, side)
        else:
            truth = voronoi_labels(rng, n, side, side)
        clean = textured_mosaic(rng, truth, photo) if family == "textured" else flat_mosaic(rng, truth)
        rgb = degrade(np.random.default_rng([f, n, lv]), clean, blur, noise)
        labels = np.unique(truth)
        assert labels[0] == 1 and labels[-1] == n and len(labels) == n, (family, n)
        images.append({"family": family, "regions": n, "level": level,
                       "name": "%s-%d-%s" % (family, n, level.replace(", ", "-").replace(" ", "")),
                       "rgb": rgb, "truth": truth})
    return images
