# examples/quickstart.sh: run from the top of the tree, after the pip install above
# (bash examples/quickstart.sh); every file it writes goes into the current folder.
.venv/bin/vorin cluster data/sift10K.dat -n 100 -o centres.fvecs     # 94 centres
.venv/bin/vorin build data/sift10K.dat -o sift.vorin --algorithm kmeans --branching 32
.venv/bin/vorin info sift.vorin
.venv/bin/vorin search sift.vorin centres.fvecs -k 10 --checks 64 -o found.ivecs
.venv/bin/vorin groundtruth data/sift10K.dat centres.fvecs -k 10 -o truth.ivecs
.venv/bin/vorin eval data/sift10K.dat centres.fvecs --ground-truth truth.ivecs \
    --algorithm kmeans,kdtree --branching 16,32 --checks 8,16,32,64,128 -o sift-eval
