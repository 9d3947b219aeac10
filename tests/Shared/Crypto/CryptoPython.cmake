# The tunnel crypto and the credential scrambler against an independent Python
# implementation (Debian's python3 with python3-cryptography and python3-lzo).
add_executable(crypto_vector_tool ${CMAKE_CURRENT_LIST_DIR}/tools/CryptoVectorTool.cpp)
target_link_libraries(crypto_vector_tool PRIVATE cv_crypto)
add_test(NAME crypto_python
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/tools/crypto_check.py
                 $<TARGET_FILE:crypto_vector_tool>)
set_tests_properties(crypto_python PROPERTIES LABELS python TIMEOUT 120)
