#!/usr/bin/python3
"""Mask quality of `pelmora mask` on a development set of photos with ground-truth masks.

Runs `pelmora mask <devset>/images <tmp>` at the accurate level and again with
`balanced`, and prints the mean IoU of each level. A prediction is resampled bilinearly
to its ground truth's size; P = prediction > 127, G = ground truth > 127,
IoU = |P and G| / |P or G| (1 when both are empty), averaged over the images.

Usage: bench/quality.py [--binary build/release/pelmora] [--devset ../shared/devset]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def iou(prediction_path, truth_path):
    truth = Image.open(truth_path).convert("L")
    prediction = Image.open(prediction_path).convert("L")
    if prediction.size != truth.size:
        prediction = prediction.resize(truth.size, Image.BILINEAR)
    p = np.asarray(prediction) > 127
    g = np.asarray(truth) > 127
    union = np.logical_or(p, g).sum()
    if union == 0:
        return 1.0
    return float(np.logical_and(p, g).sum()) / float(union)


def score(binary, devset, mode):
    images = os.path.join(devset, "images")
    truths = os.path.join(devset, "masks")
    names = sorted(n for n in os.listdir(images) if n.lower().endswith(".png"))
    with tempfile.TemporaryDirectory() as out:
        command = [binary, "mask", images, out] + ([mode] if mode == "balanced" else [])
        start = time.monotonic()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        seconds = time.monotonic() - start
        scores = []
        for name in names:
            predicted = os.path.join(out, name)
            scores.append(iou(predicted, os.path.join(truths, name))
                          if os.path.exists(predicted) else 0.0)
    return float(np.mean(scores)), len(scores), seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(REPO, "build", "release", "pelmora"))
    parser.add_argument("--devset", default=os.path.join(REPO, "..", "shared", "devset"))
    args = parser.parse_args()
    devset = os.path.normpath(args.devset)
    if not os.path.isdir(os.path.join(devset, "images")):
        print(f"quality: no development set at {devset}; nothing measured")
        return 0
    if not os.access(args.binary, os.X_OK):
        print(f"quality: {args.binary} is missing; build it first (cmake --build --preset release)")
        return 1
    print(f"quality: {devset}, binary {args.binary}")
    for mode in ("accurate", "balanced"):
        mean, count, seconds = score(args.binary, devset, mode)
        print(f"{mode:9s} mean IoU {mean:.4f} over {count} images ({seconds:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
