# One static library per source folder, and one test executable per folder
# that has tests. A folder's library may use only the folders it names after
# DEPENDS (and, through them, what those use): these declarations are the
# arrows between the layers, and scripts/lint checks every #include against
# them. LINK names outside libraries.
#
#   kelvarn_folder_library(core/json DEPENDS core/text core/values LINK nlohmann_json::nlohmann_json)
#
# The library is kelvarn_<folder with / as _> (kelvarn_core_json); the top of
# core/, which holds the error type and the log, is kelvarn_core_base.

# What every unit of ours is compiled with, so that the libraries share one
# precompiled header.
add_library(kelvarn_common INTERFACE)
target_include_directories(kelvarn_common INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(kelvarn_common INTERFACE nlohmann_json::nlohmann_json Threads::Threads)

# g++ builds link fmt and spdlog as the compiled Debian libraries, which saves
# every unit compiling their engines. Those libraries are g++'s: clang mangles
# some of fmt's specialisations differently and would find no definition to
# link, so a clang build compiles both from their headers instead, linking
# neither library.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  get_target_property(kelvarn_spdlog_include spdlog::spdlog_header_only INTERFACE_INCLUDE_DIRECTORIES)
  target_include_directories(kelvarn_common INTERFACE ${kelvarn_spdlog_include})
  target_link_libraries(kelvarn_common INTERFACE fmt::fmt-header-only)
else()
  target_link_libraries(kelvarn_common INTERFACE fmt::fmt spdlog::spdlog)
endif()

# In the sanitizer build (the tests'), Asio's functions that are not
# templates (the scheduler, the reactor, the error categories, ...) are
# compiled once, here, instead of inline in every unit: it builds faster.
# Other builds keep them inline, where the optimiser sees them.
if(KELVARN_SANITIZE)
  # Written only when its text changes, so that a new configure does not
  # rebuild it and relink everything.
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/kelvarn_asio.cpp CONTENT "#include <asio/impl/src.hpp>\n")
  add_library(kelvarn_asio STATIC ${PROJECT_BINARY_DIR}/kelvarn_asio.cpp)
  # The define and the library travel together: whatever compiles with the
  # one links the other.
  target_compile_definitions(kelvarn_asio PUBLIC ASIO_SEPARATE_COMPILATION)
  target_link_libraries(kelvarn_asio PUBLIC Threads::Threads)
  target_link_libraries(kelvarn_common INTERFACE kelvarn_asio)
endif()

set(KELVARN_PCH_HEADERS <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp>
  <asio/use_awaitable.hpp> <nlohmann/json.hpp> <fmt/format.h>)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/kelvarn_pch.cpp CONTENT "")
add_library(kelvarn_pch OBJECT ${PROJECT_BINARY_DIR}/kelvarn_pch.cpp)
target_compile_options(kelvarn_pch PRIVATE ${KELVARN_WARNINGS})
target_link_libraries(kelvarn_pch PRIVATE kelvarn_common)
target_precompile_headers(kelvarn_pch PRIVATE ${KELVARN_PCH_HEADERS})

if(KELVARN_BUILD_TESTS)
  add_library(kelvarn_test_pch OBJECT ${PROJECT_BINARY_DIR}/kelvarn_pch.cpp)
  target_compile_options(kelvarn_test_pch PRIVATE ${KELVARN_WARNINGS})
  target_link_libraries(kelvarn_test_pch PRIVATE kelvarn_common GTest::gtest GTest::gmock)
  target_precompile_headers(kelvarn_test_pch PRIVATE <gtest/gtest.h> ${KELVARN_PCH_HEADERS})
endif()

function(kelvarn_folder_target folder out)
  if(folder STREQUAL "core")
    set(${out} kelvarn_core_base PARENT_SCOPE)
  else()
    string(REPLACE "/" "_" name "kelvarn_${folder}")
    set(${out} ${name} PARENT_SCOPE)
  endif()
endfunction()

