# Reads the built pam_quorvin.so and fails unless:
# - it defines exactly pam_sm_authenticate and pam_sm_setcred as dynamic symbols;
# - it needs neither libquorvin nor a store library: the service decides;
# - it imports nothing that starts a process or handles signals (it lives in
#   someone else's daemon);
# - it is linked with full RELRO and a stack that is not executable.
#
#   cmake -DMODULE=... -DNM=... -DREADELF=... -P module_surface.cmake
cmake_minimum_required(VERSION 3.25)

set(entry_points pam_sm_authenticate pam_sm_setcred)
set(forbidden_imports fork vfork clone execve execv execvp execl execlp execle posix_spawn posix_spawnp
  system popen daemon signal sigaction sigset bsd_signal sysv_signal alarm setitimer raise kill
  pthread_kill pthread_sigmask sigprocmask)
set(problems "")

execute_process(COMMAND "${NM}" -D --defined-only "${MODULE}" OUTPUT_VARIABLE defined RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(REPLACE "\n" ";" defined_lines "${defined}")
set(exported "")
foreach(line IN LISTS defined_lines)
  if(line MATCHES "^[0-9a-f]+ ([A-Za-z]) ([^@ ]+)")
    list(APPEND exported "${CMAKE_MATCH_2}")
    if(NOT CMAKE_MATCH_2 IN_LIST entry_points)
      string(APPEND problems "  defines ${CMAKE_MATCH_2} (${CMAKE_MATCH_1})\n")
    elseif(NOT CMAKE_MATCH_1 STREQUAL "T")
      string(APPEND problems "  ${CMAKE_MATCH_2} is of type ${CMAKE_MATCH_1}, not a function\n")
    endif()
  elseif(NOT line STREQUAL "")
    string(APPEND problems "  unexpected nm line: ${line}\n")
  endif()
endforeach()
foreach(name IN LISTS entry_points)
  if(NOT name IN_LIST exported)
    string(APPEND problems "  does not define ${name}\n")
  endif()
endforeach()

execute_process(COMMAND "${NM}" -D --undefined-only "${MODULE}" OUTPUT_VARIABLE undefined)
string(REPLACE "\n" ";" undefined_lines "${undefined}")
foreach(line IN LISTS undefined_lines)
  if(line MATCHES "^ *[Uw] ([^@ ]+)" AND CMAKE_MATCH_1 IN_LIST forbidden_imports)
    string(APPEND problems "  imports ${CMAKE_MATCH_1}\n")
  endif()
endforeach()

execute_process(COMMAND "${READELF}" -dW "${MODULE}" OUTPUT_VARIABLE dynamic)
execute_process(COMMAND "${READELF}" -lW "${MODULE}" OUTPUT_VARIABLE segments)
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[([^]]+)\\]" needed_lines "${dynamic}")
foreach(line IN LISTS needed_lines)
  if(line MATCHES "libquorvin|libsqlite|libpq")
    string(APPEND problems "  ${line}\n")
  endif()
endforeach()
if(NOT segments MATCHES "GNU_RELRO")
  string(APPEND problems "  no GNU_RELRO segment\n")
endif()
if(NOT dynamic MATCHES "\\(BIND_NOW\\)" AND NOT dynamic MATCHES "\\(FLAGS\\)[^\n]*BIND_NOW"
   AND NOT dynamic MATCHES "\\(FLAGS_1\\)[^\n]*NOW")
  string(APPEND problems "  not linked for immediate binding\n")
endif()
if(NOT segments MATCHES "GNU_STACK[^\n]* RW  ")
  string(APPEND problems "  its stack is executable, or it has no GNU_STACK segment\n")
endif()

if(NOT problems STREQUAL "")
  message(FATAL_ERROR "${MODULE}:\n${problems}")
endif()
message("${MODULE}: exactly the PAM entry points; no libquorvin, no processes, no signals")
