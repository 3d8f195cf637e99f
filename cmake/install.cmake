# Installation: the static libraries with their public headers, the programs,
# a CMake package (find_package(parley) gives parley::des and parley::krb)
# and pkg-config files (parley-des, parley-krb).
include(CMakePackageConfigHelpers)

# Installed library files carry the project's name: archives named only
# after the two libraries would clash with other packages in a shared
# library directory.
set_target_properties(des PROPERTIES OUTPUT_NAME parley_des EXPORT_NAME des)
set_target_properties(krb PROPERTIES OUTPUT_NAME parley_krb EXPORT_NAME krb)
set_target_properties(platform PROPERTIES OUTPUT_NAME parley_platform
                                          EXPORT_NAME platform)
# Public headers by absolute path: install() resolves relative ones from here.
foreach(lib des krb platform)
  set_target_properties(${lib} PROPERTIES PUBLIC_HEADER
                        ${PROJECT_SOURCE_DIR}/${lib}/include/${lib}.h)
endforeach()

# The libraries are C++ inside a C interface: a C program that links them
# needs the C++ run-time libraries (those the C++ compiler adds beyond the C
# compiler's). A sanitized build's libraries need the sanitizer run-time too.
set(PARLEY_CXX_RUNTIME ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
if(CMAKE_C_IMPLICIT_LINK_LIBRARIES)
  list(REMOVE_ITEM PARLEY_CXX_RUNTIME ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
endif()
set(PARLEY_PC_LIBS_EXTRA "")
foreach(l ${PARLEY_CXX_RUNTIME})
  string(APPEND PARLEY_PC_LIBS_EXTRA " -l${l}")
endforeach()
target_link_libraries(des INTERFACE
  $<INSTALL_INTERFACE:${PARLEY_CXX_RUNTIME}>)
if(PARLEY_SANITIZE)
  foreach(lib des krb platform)
    target_link_options(${lib} INTERFACE
      $<INSTALL_INTERFACE:-fsanitize=address,undefined>)
  endforeach()
  string(APPEND PARLEY_PC_LIBS_EXTRA " -fsanitize=address,undefined")
endif()

# The warning flags and the internal headers serve this project's build
# only: the libraries link them as $<BUILD_INTERFACE:...>, which keeps them
# out of the installed interface.

set(PARLEY_INCLUDE_SUBDIR ${CMAKE_INSTALL_INCLUDEDIR}/parley)
install(TARGETS des krb platform
  EXPORT parleyTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${PARLEY_INCLUDE_SUBDIR})

set(PARLEY_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/parley)
install(EXPORT parleyTargets NAMESPACE parley:: DESTINATION ${PARLEY_CMAKE_DIR})
configure_package_config_file(cmake/parleyConfig.cmake.in
  ${CMAKE_BINARY_DIR}/generated/parleyConfig.cmake
  INSTALL_DESTINATION ${PARLEY_CMAKE_DIR})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(
  ${CMAKE_BINARY_DIR}/generated/parleyConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/generated/parleyConfig.cmake
              ${CMAKE_BINARY_DIR}/generated/parleyConfigVersion.cmake
        DESTINATION ${PARLEY_CMAKE_DIR})

# The .pc files find the prefix from their own place, so an installed tree
# can be moved (or installed with cmake --install --prefix).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(PARLEY_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _parley_up "/r/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/r")
  string(REGEX REPLACE "/$" "" _parley_up "${_parley_up}")
  set(PARLEY_PC_PREFIX "\${pcfiledir}/${_parley_up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(PARLEY_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(PARLEY_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
foreach(pc parley-des parley-krb)
  configure_file(cmake/${pc}.pc.in ${CMAKE_BINARY_DIR}/generated/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/generated/${pc}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

install(TARGETS parley_c parley_s RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The realm tools (tools/) and the KDC (kdc/) install themselves:
# parley_login, parley_tickets in bin/; parley_admin, parley_kdc in sbin/.
