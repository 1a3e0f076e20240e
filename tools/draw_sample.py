"""Draws the small sample dataset shipped in sample/: a few pictures of
simple shapes (ball, box, cone) on textured backgrounds, with their VOC
annotations as labelling tools write them. Deterministic: rerunning it
rewrites the same files.

    .venv/py27/bin/python tools/draw_sample.py [OUT_DIR]
"""
import os
import sys

import cv2
import numpy as np

WIDTH, HEIGHT = 320, 240
OBJECT = """\t<object>
\t\t<name>{label}</name>
\t\t<pose>Unspecified</pose>
\t\t<truncated>0</truncated>
\t\t<difficult>0</difficult>
\t\t<bndbox>
\t\t\t<xmin>{x1}</xmin>
\t\t\t<ymin>{y1}</ymin>
\t\t\t<xmax>{x2}</xmax>
\t\t\t<ymax>{y2}</ymax>
\t\t</bndbox>
\t</object>
"""
ANNOTATION = """<annotation>
\t<folder>JPEGImages</folder>
\t<filename>{name}.jpg</filename>
\t<size>
\t\t<width>{width}</width>
\t\t<height>{height}</height>
\t\t<depth>3</depth>
\t</size>
\t<segmented>0</segmented>
{objects}</annotation>
"""


def background(rng):
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float32)
    base = rng.uniform(60, 190, 3)
    picture = np.dstack([base[c] + 30 * np.sin(x / rng.uniform(15, 40) + c) * np.cos(y / rng.uniform(15, 40))
                         for c in range(3)])
    picture += rng.normal(0, 6, picture.shape)
    return np.clip(picture, 0, 255).astype(np.uint8)


def draw(picture, label, x1, y1, x2, y2, color):
    if label == 'ball':
        cv2.circle(picture, ((x1 + x2) // 2, (y1 + y2) // 2), (x2 - x1) // 2, color, -1, cv2.LINE_AA)
    elif label == 'box':
        cv2.rectangle(picture, (x1, y1), (x2 - 1, y2 - 1), color, -1)
    else:
        cone = np.array([[(x1 + x2) // 2, y1], [x2 - 1, y2 - 1], [x1, y2 - 1]], np.int32)
        cv2.fillPoly(picture, [cone], color, cv2.LINE_AA)


def main(out_dir):
    rng = np.random.RandomState(2026)
    for sub in ('JPEGImages', 'Annotations'):
        if not os.path.isdir(os.path.join(out_dir, sub)):
            os.makedirs(os.path.join(out_dir, sub))
    for n in range(1, 7):
        name = '%06d' % n
        picture = background(rng)
        objects = []
        for _ in range(rng.randint(1, 4)):
            label = ('ball', 'box', 'cone')[rng.randint(3)]
            size = rng.randint(40, 100)
            x1, y1 = rng.randint(0, WIDTH - size), rng.randint(0, HEIGHT - size)
            x2, y2 = x1 + size, y1 + size
            draw(picture, label, x1, y1, x2, y2, tuple(int(v) for v in rng.randint(0, 255, 3)))
            objects.append(OBJECT.format(label=label, x1=x1, y1=y1, x2=x2, y2=y2))
        cv2.imwrite(os.path.join(out_dir, 'JPEGImages', name + '.jpg'), picture, [cv2.IMWRITE_JPEG_QUALITY, 90])
        with open(os.path.join(out_dir, 'Annotations', name + '.xml'), 'w') as f:
            f.write(ANNOTATION.format(name=name, width=WIDTH, height=HEIGHT, objects=''.join(objects)))


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'sample'))