# The source files of one library or test executable, compiled KELVARN_BATCH
# at a time: each batch is a generated unit that includes its files by their
# path in the checkout, so that the headers, and the templates of Asio, the
# standard library and gtest that they instantiate, are compiled once per
# batch rather than once per file, and so that the unit's text is the same in
# every checkout (the compiler cache then finds it). The files of one folder
# must therefore not repeat a name at namespace scope, anonymous namespaces
# included, and must #undef their macros and keep using-directives inside
# their own namespaces, since both carry into the next file of the batch.
# KELVARN_BATCH=1 compiles each file alone. Eight to a unit costs about a
# fifth less compile time in all than four (what the files of a folder
# share is compiled half as often), while the largest unit stays well under
# a minute.
set(KELVARN_BATCH 8 CACHE STRING "Source files compiled together in one unit")
function(kelvarn_batches target files out)
  if(KELVARN_BATCH LESS_EQUAL 1)
    set(${out} ${files} PARENT_SCOPE)
    return()
  endif()
  if(NOT files)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  list(SORT files)
  # As few batches as KELVARN_BATCH allows, their sizes differing by one
  # at most, so that no batch is a lone file left over.
  list(LENGTH files count)
  math(EXPR batches "(${count} + ${KELVARN_BATCH} - 1) / ${KELVARN_BATCH}")
  math(EXPR small "${count} / ${batches}")
  math(EXPR large_batches "${count} % ${batches}")
  set(units)
  set(batch)
  set(in_batch 0)
  foreach(file IN LISTS files)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${file})
    string(APPEND batch "#include \"${relative}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    list(LENGTH units number)
    set(size ${small})
    if(number LESS large_batches)
      math(EXPR size "${small} + 1")
    endif()
    if(in_batch EQUAL size)
      set(unit ${CMAKE_CURRENT_BINARY_DIR}/${target}_batch_${number}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "${batch}")
      list(APPEND units ${unit})
      set(batch)
      set(in_batch 0)
    endif()
  endforeach()
  set(${out} ${units} PARENT_SCOPE)
endfunction()

function(kelvarn_batch_options target)
  if(KELVARN_BATCH GREATER 1 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A batch includes its source files, so g++ takes their anonymous
    # namespaces for a header's and warns when a template's coroutine frame
    # holds one of their lambdas.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# A target outside the folder libraries (the test support, the stand-ins,
# the end-to-end tests, the fuzz targets, the benchmarks): our warnings and
# the shared precompiled header, the tests' one with TEST. The target must
# link kelvarn_common (directly or through a library of ours) so that it
# compiles with the header's flags.
function(kelvarn_shared_setup target)
  cmake_parse_arguments(arg "TEST" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE ${KELVARN_WARNINGS})
  kelvarn_batch_options(${target})
  if(arg_TEST)
    target_precompile_headers(${target} REUSE_FROM kelvarn_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM kelvarn_pch)
  endif()
endfunction()

# Test executables link the test support and the stand-ins besides their
# folder's library; TEST_LINK adds more.
function(kelvarn_folder_library folder)
  cmake_parse_arguments(arg "" "" "DEPENDS;LINK;TEST_LINK" ${ARGN})
  kelvarn_folder_target(${folder} target)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
  set(tests ${sources})
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  set(deps)
  foreach(dep IN LISTS arg_DEPENDS)
    kelvarn_folder_target(${dep} dep_target)
    list(APPEND deps ${dep_target})
  endforeach()

  kelvarn_batches(${target} "${sources}" units)
  if(units)
    add_library(${target} STATIC ${units})
    target_compile_options(${target} PRIVATE ${KELVARN_WARNINGS})
    kelvarn_batch_options(${target})
    target_link_libraries(${target} PUBLIC kelvarn_common ${deps} ${arg_LINK})
    target_precompile_headers(${target} REUSE_FROM kelvarn_pch)
  else()  # headers only
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE kelvarn_common ${deps} ${arg_LINK})
  endif()

  if(KELVARN_BUILD_TESTS AND tests)
    kelvarn_batches(${target}_tests "${tests}" test_units)
    add_executable(${target}_tests ${test_units})
    target_compile_options(${target}_tests PRIVATE ${KELVARN_WARNINGS})
    kelvarn_batch_options(${target}_tests)
    target_link_libraries(${target}_tests PRIVATE ${target} ${arg_TEST_LINK} kelvarn_test_support
      kelvarn_peers GTest::gtest_main GTest::gmock)
    target_precompile_headers(${target}_tests REUSE_FROM kelvarn_test_pch)
    kelvarn_add_test_executable(${target}_tests)
  endif()
endfunction()
