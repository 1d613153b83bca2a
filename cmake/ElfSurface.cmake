# What the binary-surface checks share: reading a shared object's dynamic
# symbols and its hardening with nm and readelf. Each function appends what
# it finds wrong to the list variable |problems| in the caller's scope.

# elf_defined_symbols(FILE OUT): "type;name;version" triples of the symbols
# FILE defines, flattened into OUT as "type|name|version" items.
function(elf_defined_symbols file out)
  execute_process(COMMAND "${NM}" -D --defined-only "${file}" OUTPUT_VARIABLE defined
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm failed on ${file}")
  endif()
  string(REPLACE "\n" ";" lines "${defined}")
  set(found "")
  set(odd "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-f]+ ([A-Za-z]) ([^@ ]+)(@@?([A-Za-z0-9_.]+))?$")
      list(APPEND found "${CMAKE_MATCH_1}|${CMAKE_MATCH_2}|${CMAKE_MATCH_4}")
    elseif(NOT line STREQUAL "")
      string(APPEND odd "  unexpected nm line: ${line}\n")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
  set(problems "${problems}${odd}" PARENT_SCOPE)
endfunction()

# elf_imported_symbols(FILE OUT): the names FILE takes from elsewhere.
function(elf_imported_symbols file out)
  execute_process(COMMAND "${NM}" -D --undefined-only "${file}" OUTPUT_VARIABLE undefined)
  string(REPLACE "\n" ";" lines "${undefined}")
  set(found "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^ *[Uw] ([^@ ]+)")
      list(APPEND found "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# elf_needed_libraries(FILE OUT): the sonames FILE needs.
function(elf_needed_libraries file out)
  execute_process(COMMAND "${READELF}" -dW "${file}" OUTPUT_VARIABLE dynamic
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot read ${file}")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]]+\\]" lines "${dynamic}")
  set(found "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" needed "${line}")
    list(APPEND found "${needed}")
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# elf_check_hardening(FILE): full RELRO (a GNU_RELRO segment and immediate
# binding), no text relocations, a stack that is not executable.
function(elf_check_hardening file)
  execute_process(COMMAND "${READELF}" -lW "${file}" OUTPUT_VARIABLE segments)
  execute_process(COMMAND "${READELF}" -dW "${file}" OUTPUT_VARIABLE dynamic)
  set(found "")
  if(NOT segments MATCHES "GNU_RELRO")
    string(APPEND found "  no GNU_RELRO segment\n")
  endif()
  if(NOT dynamic MATCHES "\\(BIND_NOW\\)" AND NOT dynamic MATCHES "\\(FLAGS\\)[^\n]*BIND_NOW"
     AND NOT dynamic MATCHES "\\(FLAGS_1\\)[^\n]*NOW")
    string(APPEND found "  not linked for immediate binding (no BIND_NOW or FLAGS_1 NOW)\n")
  endif()
  if(dynamic MATCHES "TEXTREL")
    string(APPEND found "  has text relocations\n")
  endif()
  if(NOT segments MATCHES "GNU_STACK[^\n]* RW  ")
    string(APPEND found "  its stack is executable, or it has no GNU_STACK segment\n")
  endif()
  set(problems "${problems}${found}" PARENT_SCOPE)
endfunction()
