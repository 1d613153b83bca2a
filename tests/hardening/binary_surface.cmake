# Reads the built shared library and fails unless:
# - it defines exactly the four entry points as dynamic symbols (besides the
#   version definition QUORVIN_1), each of version QUORVIN_1;
# - every symbol it takes from elsewhere is on the allowlist below, which holds
#   nothing that writes to a file, a terminal or a log;
# - it needs no shared library but the C library (and, when built with a
#   sanitizer, that sanitizer's runtime);
# - it is linked with full RELRO: a GNU_RELRO segment and immediate binding;
# - its stack is not executable and it has no text relocations.
#
#   cmake -DLIBRARY=... -DNM=... -DREADELF=... -DSANITIZED=ON|OFF -P binary_surface.cmake
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/ElfSurface.cmake")

set(entry_points Quorvin_SysClose Quorvin_SysInit Quorvin_athn Quorvin_sync)

# What the library may call. The key file is read with open/openat/fstat/read/
# close, its owner compared with geteuid; the clock is clock_gettime; snprintf
# only formats into a buffer; secure_getenv and strcmp read the key setting and
# the processor tier cap. Plain getenv is not allowed: in a privileged host it
# would let the unprivileged caller choose the key file.
set(allowed_imports
  # C library
  __errno_location clock_gettime close fstat geteuid memcpy memmove memset open openat read
  secure_getenv snprintf strcmp strlen strnlen strrchr __stack_chk_fail __cxa_finalize
  # locking the process-wide key
  pthread_mutex_lock pthread_mutex_unlock
  # weak references every toolchain leaves behind
  _ITM_deregisterTMCloneTable _ITM_registerTMCloneTable __gmon_start__)

# Named so that a failure says why, should the allowlist ever grow carelessly.
set(output_imports write writev pwrite fwrite fputs fputc putc puts putchar printf fprintf
  vprintf vfprintf dprintf vdprintf __printf_chk __fprintf_chk __vfprintf_chk __dprintf_chk
  syslog vsyslog openlog perror psignal err errx warn warnx error fopen fdopen freopen creat
  stdout stderr _IO_2_1_stdout_ _IO_2_1_stderr_ _ZSt4cout _ZSt4cerr _ZSt4clog _ZSt5wcout _ZSt5wcerr _ZSt5wclog)

set(problems "")

elf_defined_symbols("${LIBRARY}" defined)
set(exported "")
foreach(symbol IN LISTS defined)
  string(REPLACE "|" ";" parts "${symbol}")
  list(GET parts 0 type)
  list(GET parts 1 name)
  list(GET parts 2 version)
  if(type STREQUAL "A" AND name STREQUAL "QUORVIN_1")
    continue()
  endif()
  list(APPEND exported "${name}")
  if(NOT name IN_LIST entry_points)
    string(APPEND problems "  defines ${name} (${type})\n")
  elseif(NOT type STREQUAL "T" OR NOT version STREQUAL "QUORVIN_1")
    string(APPEND problems "  ${name} is of type ${type}, version '${version}', not a function of QUORVIN_1\n")
  endif()
endforeach()
foreach(name IN LISTS entry_points)
  if(NOT name IN_LIST exported)
    string(APPEND problems "  does not define ${name}\n")
  endif()
endforeach()

elf_imported_symbols("${LIBRARY}" imported)
foreach(name IN LISTS imported)
  if(name IN_LIST output_imports)
    string(APPEND problems "  imports ${name}, which writes output\n")
  elseif(SANITIZED AND name MATCHES "^(__asan|__ubsan|__tsan|__lsan|__sanitizer)_")
    continue()
  elseif(NOT name IN_LIST allowed_imports)
    string(APPEND problems "  imports ${name}, which is not on the allowlist\n")
  endif()
endforeach()

elf_needed_libraries("${LIBRARY}" needed)
foreach(library IN LISTS needed)
  if(library STREQUAL "libc.so.6")
    continue()
  elseif(SANITIZED AND library MATCHES "^lib(asan|ubsan|tsan|stdc\\+\\+|m|gcc_s)\\.so")
    continue()
  endif()
  string(APPEND problems "  needs ${library}\n")
endforeach()
elf_check_hardening("${LIBRARY}")

if(NOT problems STREQUAL "")
  message(FATAL_ERROR "${LIBRARY}:\n${problems}")
endif()
message("${LIBRARY}: exactly the four entry points, imports on the allowlist, full RELRO")
