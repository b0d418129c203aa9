# The B-tree benchmark runs LMDB in the same binary for a side-by-side ratio (benchmark only).
target_link_libraries(bench_btree PRIVATE lmdb)
