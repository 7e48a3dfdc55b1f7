# OpenSSL for the Windows build: fetched as Debian's source package and
# cross-built once into the build tree (see scripts/build-openssl-win32),
# linked statically into the base library.  Its licence goes beside the
# DLLs, in the build tree and when installed.  When the cross-build fails
# the Windows build goes on without TLS (every TLS operation then answers
# that it is not available), and says so here.
set(VANTOREL_OPENSSL_PREFIX ${CMAKE_BINARY_DIR}/openssl/install)
execute_process(
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-openssl-win32 ${CMAKE_BINARY_DIR}
  RESULT_VARIABLE openssl_result)
if(openssl_result EQUAL 0 AND EXISTS ${VANTOREL_OPENSSL_PREFIX}/lib/libssl.a)
  add_library(vantorel_openssl INTERFACE)
  target_include_directories(vantorel_openssl INTERFACE ${VANTOREL_OPENSSL_PREFIX}/include)
  target_link_libraries(vantorel_openssl INTERFACE
    ${VANTOREL_OPENSSL_PREFIX}/lib/libssl.a ${VANTOREL_OPENSSL_PREFIX}/lib/libcrypto.a ws2_32 crypt32 gdi32 user32 advapi32)
  target_compile_definitions(vantorel_openssl INTERFACE VANTOREL_HAVE_OPENSSL)
  set(VANTOREL_HAVE_TLS ON)
  file(MAKE_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  file(COPY_FILE ${VANTOREL_OPENSSL_PREFIX}/LICENSE.txt ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/LICENSE.openssl.txt
       ONLY_IF_DIFFERENT)
  install(FILES ${VANTOREL_OPENSSL_PREFIX}/LICENSE.txt DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME LICENSE.openssl.txt)
else()
  message(WARNING "OpenSSL for Windows could not be built (scripts/build-openssl-win32): building without TLS")
  add_library(vantorel_openssl INTERFACE)
endif()
