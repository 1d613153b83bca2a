# The PIN hash: Debian's libargon2, linked from its static archive so that
# the programs that hash PINs (the tool, the service) load no library more
# than before; it needs only the C library and threads.
find_package(Threads REQUIRED)
find_path(ARGON2_INCLUDE_DIR argon2.h REQUIRED)
find_library(ARGON2_ARCHIVE NAMES libargon2.a REQUIRED)
add_library(quorvin_argon2 STATIC IMPORTED GLOBAL)
set_target_properties(quorvin_argon2 PROPERTIES
  IMPORTED_LOCATION "${ARGON2_ARCHIVE}"
  INTERFACE_INCLUDE_DIRECTORIES "${ARGON2_INCLUDE_DIR}"
  INTERFACE_LINK_LIBRARIES Threads::Threads)
