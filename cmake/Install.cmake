# Installation, the CMake package and pkg-config files, and the Debian package.
#
#   cmake --install <build> --prefix <dir>   programs, library, header, man pages, docs
#   cpack --config <build>/CPackConfig.cmake -G DEB
#
# Consumers write find_package(SecureSocket) and link SecureSocket::securesocket,
# or ask pkg-config for securesocket.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SECURESOCKET_PACKAGE_NAME SecureSocket)
set(SECURESOCKET_CONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/${SECURESOCKET_PACKAGE_NAME}")
set(SECURESOCKET_PC_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# --- Programs -----------------------------------------------------------------
foreach(program server client)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# --- Library, header and CMake package ----------------------------------------
if(TARGET securesocket)
  install(TARGETS securesocket
    EXPORT SecureSocketTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/socket/TCPSocket.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

  # The exported target names PkgConfig::CRYPTOPP, PkgConfig::LIBCRYPTO and Threads::Threads in its
  # link interface; the package config recreates them before it loads the
  # targets file.
  install(EXPORT SecureSocketTargets
    NAMESPACE SecureSocket::
    DESTINATION ${SECURESOCKET_CONFIG_DIR})
  configure_package_config_file(
    ${CMAKE_CURRENT_LIST_DIR}/SecureSocketConfig.cmake.in
    ${PROJECT_BINARY_DIR}/SecureSocketConfig.cmake
    INSTALL_DESTINATION ${SECURESOCKET_CONFIG_DIR})
  write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/SecureSocketConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
  install(FILES
    ${PROJECT_BINARY_DIR}/SecureSocketConfig.cmake
    ${PROJECT_BINARY_DIR}/SecureSocketConfigVersion.cmake
    DESTINATION ${SECURESOCKET_CONFIG_DIR})

  # pkg-config file. Its prefix is the one the files are actually installed
  # under, so it is written at install time: `cmake --install --prefix` and
  # the Debian package (prefix /usr) both get a correct file.
  foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      set(SECURESOCKET_PC_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
      set(SECURESOCKET_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  set(SECURESOCKET_PC_PREFIX "<install-prefix>")
  set(SECURESOCKET_PC_TEMPLATE ${PROJECT_BINARY_DIR}/securesocket.pc.template)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/securesocket.pc.in ${SECURESOCKET_PC_TEMPLATE} @ONLY)
  # Each destination gets its own staging copy, so that a `cmake --install`
  # and a `cpack` run at the same time cannot swap their files.
  install(CODE "
    string(MD5 securesocket_pc_stage \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(securesocket_pc_stage \"${PROJECT_BINARY_DIR}/pkgconfig-stage/\${securesocket_pc_stage}\")
    file(READ \"${SECURESOCKET_PC_TEMPLATE}\" securesocket_pc)
    string(REPLACE \"<install-prefix>\" \"\${CMAKE_INSTALL_PREFIX}\" securesocket_pc \"\${securesocket_pc}\")
    file(WRITE \"\${securesocket_pc_stage}/securesocket.pc\" \"\${securesocket_pc}\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${SECURESOCKET_PC_DIR}\"
         TYPE FILE FILES \"\${securesocket_pc_stage}/securesocket.pc\")
  ")
endif()

# --- Manual pages, documents and the example service unit ----------------------
install(FILES
  ${PROJECT_SOURCE_DIR}/man/server.1
  ${PROJECT_SOURCE_DIR}/man/client.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES
  ${PROJECT_SOURCE_DIR}/docs/protocol.md
  ${PROJECT_SOURCE_DIR}/docs/security.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES
  ${PROJECT_SOURCE_DIR}/contrib/securesocket-server.service
  ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
  ${PROJECT_SOURCE_DIR}/examples/keyinfo.cpp
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# --- Debian package --------------------------------------------------------------
set(CPACK_PACKAGE_NAME securesocket)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "An encrypted TCP echo server and its interactive client, built on a small\n"
  "secure socket library (RSA-1024 key exchange, AES-128-CBC messages). The\n"
  "package also carries the static library, its header, a CMake package and a\n"
  "pkg-config file for programs that speak the same protocol.")
string(CONCAT CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_CONTACT "SecureSocket developers <securesocket@localhost>")
set(CPACK_PACKAGE_VENDOR "SecureSocket developers")
set(CPACK_PACKAGE_INSTALL_DIRECTORY securesocket)
# Programs are stripped; the static library keeps its symbol table.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The programs need Crypto++'s runtime; building against the library needs its
# headers as well, so those are suggested.
# dpkg-shlibdeps derives exact versions from the programs; CPack needs the
# file utility to find them. Without either, name the runtime packages.
find_program(SECURESOCKET_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(SECURESOCKET_FILE_UTILITY file)
mark_as_advanced(SECURESOCKET_DPKG_SHLIBDEPS SECURESOCKET_FILE_UTILITY)
if(SECURESOCKET_DPKG_SHLIBDEPS AND SECURESOCKET_FILE_UTILITY)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcrypto++8, libssl3, libstdc++6, libc6")
endif()
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libcrypto++-dev, libssl-dev, pkg-config")
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/demo/" "\\\\.stderr$")
include(CPack)
