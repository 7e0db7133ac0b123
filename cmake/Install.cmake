# SPDX-License-Identifier: MIT
# Installation, the CMake package and pkg-config files, and the Debian packages.
#
#   cmake --install <build> --prefix <dir>   programs, library, header, man pages, docs
#   scripts/package                          the Debian packages, built as a distribution builds
#
# Two components, which are also the two Debian packages:
#   runtime      securesocket: securesocket-server and securesocket-client, their
#                manual pages, the service units, the configuration file
#                /etc/securesocket/socket.conf (a conffile) and an example of it
#   development  libsecuresocket-dev: libsecuresocket.a, securesocket/TCPSocket.h and
#                securesocket/WireFormat.h, securesocket/KeyExchangeRoles.h,
#                the CMake package and the pkg-config file, the library guide
#                with the protocol and security documents it links to, and the
#                examples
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

# Whoever builds the packages signs them: a distribution sets its own maintainer.
if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(securesocket_default_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(securesocket_default_maintainer "The securesocket developers <maintainers@securesocket.invalid>")
endif()
set(SECURESOCKET_MAINTAINER "${securesocket_default_maintainer}" CACHE STRING
  "Maintainer of the Debian packages and signer of their changelog, as \"Name <address>\"")

find_program(SECURESOCKET_GZIP gzip)
mark_as_advanced(SECURESOCKET_GZIP)

# For an install with stripping, as the packages are made, strips an installed
# binary of what it need not carry: debug information (which holds build
# paths) and the compiler's notes. Static libraries keep their symbol table.
function(securesocket_strip_installed path component)
  if(path MATCHES "\\.a$")
    set(strip_options --strip-debug --enable-deterministic-archives)
  else()
    set(strip_options --strip-unneeded)
  endif()
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" ${strip_options}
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
# destination gets its own staging copy, so that a `cmake --install` and a
# `cpack` run at the same time cannot swap their files.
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
file(WRITE ${SECURESOCKET_GENERATED_DIR}/conffiles "/etc/securesocket/socket.conf\n")

# --- Library, header and CMake package ----------------------------------------
if(TARGET securesocket)
  install(TARGETS securesocket EXPORT SecureSocketTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  securesocket_strip_installed(${CMAKE_INSTALL_LIBDIR}/libsecuresocket.a development)
  install(FILES ${PROJECT_SOURCE_DIR}/socket/TCPSocket.h ${PROJECT_SOURCE_DIR}/socket/WireFormat.h
    ${PROJECT_SOURCE_DIR}/socket/KeyExchangeRoles.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/securesocket COMPONENT development)

  # Installed, the library names the Crypto++ and libcrypto targets that its
  # package config makes under names of its own, so that finding it leaves a
  # consumer's CRYPTOPP_* and LIBCRYPTO_* variables and PkgConfig:: targets alone.
  get_target_property(securesocket_link_interface securesocket INTERFACE_LINK_LIBRARIES)
  list(TRANSFORM securesocket_link_interface REPLACE "^PkgConfig::CRYPTOPP$"
    "$<BUILD_INTERFACE:PkgConfig::CRYPTOPP>$<INSTALL_INTERFACE:SecureSocket::CryptoPP>")
  list(TRANSFORM securesocket_link_interface REPLACE "^PkgConfig::LIBCRYPTO$"
    "$<BUILD_INTERFACE:PkgConfig::LIBCRYPTO>$<INSTALL_INTERFACE:SecureSocket::LibCrypto>")
  set_property(TARGET securesocket PROPERTY INTERFACE_LINK_LIBRARIES "${securesocket_link_interface}")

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
    DESTINATION ${SECURESOCKET_DEVELOPMENT_DOC_DIR}/examples COMPONENT development)
endif()

# --- Licence and changelog, in each package's documentation ---------------------
# The copyright file in the machine-readable Debian format, its licence text
# taken from LICENSE.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE securesocket_license_lines)
list(FILTER securesocket_license_lines EXCLUDE REGEX "^(MIT License|Copyright )")
set(SECURESOCKET_LICENSE_TEXT "")
set(securesocket_leading TRUE)
foreach(line IN LISTS securesocket_license_lines)
  if(line STREQUAL "")
    if(NOT securesocket_leading)
      string(APPEND SECURESOCKET_LICENSE_TEXT " .\n")
    endif()
  else()
    set(securesocket_leading FALSE)
    string(APPEND SECURESOCKET_LICENSE_TEXT " ${line}\n")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${SECURESOCKET_GENERATED_DIR}/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${SECURESOCKET_GENERATED_DIR}/changelog @ONLY)
