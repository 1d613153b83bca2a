# Fails if LIBRARY imports an allocator: a verification, at any tier, works in
# storage of fixed size on the stack.
execute_process(COMMAND nm -D --undefined-only ${LIBRARY}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^ *[A-Za-z] " "" name "${line}")
  string(REGEX REPLACE "@.*$" "" name "${name}")
  if(name MATCHES "^(malloc|calloc|realloc|free|aligned_alloc|posix_memalign|memalign|valloc|_Znwm|_Znam|_ZnwmRKSt9nothrow_t|_ZnamRKSt9nothrow_t|_ZnwmSt11align_val_t|_ZnamSt11align_val_t)$")
    message(FATAL_ERROR "the library imports the allocator ${name}")
  endif()
endforeach()
