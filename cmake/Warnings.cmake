# Warning flags shared by every target of the project.
add_library(quorvin_warnings INTERFACE)
target_compile_options(quorvin_warnings INTERFACE
  -Wall -Wextra -Wconversion -Wshadow
  $<$<BOOL:${QUORVIN_WERROR}>:-Werror>)
