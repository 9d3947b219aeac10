cv_bench(crypto_bench ${CMAKE_CURRENT_LIST_DIR}/CryptoBench.cpp cv_crypto)
