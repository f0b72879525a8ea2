# Runs check_includes.cmake on the tree in tests/fixtures/includes: the
# files that keep the rule pass together and leave the stamp; each file that
# breaks it fails alone, naming its line, the include and the reason.
#
#   cmake -DCHECKER=<check_includes.cmake> -DFIXTURE=<dir> -DWORK=<dir> -P check_includes_test.cmake

cmake_minimum_required(VERSION 3.25)

function(run_checker out_rc out_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${FIXTURE} -DSTAMP=${WORK}/stamp -P ${CHECKER} -- ${ARGN}
    WORKING_DIRECTORY ${FIXTURE} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_text} "${out}${err}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

run_checker(rc text src/alpha/alpha.h src/alpha/alpha.cc src/alpha/alpha_test.cc src/alpha/internal/detail.h
  src/alpha/internal/more.h src/beta/beta.cc)
if(NOT rc EQUAL 0 OR NOT EXISTS ${WORK}/stamp)
  message(FATAL_ERROR "the files that keep the rule were refused (exit ${rc}):\n${text}")
endif()

set(bad_files src/beta/reaches.cc src/beta/climbs.cc tests/outside.cc src/alpha/leaky.h)
set(bad_reasons
  "src/beta/reaches.cc:3: error: #include \"alpha/internal/detail.h\" is internal to module alpha and module beta may not include it"
  "src/beta/climbs.cc:1: error: #include \"../alpha/internal/detail.h\" is internal to module alpha and module beta may not include it"
  "tests/outside.cc:2: error: #include \"alpha/internal/more.h\" is internal to module alpha and a file outside every module may not include it"
  "src/alpha/leaky.h:4: error: #include \"alpha/internal/detail.h\" is internal to module alpha and the public header src/alpha/leaky.h may not include it")
set(bad_advice
  "include a public header of alpha (src/alpha/*.h) instead"
  "include a public header of alpha (src/alpha/*.h) instead"
  "include a public header of alpha (src/alpha/*.h) instead"
  "move the include into a source file, or make the header public by moving it out of src/alpha/internal/")
foreach(file reason advice IN ZIP_LISTS bad_files bad_reasons bad_advice)
  file(REMOVE ${WORK}/stamp)
  run_checker(rc text src/alpha/alpha.cc ${file})
  string(FIND "${text}" "${reason}; ${advice}" at)
  if(rc EQUAL 0 OR EXISTS ${WORK}/stamp OR at EQUAL -1)
    message(FATAL_ERROR "${file} was not refused as expected (exit ${rc}); wanted\n  ${reason}; ${advice}\ngot:\n${text}")
  endif()
endforeach()
