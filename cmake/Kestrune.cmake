# Project-wide compiler settings and helper functions.

# Warnings and hardening apply to our own targets only (kestrune_target_defaults), so third-party code
# compiled inside the tree (the LZMA SDK adapter) can keep its own settings.
set(KESTRUNE_WARNINGS -Wall -Wextra -Wformat=2 -Wformat-security)
set(KESTRUNE_DEFINES)
if(NOT KESTRUNE_SANITIZE AND NOT KESTRUNE_TSAN AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  list(APPEND KESTRUNE_DEFINES _FORTIFY_SOURCE=2)
endif()

if(KESTRUNE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KESTRUNE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)

function(kestrune_target_defaults target)
  target_compile_options(${target} PRIVATE ${KESTRUNE_WARNINGS})
  target_compile_definitions(${target} PRIVATE ${KESTRUNE_DEFINES})
endfunction()

# kestrune_library(NAME SOURCES... [LIBS ...]): one static library per subsystem. Its objects are
# linked whole into executables through kestrune_link, so static registration objects are kept.
function(kestrune_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PUBLIC_INCLUDES" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  kestrune_target_defaults(${name})
  target_include_directories(${name} PUBLIC
    ${PROJECT_SOURCE_DIR}/Core/Include
    ${PROJECT_SOURCE_DIR}/Core/Source
    ${ARG_PUBLIC_INCLUDES})
  foreach(lib IN LISTS ARG_LIBS)
    if(lib MATCHES "^Kestrune")
      # Every use of our own libraries carries the same link feature (CMake requires it).
      target_link_libraries(${name} PUBLIC "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
    else()
      target_link_libraries(${name} PUBLIC ${lib})
    endif()
  endforeach()
endfunction()

# Link libraries into an executable, keeping every object of our own static libraries.
function(kestrune_link target)
  foreach(lib IN LISTS ARGN)
    if(lib MATCHES "^Kestrune")
      target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
    else()
      target_link_libraries(${target} PRIVATE ${lib})
    endif()
  endforeach()
endfunction()
