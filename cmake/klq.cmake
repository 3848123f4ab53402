# Project-wide flags, third-party targets and the helpers every module uses.

if(WIN32)
  add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
  # One self-contained program: no libstdc++/libgcc/winpthread DLLs next to it.
  add_link_options(-static -static-libgcc -static-libstdc++)
  add_compile_options(-Wa,-mbig-obj)
endif()

add_compile_options(-Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 reports -Wrestrict falsely inside libstdc++'s string appends at -O2 and above.
  add_compile_options(-Wno-restrict)
endif()
if(KLQ_WERROR)
  add_compile_options(-Werror)
endif()
if(KLQ_SANITIZE AND NOT WIN32)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # libstdc++'s checks: the value of a failed Result, an index past a vector's end or front() of an
  # empty one stop the program instead of reading whatever is there.
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
endif()

# --- third-party libraries -------------------------------------------------
if(WIN32)
  # Header-only libraries come from the Debian packages, but the Linux include folder never goes on
  # the Windows include path: the folders we need are linked into the build tree.
  set(KLQ_WIN_INCLUDE ${CMAKE_BINARY_DIR}/third-party/include)
  file(MAKE_DIRECTORY ${KLQ_WIN_INCLUDE})
  foreach(dir boost nlohmann kainjow)
    if(NOT EXISTS ${KLQ_WIN_INCLUDE}/${dir})
      file(CREATE_LINK /usr/include/${dir} ${KLQ_WIN_INCLUDE}/${dir} SYMBOLIC)
    endif()
  endforeach()
  add_library(klq_headers INTERFACE)
  target_include_directories(klq_headers SYSTEM INTERFACE ${KLQ_WIN_INCLUDE})
  add_library(klq::json ALIAS klq_headers)
  add_library(klq::boost ALIAS klq_headers)
  add_library(klq::mustache ALIAS klq_headers)
  add_library(klq_zlib INTERFACE)
  target_link_libraries(klq_zlib INTERFACE z)
  add_library(klq::zlib ALIAS klq_zlib)
  # No link time in the programs' headers: two builds of one commit give the same bytes.
  add_link_options(-Wl,--no-insert-timestamp)
  include(${CMAKE_CURRENT_LIST_DIR}/delayload.cmake)
  klq_delay_import(bcrypt bcrypt.dll)
  klq_delay_import(crypt32 crypt32.dll)
  klq_delay_import(mswsock mswsock.dll)
  klq_delay_import(winhttp winhttp.dll)
  add_library(klq_crypto INTERFACE)
  target_link_libraries(klq_crypto INTERFACE klq::delay_bcrypt)
  add_library(klq::crypto ALIAS klq_crypto)
  add_library(klq_sockets INTERFACE)
  target_link_libraries(klq_sockets INTERFACE ws2_32 klq::delay_mswsock)
  add_library(klq::sockets ALIAS klq_sockets)

  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  add_library(klq::gtest ALIAS gtest)
  add_library(klq::gtest_main ALIAS gtest_main)
  add_library(klq::gmock ALIAS gmock)
else()
  find_package(nlohmann_json 3 REQUIRED)
  find_package(Boost 1.74 REQUIRED)
  find_package(ZLIB REQUIRED)
  find_package(OpenSSL REQUIRED)
  find_package(CURL REQUIRED)
  find_package(SQLite3 REQUIRED)
  find_package(GTest REQUIRED)
  find_package(Threads REQUIRED)
  add_library(klq::json ALIAS nlohmann_json::nlohmann_json)
  add_library(klq_boost INTERFACE)
  target_link_libraries(klq_boost INTERFACE Boost::headers Threads::Threads)
  add_library(klq::boost ALIAS klq_boost)
  add_library(klq_mustache INTERFACE)
  add_library(klq::mustache ALIAS klq_mustache)
  add_library(klq::zlib ALIAS ZLIB::ZLIB)
  add_library(klq::crypto ALIAS OpenSSL::Crypto)
  add_library(klq_sockets INTERFACE)
  add_library(klq::sockets ALIAS klq_sockets)
  add_library(klq::curl ALIAS CURL::libcurl)
  add_library(klq::sqlite ALIAS SQLite::SQLite3)
  add_library(klq::gtest ALIAS GTest::gtest)
  add_library(klq::gtest_main ALIAS GTest::gtest_main)
  add_library(klq::gmock ALIAS GTest::gmock)
endif()

# --- helpers -----------------------------------------------------------------

# klq_library(name SOURCES a.cpp ... [WIN_SOURCES x_win.cpp ...] [POSIX_SOURCES ...] DEPS ...)
# Files ending in _win.cpp are only built for Windows.
function(klq_library name)
  cmake_parse_arguments(A "" "" "SOURCES;WIN_SOURCES;POSIX_SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(srcs ${A_SOURCES})
  if(WIN32)
    list(APPEND srcs ${A_WIN_SOURCES})
  else()
    list(APPEND srcs ${A_POSIX_SOURCES})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# klq_test(name SOURCES ... DEPS ... [WINDOWED])
# One test program; on Linux each case is its own CTest test, under wine one test per program
# (starting wine per case would cost more than the cases themselves).
function(klq_test name)
  cmake_parse_arguments(A "WINDOWED" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} klq::gmock klq::gtest klq_test_main)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(WIN32)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
    if(A_WINDOWED)
      # Windowed tests share one display: one at a time, so that none takes another's focus.
      set_tests_properties(${name} PROPERTIES RESOURCE_LOCK display)
    endif()
  else()
    include(GoogleTest)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT ${A_TIMEOUT})
  endif()
endfunction()

# klq_embed(target symbol file...): compiles the files into `target` as
# std::span<const klq::base::EmbeddedFile> symbol(), each named by its file name.
function(klq_embed target symbol)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${symbol}_embedded.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DSYMBOL=${symbol} "-DFILES=${ARGN}"
            -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${ARGN} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