file(STRINGS ${SECURESOCKET_GENERATED_DIR}/changelog securesocket_changelog_head LIMIT_COUNT 1)
if(NOT securesocket_changelog_head MATCHES "^securesocket \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog.in does not start with an entry for version ${PROJECT_VERSION}")
endif()
foreach(component runtime development)
  string(TOUPPER ${component} upper)
  install(FILES ${SECURESOCKET_GENERATED_DIR}/copyright
    DESTINATION ${SECURESOCKET_${upper}_DOC_DIR} COMPONENT ${component})
endforeach()
securesocket_install_compressed(${SECURESOCKET_GENERATED_DIR}/changelog changelog
  ${SECURESOCKET_RUNTIME_DOC_DIR} runtime ${SECURESOCKET_DEVELOPMENT_DOC_DIR} development)

# --- Debian packages --------------------------------------------------------------
set(CPACK_PACKAGE_NAME ${SECURESOCKET_RUNTIME_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's synopsis is the first line of its own description. CPack puts
# the summary in front of every description unless it is CPack's placeholder.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_CONTACT "${SECURESOCKET_MAINTAINER}")
set(CPACK_PACKAGE_VENDOR "The securesocket developers")
set(CPACK_PACKAGE_INSTALL_DIRECTORY securesocket)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE securesocket)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${SECURESOCKET_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${SECURESOCKET_GENERATED_DIR}/conffiles)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "encrypted TCP echo server and its interactive client\n"
  "securesocket-server serves clients on one IPv4 address and port, each in a\n"
  "session of its own; securesocket-client asks for a server, then sends every\n"
  "line typed as one encrypted message and prints the reply. Every connection\n"
  "starts with an RSA-1024 key exchange; messages travel as AES-128-CBC frames.\n"
  "The package also carries a hardened systemd unit for the server.")
# dpkg-shlibdeps derives exact versions from the programs; CPack needs the
# file utility to find them. Without either, name the runtime packages.
find_program(SECURESOCKET_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(SECURESOCKET_FILE_UTILITY file)
mark_as_advanced(SECURESOCKET_DPKG_SHLIBDEPS SECURESOCKET_FILE_UTILITY)
if(SECURESOCKET_DPKG_SHLIBDEPS AND SECURESOCKET_FILE_UTILITY)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libcrypto++8, libssl3, libpq5, libstdc++6, libc6")
endif()

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${SECURESOCKET_DEVELOPMENT_PACKAGE})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
string(CONCAT CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "secure socket library: static library and headers\n"
  "The TCPSocket class gives a TCP/IPv4 connection an RSA-1024 key pair kept\n"
  "in DER key files, a key exchange that wraps AES-128 session keys with\n"
  "RSAES-OAEP, and AES-128-CBC message frames. The package holds the static\n"
  "library, its header, a CMake package, a pkg-config file, a guide and\n"
  "example programs.")
# The header includes Crypto++'s and the library links it, and the library's
# bulk ciphers come from OpenSSL's libcrypto.
set(SECURESOCKET_DEVELOPMENT_DEPENDS libcrypto++-dev libssl-dev)
list(JOIN SECURESOCKET_DEVELOPMENT_DEPENDS ", " CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS "pkg-config")

# A package must say where its files live, so it is made only from a build
# configured for the prefix /usr, whose library directory is the multiarch one.
set(SECURESOCKET_PACKAGE_CHECK ${SECURESOCKET_GENERATED_DIR}/CPackChecks.cmake)
file(WRITE ${SECURESOCKET_PACKAGE_CHECK} "
if(CPACK_GENERATOR STREQUAL \"DEB\" AND NOT \"${CMAKE_INSTALL_PREFIX}\" STREQUAL \"/usr\")
  message(FATAL_ERROR \"The Debian packages are made from a build configured with \"
                      \"-DCMAKE_INSTALL_PREFIX=/usr (scripts/package does so), not ${CMAKE_INSTALL_PREFIX}\")
endif()
")
set(CPACK_PROJECT_CONFIG_FILE ${SECURESOCKET_PACKAGE_CHECK})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/demo/" "\\\\.stderr$")
include(CPack)
