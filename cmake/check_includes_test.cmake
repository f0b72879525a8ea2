# Runs check_includes.cmake on the tree in tests/fixtures/includes: the
# files that keep the rules pass together and leave the stamp; each file that
# breaks one fails alone, naming its line, the include and the reason, and
# no line that keeps them.
#
#   cmake -DCHECKER=<check_includes.cmake> -DFIXTURE=<dir> -DWORK=<dir> -P check_includes_test.cmake

cmake_minimum_required(VERSION 3.25)

# The files checked as those of a target that links the modules in uses
# (comma-separated), as the build runs the check.
function(run_checker out_rc out_text uses)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${FIXTURE} -DSTAMP=${WORK}/stamp -DUSES=${uses} -P ${CHECKER} -- ${ARGN}
    WORKING_DIRECTORY ${FIXTURE} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_text} "${out}${err}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# beta links alpha; alpha links nothing and includes only itself.
run_checker(rc text "alpha" src/alpha/alpha.h src/alpha/alpha.cc src/alpha/alpha_test.cc src/alpha/internal/detail.h
  src/alpha/internal/more.h src/beta/beta.cc)
if(NOT rc EQUAL 0 OR NOT EXISTS ${WORK}/stamp)
  message(FATAL_ERROR "the files that keep the rules were refused (exit ${rc}):\n${text}")
endif()

set(bad_files src/beta/reaches.cc src/beta/climbs.cc tests/outside.cc src/alpha/leaky.h src/beta/strays.cc
  src/beta/beta.cc)
set(bad_uses alpha alpha alpha alpha alpha "")
set(bad_reasons
  "src/beta/reaches.cc:3: error: #include \"alpha/internal/detail.h\" is internal to module alpha and module beta may not include it"
  "src/beta/climbs.cc:1: error: #include \"../alpha/internal/detail.h\" is internal to module alpha and module beta may not include it"
  "tests/outside.cc:2: error: #include \"alpha/internal/more.h\" is internal to module alpha and a file outside every module may not include it"
  "src/alpha/leaky.h:4: error: #include \"alpha/internal/detail.h\" is internal to module alpha and the public header src/alpha/leaky.h may not include it"
  "src/beta/strays.cc:2: error: #include \"gamma/gamma.h\" is a header of module gamma and module beta does not link gamma"
  "src/beta/beta.cc:1: error: #include \"alpha/alpha.h\" is a header of module alpha and module beta does not link alpha")
set(bad_advice
  "include a public header of alpha (src/alpha/*.h) instead"
  "include a public header of alpha (src/alpha/*.h) instead"
  "include a public header of alpha (src/alpha/*.h) instead"
  "move the include into a source file, or make the header public by moving it out of src/alpha/internal/"
  "add gamma to the DEPS of beta in src/beta/CMakeLists.txt if it lies below beta, or leave the include out"
  "add alpha to the DEPS of beta in src/beta/CMakeLists.txt if it lies below beta, or leave the include out")
foreach(file uses reason advice IN ZIP_LISTS bad_files bad_uses bad_reasons bad_advice)
  file(REMOVE ${WORK}/stamp)
  run_checker(rc text "${uses}" src/alpha/alpha.cc ${file})
  string(FIND "${text}" "${reason}; ${advice}" at)
  # Only the broken line is named: the one before it keeps the rules.
  string(REGEX MATCHALL "${file}:[0-9]+:" named "${text}")
  list(LENGTH named lines)
  if(rc EQUAL 0 OR EXISTS ${WORK}/stamp OR at EQUAL -1 OR NOT lines EQUAL 1)
    message(FATAL_ERROR "${file} was not refused as expected (exit ${rc}); wanted\n  ${reason}; ${advice}\ngot:\n${text}")
  endif()
endforeach()
