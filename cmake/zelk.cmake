# Helpers shared by the module CMakeLists files.
#
#   zelk_module(NAME SOURCES a.cc b.cc DEPS base json ... LIBS curl ...)
#     defines the static library zelk_<NAME>; DEPS are other zelk modules.
#   zelk_test(NAME SOURCES a_test.cc ... DEPS ... LIBS ...)
#     defines the test executable <NAME>_test, registered with CTest.
#   zelk_fuzz(NAME SOURCE fuzz/x.cc DEPS ...)   libFuzzer target (ZELK_FUZZ builds only)
#   zelk_bench(NAME SOURCES bench/x.cc DEPS ...) Google Benchmark program
#   zelk_check_includes(TARGET)
#     makes building TARGET check the include rules (internal headers,
#     module dependencies; cmake/check_includes.cmake) over its sources and
#     the headers beside them; the helpers above call it, and a target made
#     with add_executable calls it itself, after linking its modules.

# The headers of src/<module>/internal/ belong to <module> alone, and a
# module's files include only the modules it links: the DEPS of the module
# and, for a target beside its sources (its tests, its programs), those the
# target links too. Each target's check runs again whenever one of its
# files changes, and a header added beside them joins the check at the next
# build.
function(zelk_check_includes target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(files)
  set(dirs)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE file)
    cmake_path(GET file PARENT_PATH dir)
    list(APPEND files ${file})
    list(APPEND dirs ${dir})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(dir IN LISTS dirs)
    file(GLOB headers CONFIGURE_DEPENDS ${dir}/*.h ${dir}/internal/*.h)
    list(APPEND files ${headers})
  endforeach()
  list(REMOVE_DUPLICATES files)
  set(linkers ${target})
  cmake_path(RELATIVE_PATH source_dir BASE_DIRECTORY ${PROJECT_SOURCE_DIR}/src OUTPUT_VARIABLE rel)
  if(rel MATCHES "^[^./][^/]*$" AND TARGET zelk_${rel})
    list(APPEND linkers zelk_${rel})
  endif()
  set(uses)
  foreach(linker IN LISTS linkers)
    get_target_property(links ${linker} LINK_LIBRARIES)
    foreach(link IN LISTS links)
      if(link MATCHES "^zelk_(.+)$")
        list(APPEND uses ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES uses)
  string(JOIN "," uses ${uses})
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.includes)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DSTAMP=${stamp} -DUSES=${uses}
            -P ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake -- ${files}
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
    COMMENT "Checking the includes of ${target}"
    VERBATIM)
  add_custom_target(${target}_includes DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)
endfunction()

function(zelk_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_library(zelk_${name} STATIC ${M_SOURCES})
  target_include_directories(zelk_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  foreach(dep ${M_DEPS})
    target_link_libraries(zelk_${name} PUBLIC zelk_${dep})
  endforeach()
  if(M_LIBS)
    target_link_libraries(zelk_${name} PUBLIC ${M_LIBS})
  endif()
  zelk_check_includes(zelk_${name})
endfunction()

function(zelk_test name)
  if(NOT ZELK_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_executable(${name}_test ${T_SOURCES})
  foreach(dep ${T_DEPS})
    target_link_libraries(${name}_test PRIVATE zelk_${dep})
  endforeach()
  target_link_libraries(${name}_test PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name}_test PRIVATE
    ZELK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZELK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "ZELK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  zelk_check_includes(${name}_test)
endfunction()

function(zelk_fuzz name)
  if(NOT ZELK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_executable(${name}_fuzz ${F_SOURCES})
  target_compile_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  foreach(dep ${F_DEPS})
    target_link_libraries(${name}_fuzz PRIVATE zelk_${dep})
  endforeach()
  target_link_libraries(${name}_fuzz PRIVATE ${F_LIBS})
  add_dependencies(fuzzers ${name}_fuzz)
  zelk_check_includes(${name}_fuzz)
endfunction()

function(zelk_bench name)
  if(NOT ZELK_BENCH OR NOT benchmark_FOUND)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_executable(${name}_bench ${B_SOURCES})
  foreach(dep ${B_DEPS})
    target_link_libraries(${name}_bench PRIVATE zelk_${dep})
  endforeach()
  target_link_libraries(${name}_bench PRIVATE ${B_LIBS} benchmark::benchmark)
  target_compile_definitions(${name}_bench PRIVATE ZELK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  zelk_check_includes(${name}_bench)
endfunction()
