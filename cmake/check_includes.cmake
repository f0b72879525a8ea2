# Checks the include rules of the modules under src/:
#
#   - src/<module>/internal/ holds what only <module> itself uses: a header
#     there may be included by the module's own files (its sources, headers
#     and tests) and by nothing else, neither another module nor tests/,
#     bench/, fuzz/ or src/main.cc;
#   - a public header (src/<module>/*.h) includes only public headers, so
#     that nothing internal reaches another module through it;
#   - a file of a module includes the public headers of its own module and
#     of the modules named in USES (those it links) only, so that a module
#     never reaches one it does not depend on.
#
#   cmake -DROOT=<project dir> [-DSTAMP=<file>] [-DUSES=<module>,...] -P check_includes.cmake -- <file>...
#
# Every broken include is named with its file and line; the check then
# fails. On success the stamp, if given, is written.

cmake_minimum_required(VERSION 3.25)

if(NOT ROOT)
  message(FATAL_ERROR "check_includes: ROOT is not set")
endif()
cmake_path(ABSOLUTE_PATH ROOT NORMALIZE)
cmake_path(APPEND ROOT "src" OUTPUT_VARIABLE src_root)

string(REPLACE "," ";" uses "${USES}")

set(files)
set(after_separator FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(after_separator)
    list(APPEND files "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(after_separator TRUE)
  endif()
endforeach()

# Sets out_module to the module an absolute path lies in ("" outside every
# module) and out_internal to whether it lies in that module's internal/.
function(place_of path out_module out_internal)
  set(module "")
  set(internal FALSE)
  cmake_path(IS_PREFIX src_root "${path}" NORMALIZE inside)
  if(inside)
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY "${src_root}" OUTPUT_VARIABLE rel)
    string(REPLACE "/" ";" parts "${rel}")
    list(LENGTH parts depth)
    if(depth GREATER 1)
      list(GET parts 0 module)
      list(GET parts 1 second)
      if(depth GREATER 2 AND second STREQUAL "internal")
        set(internal TRUE)
      endif()
    endif()
  endif()
  set(${out_module} "${module}" PARENT_SCOPE)
  set(${out_internal} ${internal} PARENT_SCOPE)
endfunction()

# Each fault goes out at once, whole and unwrapped, in the compiler's form.
set(faults 0)
macro(report text)
  message(NOTICE "${text}")
  math(EXPR faults "${faults} + 1")
endmacro()

# Sets out_fault to what is wrong with the include of included by the file
# shown, of file_module ("" outside every module), in file_dir; "" when
# nothing is. public_header tells whether the file is a public header of
# its module.
function(include_fault included file_module file_dir public_header out_fault)
  set(fault "")
  # A quoted path is looked up beside the file first, then under src/.
  cmake_path(APPEND file_dir "${included}" OUTPUT_VARIABLE target)
  cmake_path(NORMAL_PATH target)
  if(NOT EXISTS "${target}")
    cmake_path(APPEND src_root "${included}" OUTPUT_VARIABLE target)
    cmake_path(NORMAL_PATH target)
  endif()
  place_of("${target}" owner owner_internal)
  if(owner STREQUAL "" OR (NOT owner_internal AND NOT EXISTS "${target}"))
    # Not a header of a module, such as a system header.
  elseif(owner_internal AND NOT owner STREQUAL file_module)
    if(NOT file_module STREQUAL "")
      set(where "module ${file_module}")
    else()
      set(where "a file outside every module")
    endif()
    set(fault "#include \"${included}\" is internal to module ${owner} and ${where} may not include it; include a public header of ${owner} (src/${owner}/*.h) instead, or make the header public by moving it out of src/${owner}/internal/")
  elseif(owner_internal AND public_header)
    set(fault "#include \"${included}\" is internal to module ${owner} and the public header ${shown} may not include it; move the include into a source file, or make the header public by moving it out of src/${owner}/internal/")
  elseif(NOT owner_internal AND NOT file_module STREQUAL "" AND NOT owner STREQUAL file_module AND NOT owner IN_LIST uses)
    set(fault "#include \"${included}\" is a header of module ${owner} and module ${file_module} does not link ${owner}; add ${owner} to the DEPS of ${file_module} in src/${file_module}/CMakeLists.txt if it lies below ${file_module}, or leave the include out")
  endif()
  set(${out_fault} "${fault}" PARENT_SCOPE)
endfunction()

set(include_pattern "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">]")

foreach(file IN LISTS files)
  cmake_path(ABSOLUTE_PATH file NORMALIZE)
  place_of("${file}" file_module file_internal)
  cmake_path(RELATIVE_PATH file BASE_DIRECTORY "${ROOT}" OUTPUT_VARIABLE shown)
  cmake_path(GET file PARENT_PATH file_dir)
  cmake_path(GET file EXTENSION LAST_ONLY extension)
  set(public_header FALSE)
  if(NOT file_module STREQUAL "" AND NOT file_internal AND extension STREQUAL ".h")
    set(public_header TRUE)
  endif()

  file(READ "${file}" content)
  # The characters that lists treat specially never matter to an include.
  string(REGEX REPLACE "[][;]" "_" content "${content}")
  # Every include judged at once; only a file with a broken one is read
  # line by line, to name the lines.
  string(REGEX MATCHALL "\n[ \t]*#[ \t]*include[ \t]*[\"<][^\">\n]*[\">]" includes "\n${content}")
  set(broken FALSE)
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^\n" "" line "${line}")
    string(REGEX MATCH "${include_pattern}" matched "${line}")
    include_fault("${CMAKE_MATCH_1}" "${file_module}" "${file_dir}" ${public_header} fault)
    if(NOT fault STREQUAL "")
      set(broken TRUE)
      break()
    endif()
  endforeach()
  if(NOT broken)
    continue()
  endif()
  string(REPLACE "\n" ";" lines "${content}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(NOT line MATCHES "${include_pattern}")
      continue()
    endif()
    include_fault("${CMAKE_MATCH_1}" "${file_module}" "${file_dir}" ${public_header} fault)
    if(NOT fault STREQUAL "")
      report("${shown}:${number}: error: ${fault}")
    endif()
  endforeach()
endforeach()

if(faults GREATER 0)
  message(FATAL_ERROR "${faults} include(s) above break the include rules")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
