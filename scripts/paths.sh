# The files from outside the repository that the build, the tests and the benchmarks
# read, named here once: the two pinned networks (paths in the repository, where
# scripts/setup installs them) and the folder of Debian's sample photos (python3-skimage). Sourced by the
# scripts; CMakeLists.txt reads the same lines.
pelmora_model=model/node_modules/@mediapipe/selfie_segmentation/selfie_segmentation.tflite
pelmora_saliency_model=model/u2netp/u2netp.onnx
pelmora_sample_photos=/usr/lib/python3/dist-packages/skimage/data
