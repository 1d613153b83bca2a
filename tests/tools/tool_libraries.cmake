# The quorvin tool stays lean: it loads libc (and its loader), libm and
# libsqlite3 only (libpq is loaded at run time, for PostgreSQL stores). The enrolment's libraries
# (libcrypto, libqrencode, libpng) belong to quorvin-enrol, which quorvin
# enrol hands over to.
#   cmake -DTOOL=... -DENROL=... -DREADELF=... -DSANITIZED=0|1 -P tool_libraries.cmake
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/ElfSurface.cmake")

set(problems "")
elf_needed_libraries("${TOOL}" tool_needs)
foreach(name IN LISTS tool_needs)
  if(name MATCHES "^lib(c|m|sqlite3)\\.so" OR name MATCHES "^ld-linux")
    continue()
  elseif(SANITIZED AND name MATCHES "^lib(asan|ubsan|tsan|stdc\\+\\+|gcc_s)\\.so")
    continue()
  endif()
  string(APPEND problems "  quorvin needs ${name}\n")
endforeach()
elf_needed_libraries("${ENROL}" enrol_needs)
foreach(wanted IN ITEMS libcrypto libqrencode libpng)
  if(NOT enrol_needs MATCHES "${wanted}")
    string(APPEND problems "  quorvin-enrol does not need ${wanted}: where is the enrolment's work done?\n")
  endif()
endforeach()
if(NOT problems STREQUAL "")
  message(FATAL_ERROR "${problems}")
endif()
message("quorvin: ${tool_needs}; quorvin-enrol: ${enrol_needs}")
