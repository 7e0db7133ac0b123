# SPDX-License-Identifier: MIT
# The shared library that is installed: libsecuresocket.so.1, the objects of
# the static library securesocket put together, which exports only what the
# installed headers declare (socket/securesocket.map). The programs, the
# tests and the benchmarks link the static library: they reach the library's
# internal parts, which the shared one keeps to itself.
#
# SOVERSION is the ABI's number. TCPSocket keeps its parts behind one pointer,
# so its layout holds while they change; a change to a public declaration or
# to that layout raises it, and with it the package name libsecuresocket1.
set(SECURESOCKET_SOVERSION 1)

# The archive's objects go into a shared object.
set_target_properties(securesocket PROPERTIES POSITION_INDEPENDENT_CODE ON)

set(securesocket_export_map ${PROJECT_SOURCE_DIR}/socket/securesocket.map)
add_library(securesocket_shared SHARED ${securesocket_export_map})
set_target_properties(securesocket_shared PROPERTIES
  OUTPUT_NAME securesocket
  EXPORT_NAME securesocket
  VERSION ${PROJECT_VERSION}
  SOVERSION ${SECURESOCKET_SOVERSION}
  LINKER_LANGUAGE CXX
  LINK_DEPENDS ${securesocket_export_map})
target_link_libraries(securesocket_shared
  PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,securesocket>"
  PUBLIC PkgConfig::CRYPTOPP PkgConfig::LIBCRYPTO Threads::Threads
  # The TLS channel's; no installed header includes libssl's.
  PRIVATE PkgConfig::LIBSSL)
# Every symbol the library uses is found when it is linked, not in a
# consumer's link.
target_link_options(securesocket_shared PRIVATE
  "LINKER:--version-script=${securesocket_export_map}" "LINKER:--no-undefined")
target_include_directories(securesocket_shared
  INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/socket> $<INSTALL_INTERFACE:include>)
