# gSOAP from Debian: the runtime library (libgsoapssl++) and the soapcpp2 generator.
#
# Debian's 2.8 runtime is compiled with the flags that `pkg-config --cflags gsoapssl++`
# prints (WITH_OPENSSL, WITH_IPV6, WITH_GZIP, WITH_DOM). Those flags change the layout of
# `struct soap`, so every file that includes stdsoap2.h must be compiled with them or the
# program and the library disagree about the context and corrupt memory. The imported
# target PkgConfig::GSOAPSSLPP carries them as usage requirements.
pkg_check_modules(GSOAPSSLPP REQUIRED IMPORTED_TARGET GLOBAL gsoapssl++)
find_program(SOAPCPP2 soapcpp2 REQUIRED)

# The SOAP-ENV module of the runtime. Generated code made with -q<namespace> puts its
# serialisers in that C++ namespace, while the runtime calls the fault and header
# serialisers (soap_putfault, soap_getheader, ...) and the generic element functions as
# globals; soapcpp2 run on an empty header supplies exactly those. The runtime also
# needs the global `namespaces` table; the one made here holds the four SOAP and XML
# Schema entries, and each client context installs its own complete table.
# The objects are linked whole into every program, since only the shared runtime
# library refers to them and an archive member would otherwise never be pulled in.
function(cv_gsoap_env target)
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/gsoap-env)
  file(MAKE_DIRECTORY ${_dir})
  file(WRITE ${_dir}/env.h "")
  file(WRITE ${_dir}/envNamespaces.cpp
       "// Generated: the global namespace table the gSOAP runtime refers to.\n"
       "#include \"envH.h\"\n#include \"env.nsmap\"\n")
  add_custom_command(
    OUTPUT ${_dir}/envC.cpp ${_dir}/envH.h ${_dir}/envStub.h ${_dir}/env.nsmap
    COMMAND ${SOAPCPP2} -1 -C -L -w -x -penv -d${_dir} ${_dir}/env.h
    COMMAND ${CMAKE_COMMAND} -E rename ${_dir}/soap.nsmap ${_dir}/env.nsmap
    DEPENDS ${_dir}/env.h
    COMMENT "soapcpp2: SOAP-ENV module"
    VERBATIM)
  add_library(${target} STATIC ${_dir}/envC.cpp ${_dir}/envNamespaces.cpp)
  target_include_directories(${target} PUBLIC ${_dir})
  target_link_libraries(${target} PUBLIC PkgConfig::GSOAPSSLPP)
  set_source_files_properties(${_dir}/envC.cpp ${_dir}/envNamespaces.cpp PROPERTIES COMPILE_OPTIONS -w)
endfunction()

# cv_soapcpp2(TARGET HEADER PREFIX NAMESPACE): generates the client-side serialisers and
# call functions of HEADER (SOAP 1.1, C++ namespace NAMESPACE, files named PREFIX*) at
# build time into the build tree and adds them to TARGET. Nothing generated is kept in
# the source tree.
function(cv_soapcpp2 target header prefix ns)
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/gsoap-${prefix})
  file(MAKE_DIRECTORY ${_dir})
  add_custom_command(
    OUTPUT ${_dir}/${prefix}C.cpp ${_dir}/${prefix}Client.cpp ${_dir}/${prefix}H.h ${_dir}/${prefix}Stub.h
    COMMAND ${SOAPCPP2} -1 -C -L -w -x -q${ns} -p${prefix} -d${_dir} ${header}
    DEPENDS ${header}
    COMMENT "soapcpp2: ${prefix} serialisers"
    VERBATIM)
  target_sources(${target} PRIVATE ${_dir}/${prefix}C.cpp ${_dir}/${prefix}Client.cpp)
  target_include_directories(${target} PUBLIC ${_dir})
  set_source_files_properties(${_dir}/${prefix}C.cpp ${_dir}/${prefix}Client.cpp PROPERTIES COMPILE_OPTIONS -w)
endfunction()
