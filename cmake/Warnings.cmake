# Warning flags shared by every target of the project.
add_library(quorvin_warnings INTERFACE)
target_compile_options(quorvin_warnings INTERFACE
  -Wall -Wextra -Wconversion -Wshadow
  $<$<BOOL:${QUORVIN_WERROR}>:-Werror>)
# GCC 12 at -O3 reports appending to a std::string built by operator+ as an
# overlapping memcpy of 2^63 bytes (GCC bug 105651, fixed in GCC 13): a false
# -Wrestrict from inside libstdc++ that -Werror would make fatal. It stays a
# warning there; every other compiler keeps it an error.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(quorvin_warnings INTERFACE $<$<BOOL:${QUORVIN_WERROR}>:-Wno-error=restrict>)
endif()
