# Reads the built pam_quorvin.so and fails unless:
# - it defines exactly pam_sm_authenticate and pam_sm_setcred as dynamic symbols;
# - it needs neither libquorvin nor a store library: the service decides;
# - it imports nothing that starts a process or handles signals (it lives in
#   someone else's daemon);
# - it is linked with full RELRO and a stack that is not executable.
#
#   cmake -DMODULE=... -DNM=... -DREADELF=... -P module_surface.cmake
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/ElfSurface.cmake")

set(entry_points pam_sm_authenticate pam_sm_setcred)
set(forbidden_imports fork vfork clone execve execv execvp execl execlp execle posix_spawn posix_spawnp
  system popen daemon signal sigaction sigset bsd_signal sysv_signal alarm setitimer raise kill
  pthread_kill pthread_sigmask sigprocmask)
set(problems "")

elf_defined_symbols("${MODULE}" defined)
set(exported "")
foreach(symbol IN LISTS defined)
  string(REPLACE "|" ";" parts "${symbol}")
  list(GET parts 0 type)
  list(GET parts 1 name)
  list(APPEND exported "${name}")
  if(NOT name IN_LIST entry_points)
    string(APPEND problems "  defines ${name} (${type})\n")
  elseif(NOT type STREQUAL "T")
    string(APPEND problems "  ${name} is of type ${type}, not a function\n")
  endif()
endforeach()
foreach(name IN LISTS entry_points)
  if(NOT name IN_LIST exported)
    string(APPEND problems "  does not define ${name}\n")
  endif()
endforeach()

elf_imported_symbols("${MODULE}" imported)
foreach(name IN LISTS imported)
  if(name IN_LIST forbidden_imports)
    string(APPEND problems "  imports ${name}\n")
  endif()
endforeach()

elf_needed_libraries("${MODULE}" needed)
foreach(library IN LISTS needed)
  if(library MATCHES "libquorvin|libsqlite|libpq")
    string(APPEND problems "  needs ${library}\n")
  endif()
endforeach()
elf_check_hardening("${MODULE}")

if(NOT problems STREQUAL "")
  message(FATAL_ERROR "${MODULE}:\n${problems}")
endif()
message("${MODULE}: exactly the PAM entry points; no libquorvin, no processes, no signals")
