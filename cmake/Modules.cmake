# cv_module(NAME DIR LINKS...): a static library from every source file of DIR
# (not its subfolders), whose headers are found by bare file name.
function(cv_module name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/${dir}/*.cpp ${PROJECT_SOURCE_DIR}/${dir}/*.c)
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/${dir})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/${dir})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
  set_property(GLOBAL APPEND PROPERTY CV_MODULES ${name})
  set_property(GLOBAL PROPERTY CV_MODULE_DIR_${name} ${dir})
endfunction()

# cv_unit_tests(NAME TESTDIR LINKS...): one GoogleTest program from every *Test.cpp
# of TESTDIR, registered with CTest test by test.
function(cv_unit_tests name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS unit ENVIRONMENT "CV_TEST_TOOLS=${PROJECT_SOURCE_DIR}/tests/tools")
endfunction()
