# End-to-end tests of the socket devices against real proxy servers (dante,
# microsocks, tinyproxy) started by the tests on loopback. They need root (danted
# runs in a private mount namespace) and the daemons, so they carry the label e2e
# and are not part of the sanitizer run.
file(GLOB _net_e2e_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/e2e/*.cpp)
if(_net_e2e_srcs)
  add_executable(net_e2e_tests ${_net_e2e_srcs})
  target_link_libraries(net_e2e_tests PRIVATE cv_net GTest::gmock GTest::gtest_main)
  target_include_directories(net_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/common ${CMAKE_CURRENT_LIST_DIR})
  gtest_discover_tests(net_e2e_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS e2e TIMEOUT 120)
endif()
