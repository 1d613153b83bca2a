# Counts the instructions of rejected verifications under callgrind, one run
# per wrong passcode, and fails unless every passcode of a group costs the
# same. Passcodes never reach the output; only their labels do.
#
#   cmake -DDRIVER=... -DVALGRIND=... -DWORK_DIR=... -DGROUP=athn-plain -P constant_time.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT VALGRIND OR NOT EXISTS "${VALGRIND}")
  message("QUORVIN-SKIP: valgrind is not installed")
  return()
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
execute_process(COMMAND "${DRIVER}" list OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${DRIVER} list failed")
endif()
string(REPLACE "\n" ";" lines "${listing}")

set(reference "")
set(tried 0)
set(report "")
set(differ FALSE)
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  separate_arguments(fields UNIX_COMMAND "${line}")
  list(GET fields 0 group)
  list(GET fields 1 label)
  list(GET fields 2 kind)
  list(GET fields 3 hashed)
  list(GET fields 4 passcode)
  if(NOT group STREQUAL GROUP)
    continue()
  endif()
  set(out "${WORK_DIR}/${label}.callgrind")
  # Only the verification itself is counted, from its entry to its return.
  execute_process(
    COMMAND "${VALGRIND}" --tool=callgrind --callgrind-out-file=${out} --collect-atstart=no
            "--toggle-collect=quorvin::verifyCall*" "${DRIVER}" ${kind} ${hashed} ${passcode}
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${GROUP} ${label}: not rejected, or valgrind failed (status ${status})")
  endif()
  file(STRINGS "${out}" totals REGEX "^(totals|summary): [0-9]+")
  list(GET totals 0 total)
  string(REGEX REPLACE "^[a-z]+: ([0-9]+).*" "\\1" count "${total}")
  if(count EQUAL 0)
    message(FATAL_ERROR "${GROUP} ${label}: callgrind counted nothing inside verifyCall")
  endif()
  if(reference STREQUAL "")
    set(reference ${count})
  elseif(NOT count EQUAL reference)
    set(differ TRUE)
  endif()
  string(APPEND report "  ${label}: ${count}\n")
  math(EXPR tried "${tried} + 1")
endforeach()

if(tried LESS 8)
  message(FATAL_ERROR "${GROUP}: only ${tried} wrong passcodes to try")
endif()
if(differ)
  message(FATAL_ERROR "${GROUP}: the instruction count depends on the passcode\n${report}")
endif()
message("${GROUP}: ${tried} wrong passcodes, ${reference} instructions each")
