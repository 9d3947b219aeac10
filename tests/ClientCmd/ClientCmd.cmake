# Unit tests of the console client.
cv_unit_tests(clientcmd_tests tests/ClientCmd cv_clientcmd)

# Preloaded into cvclientcmd by its end-to-end tests: holds the keystroke
# thread inside its raw window, as a loaded machine may.
add_library(cut_window_hold MODULE ${CMAKE_CURRENT_LIST_DIR}/e2e/cut_window_hold.c)
target_link_libraries(cut_window_hold PRIVATE ${CMAKE_DL_LIBS})

# cvclientcmd end to end (root: namespaces and a private install folder), in a
# pseudo-terminal, against the real cvservice and the server stand-in.
add_test(NAME cvclientcmd_e2e
         COMMAND /bin/bash ${PROJECT_SOURCE_DIR}/tests/Service/e2e/in-test-namespaces.sh
                 /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_LIST_DIR}/e2e)
set_tests_properties(cvclientcmd_e2e PROPERTIES
                     LABELS e2e
                     TIMEOUT 900
                     SKIP_RETURN_CODE 77
                     ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;CVSERVICE=$<TARGET_FILE:cvservice>;CVCLIENTCMD=$<TARGET_FILE:cvclientcmd>;CV_CUT_WINDOW_HOLD=$<TARGET_FILE:cut_window_hold>;CV_FAILING_MALLOC=$<TARGET_FILE:failing_malloc>")
if(TARGET clientcmd_tests)
  # The hand-written wire bytes of the protocol tests, and the fuzz entry of the
  # user-protocol readers, replayed by UserProtFuzzTest.
  target_include_directories(clientcmd_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/Shared/Protocol
                                                     ${PROJECT_SOURCE_DIR}/fuzz)
  target_sources(clientcmd_tests PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/UserProtFuzz.cpp)
endif()
