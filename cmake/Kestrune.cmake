# Project-wide compiler settings and helper functions.

# Warnings and hardening apply to our own targets only (kestrune_target_defaults), so third-party code
# compiled inside the tree (the LZMA SDK adapter) can keep its own settings.
set(KESTRUNE_WARNINGS -Wall -Wextra -Wformat=2 -Wformat-security)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
  # g++ 12 at -O3 reports overlapping copies inside the standard library's string concatenation that
  # cannot happen (a known false report of that compiler).
  list(APPEND KESTRUNE_WARNINGS -Wno-restrict)
endif()
set(KESTRUNE_DEFINES)
# Source file names in our macros (assertion reports, allocation records) are relative to the tree,
# wherever it lies: from its absolute path, and from the path relative to the build folder that a
# compiler cache hands the compiler.
set(KESTRUNE_SOURCE_NAMES "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")
file(RELATIVE_PATH KESTRUNE_SOURCE_FROM_BUILD "${PROJECT_BINARY_DIR}" "${PROJECT_SOURCE_DIR}")
string(REGEX REPLACE "/$" "" KESTRUNE_SOURCE_FROM_BUILD "${KESTRUNE_SOURCE_FROM_BUILD}")
if(KESTRUNE_SOURCE_FROM_BUILD)
  list(APPEND KESTRUNE_SOURCE_NAMES "-fmacro-prefix-map=${KESTRUNE_SOURCE_FROM_BUILD}/=")
endif()
if(NOT KESTRUNE_SANITIZE AND NOT KESTRUNE_TSAN AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  list(APPEND KESTRUNE_DEFINES _FORTIFY_SOURCE=2)
endif()

if(KESTRUNE_SANITIZE)
  # -O1 even in a Debug build: the checks stay as they are and keep their asserts, and the end-to-end runs
  # (installs of large files, streamed installs, the window tests) take a quarter of their time at -O0.
  add_compile_options(-O1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KESTRUNE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)

function(kestrune_target_defaults target)
  target_compile_options(${target} PRIVATE ${KESTRUNE_WARNINGS} ${KESTRUNE_SOURCE_NAMES})
  target_compile_definitions(${target} PRIVATE ${KESTRUNE_DEFINES})
endfunction()

# kestrune_library(NAME SOURCES... [LIBS ...]): one shared library per subsystem. A shared library keeps
# every object file, so static registration objects (modules, layers) are never dropped by the linker,
# and each library appears once in a link however many libraries depend on it.
function(kestrune_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PUBLIC_INCLUDES" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  kestrune_target_defaults(${name})
  if(KESTRUNE_FUZZ)
    # Coverage for libFuzzer inside the libraries, not only in the fuzz targets themselves.
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  target_include_directories(${name} PUBLIC
    ${PROJECT_SOURCE_DIR}/Core/Include
    ${PROJECT_SOURCE_DIR}/Core/Source
    ${ARG_PUBLIC_INCLUDES})
  if(ARG_LIBS)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  endif()
endfunction()

# Links libraries into an executable.
function(kestrune_link target)
  target_link_libraries(${target} PRIVATE ${ARGN})
endfunction()
