cv_bench(trace_bench ${CMAKE_CURRENT_SOURCE_DIR}/TraceBench.cpp cv_runtime)
