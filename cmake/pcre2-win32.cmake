# PCRE2 for the Windows build: fetched as Debian's source package and
# cross-built once into the build tree (see scripts/build-pcre2-win32),
# linked statically into the base library.  Its licence goes beside the
# DLLs, in the build tree and when installed.
set(VANTOREL_PCRE2_PREFIX ${CMAKE_BINARY_DIR}/pcre2/install)
execute_process(
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-pcre2-win32 ${CMAKE_BINARY_DIR} ${CMAKE_TOOLCHAIN_FILE}
  RESULT_VARIABLE pcre2_result)
if(NOT pcre2_result EQUAL 0 OR NOT EXISTS ${VANTOREL_PCRE2_PREFIX}/lib/libpcre2-8.a)
  message(FATAL_ERROR "PCRE2 for Windows could not be built (scripts/build-pcre2-win32)")
endif()

add_library(vantorel_pcre2 STATIC IMPORTED)
set_target_properties(vantorel_pcre2 PROPERTIES
  IMPORTED_LOCATION ${VANTOREL_PCRE2_PREFIX}/lib/libpcre2-8.a
  INTERFACE_INCLUDE_DIRECTORIES ${VANTOREL_PCRE2_PREFIX}/include
  INTERFACE_COMPILE_DEFINITIONS PCRE2_STATIC)

file(MAKE_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
file(COPY_FILE ${VANTOREL_PCRE2_PREFIX}/LICENCE ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/LICENCE.pcre2.txt
     ONLY_IF_DIFFERENT)
install(FILES ${VANTOREL_PCRE2_PREFIX}/LICENCE DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME LICENCE.pcre2.txt)
