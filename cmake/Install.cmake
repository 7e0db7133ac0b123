# SPDX-License-Identifier: MIT
# Installation and the CMake package and pkg-config files.
#
#   cmake --install <build> --prefix <dir>   programs, library, header, man pages, docs
#   scripts/package                          the Debian packages, from the source package in debian/
#
# Three components, which are also the three Debian packages:
#   runtime      securesocket: securesocket-server and securesocket-client, their
#                manual pages, the service units, the configuration file
#                /etc/securesocket/socket.conf (a conffile) and an example of it
#   library      libsecuresocket1: libsecuresocket.so.1
#   development  libsecuresocket-dev: the link libsecuresocket.so,
#                securesocket/TCPSocket.h and securesocket/WireFormat.h,
#                securesocket/KeyExchangeRoles.h, securesocket/TlsRoles.h,
#                the CMake package and the
#                pkg-config file, the library guide with the protocol and
#                security documents it links to, and the examples
#
# The build tree keeps the short names server and client; installed, they take
# the project's name in front, since names that plain cannot be claimed in a
# distribution. Consumers write find_package(SecureSocket) and link
# SecureSocket::securesocket, or ask pkg-config for securesocket, and include
# <securesocket/TCPSocket.h>.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SECURESOCKET_PACKAGE_NAME SecureSocket)
set(SECURESOCKET_CONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/${SECURESOCKET_PACKAGE_NAME}")
set(SECURESOCKET_PC_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
set(SECURESOCKET_RUNTIME_PACKAGE securesocket)
set(SECURESOCKET_DEVELOPMENT_PACKAGE libsecuresocket-dev)
set(SECURESOCKET_RUNTIME_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/${SECURESOCKET_RUNTIME_PACKAGE}")
set(SECURESOCKET_DEVELOPMENT_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/${SECURESOCKET_DEVELOPMENT_PACKAGE}")
set(SECURESOCKET_UNIT_DIR lib/systemd/system)
set(SECURESOCKET_GENERATED_DIR "${PROJECT_BINARY_DIR}/install")

find_program(SECURESOCKET_GZIP gzip)
mark_as_advanced(SECURESOCKET_GZIP)

# For an install with stripping, as the packages are made, strips an installed
# binary of what it need not carry: debug information (which holds build
# paths) and the compiler's notes.
function(securesocket_strip_installed path component)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
                              --remove-section=.comment --remove-section=.note
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${path}\"
                      RESULT_VARIABLE securesocket_strip_result)
      if(NOT securesocket_strip_result EQUAL 0)
        message(FATAL_ERROR \"could not strip ${path}\")
      endif()
    endif()" COMPONENT ${component})
endfunction()

# Installs a copy of file compressed as name.gz (man and the Debian policy
# expect it) in each destination of the pairs "destination component" that
# follow; the file itself where gzip is not at hand. Building the programs
# makes the copy too, so that a build of just them (scripts/demo) installs.
function(securesocket_install_compressed file name)
  if(SECURESOCKET_GZIP)
    set(installed ${SECURESOCKET_GENERATED_DIR}/${name}.gz)
    add_custom_command(OUTPUT ${installed}
      COMMAND ${SECURESOCKET_GZIP} -9nc ${file} > ${installed}
      DEPENDS ${file}
      COMMENT "Compressing ${name}")
    string(MAKE_C_IDENTIFIER "compress_${name}" target)
    add_custom_target(${target} ALL DEPENDS ${installed})
    foreach(program server client)
      if(TARGET ${program})
        add_dependencies(${program} ${target})
      endif()
    endforeach()
  else()
    set(installed ${file})
  endif()
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs destination component)
    if(SECURESOCKET_GZIP)
      install(FILES ${installed} DESTINATION ${destination} COMPONENT ${component})
    else()
      install(FILES ${installed} DESTINATION ${destination} RENAME ${name} COMPONENT ${component})
    endif()
  endwhile()
endfunction()

# Installs file as destination/name with every "from" in it replaced by the
# prefix the install actually goes to, followed by suffix: `cmake --install
# --prefix` and the packages (prefix /usr) both get a correct file. Each
# destination gets its own staging copy, so that two installs at the same
# time cannot swap their files.
function(securesocket_install_for_prefix file destination name from suffix component)
  install(CODE "
    string(MD5 securesocket_stage \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(securesocket_stage \"${PROJECT_BINARY_DIR}/prefix-stage/\${securesocket_stage}\")
    file(READ \"${file}\" securesocket_text)
    string(REPLACE \"${from}\" \"\${CMAKE_INSTALL_PREFIX}${suffix}\" securesocket_text \"\${securesocket_text}\")
    file(WRITE \"\${securesocket_stage}/${name}\" \"\${securesocket_text}\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\"
         TYPE FILE FILES \"\${securesocket_stage}/${name}\")
  " COMPONENT ${component})
endfunction()

# --- Programs, manual pages, service unit ---------------------------------------
foreach(program server client)
  if(TARGET ${program})
    install(PROGRAMS $<TARGET_FILE:${program}> DESTINATION ${CMAKE_INSTALL_BINDIR}
      RENAME securesocket-${program} COMPONENT runtime)
    securesocket_strip_installed(${CMAKE_INSTALL_BINDIR}/securesocket-${program} runtime)
    securesocket_install_compressed(${PROJECT_SOURCE_DIR}/man/${program}.1 securesocket-${program}.1
      ${CMAKE_INSTALL_MANDIR}/man1 runtime)
  endif()
endforeach()
# The unit starts the program from the prefix it is installed under.
securesocket_install_for_prefix(${PROJECT_SOURCE_DIR}/contrib/securesocket-server.service
  ${SECURESOCKET_UNIT_DIR} securesocket-server.service
  "/usr/bin/securesocket-server" "/${CMAKE_INSTALL_BINDIR}/securesocket-server" runtime)
# Several servers behind a balancer: one instance of the template per port.
securesocket_install_for_prefix(${PROJECT_SOURCE_DIR}/contrib/securesocket-server@.service
  ${SECURESOCKET_UNIT_DIR} securesocket-server@.service
  "/usr/bin/securesocket-server" "/${CMAKE_INSTALL_BINDIR}/securesocket-server" runtime)
install(FILES
  ${PROJECT_SOURCE_DIR}/docs/protocol.md
  ${PROJECT_SOURCE_DIR}/docs/security.md
  ${PROJECT_SOURCE_DIR}/docs/deploy.md
  DESTINATION ${SECURESOCKET_RUNTIME_DOC_DIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/socket.conf ${PROJECT_SOURCE_DIR}/contrib/haproxy.cfg
  DESTINATION ${SECURESOCKET_RUNTIME_DOC_DIR}/examples COMPONENT runtime)
# The units copy the configuration file into the server's working directory
# before each start. Under the prefix /usr it is /etc/securesocket/socket.conf,
# a conffile of the package, which an upgrade leaves as the operator edited it;
# under any other prefix it lies below that prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(SECURESOCKET_CONFIG_FILE_DIR "/etc/securesocket")
else()
  set(SECURESOCKET_CONFIG_FILE_DIR "${CMAKE_INSTALL_SYSCONFDIR}/securesocket")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/contrib/socket.conf
  DESTINATION ${SECURESOCKET_CONFIG_FILE_DIR} COMPONENT runtime)

# --- Library, header and CMake package ----------------------------------------
# The shared library; the link libsecuresocket.so goes with the headers.
if(TARGET securesocket_shared)
  install(TARGETS securesocket_shared EXPORT SecureSocketTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development)
  install(FILES ${PROJECT_SOURCE_DIR}/socket/TCPSocket.h ${PROJECT_SOURCE_DIR}/socket/WireFormat.h
    ${PROJECT_SOURCE_DIR}/socket/KeyExchangeRoles.h ${PROJECT_SOURCE_DIR}/socket/TlsRoles.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/securesocket COMPONENT development)

  # Installed, the library names the Crypto++ and libcrypto targets that its
  # package config makes under names of its own, so that finding it leaves a
  # consumer's CRYPTOPP_* and LIBCRYPTO_* variables and PkgConfig:: targets alone.
  get_target_property(securesocket_link_interface securesocket_shared INTERFACE_LINK_LIBRARIES)
  list(TRANSFORM securesocket_link_interface REPLACE "^PkgConfig::CRYPTOPP$"
    "$<BUILD_INTERFACE:PkgConfig::CRYPTOPP>$<INSTALL_INTERFACE:SecureSocket::CryptoPP>")
  list(TRANSFORM securesocket_link_interface REPLACE "^PkgConfig::LIBCRYPTO$"
    "$<BUILD_INTERFACE:PkgConfig::LIBCRYPTO>$<INSTALL_INTERFACE:SecureSocket::LibCrypto>")
  set_property(TARGET securesocket_shared PROPERTY INTERFACE_LINK_LIBRARIES "${securesocket_link_interface}")

  install(EXPORT SecureSocketTargets
    NAMESPACE SecureSocket::
    DESTINATION ${SECURESOCKET_CONFIG_DIR} COMPONENT development)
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
    DESTINATION ${SECURESOCKET_CONFIG_DIR} COMPONENT development)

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
  securesocket_install_for_prefix(${SECURESOCKET_PC_TEMPLATE} ${SECURESOCKET_PC_DIR} securesocket.pc
    "<install-prefix>" "" development)

  # The guide links to the protocol and the security notes, and they to the
  # deployment guide, so all of them ship beside it.
  install(FILES ${PROJECT_SOURCE_DIR}/docs/library.md ${PROJECT_SOURCE_DIR}/docs/protocol.md
    ${PROJECT_SOURCE_DIR}/docs/security.md ${PROJECT_SOURCE_DIR}/docs/deploy.md
    DESTINATION ${SECURESOCKET_DEVELOPMENT_DOC_DIR} COMPONENT development)
  install(FILES
    ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
    ${PROJECT_SOURCE_DIR}/examples/keyinfo.cpp
    ${PROJECT_SOURCE_DIR}/examples/echo_client.cpp
    ${PROJECT_SOURCE_DIR}/examples/echo_server.cpp
    ${PROJECT_SOURCE_DIR}/examples/tls_echo_client.cpp
    ${PROJECT_SOURCE_DIR}/examples/tls_echo_server.cpp
    DESTINATION ${SECURESOCKET_DEVELOPMENT_DOC_DIR}/examples COMPONENT development)
endif()

# --- Licence, in each package's documentation ------------------------------------
# The copyright file of the Debian source package, in the machine-readable
# format; the Debian build takes its own copy from there too.
foreach(component runtime development)
  string(TOUPPER ${component} upper)
  install(FILES ${PROJECT_SOURCE_DIR}/debian/copyright
    DESTINATION ${SECURESOCKET_${upper}_DOC_DIR} COMPONENT ${component})
endforeach()

# The packages' version is this project's with a Debian revision.
file(STRINGS ${PROJECT_SOURCE_DIR}/debian/changelog securesocket_changelog_head LIMIT_COUNT 1)
if(NOT securesocket_changelog_head MATCHES "^securesocket \\(${PROJECT_VERSION}-[0-9.]+\\) ")
  message(FATAL_ERROR "debian/changelog does not start with an entry for version ${PROJECT_VERSION}")
endif()
