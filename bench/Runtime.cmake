cv_bench(runtime_bench ${CMAKE_CURRENT_LIST_DIR}/RuntimeBench.cpp cv_runtime)
