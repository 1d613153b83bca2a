#!/usr/bin/env bash
# The library as a user installs it.
#
#   install_test.sh tree CMAKE BUILD_DIR PREFIX LIBDIR BINDIR MANDIR TOOL
#     installs the build into PREFIX (emptied first) and checks the tree; TOOL
#     is 1 when the build has the quorvin tool.
#   install_test.sh consumers PREFIX LIBDIR WORK_DIR HELPER CC CXX CFLAGS CXXFLAGS LDFLAGS CMAKE GENERATOR
#     builds a C consumer through pkg-config and a C++ consumer through
#     find_package against PREFIX, and runs both with a record made by HELPER.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

fail() { echo "FAIL: $*" >&2; exit 1; }

tree() {
  local cmake="$1" build="$2" prefix="$3" libdir="$4" bindir="$5" mandir="$6" tool="$7"
  rm -rf "$prefix"
  "$cmake" --install "$build" --prefix "$prefix" >/dev/null

  local lib="$prefix/$libdir"
  [[ -f "$lib/libquorvin.so.1.0.0" && ! -L "$lib/libquorvin.so.1.0.0" ]] || fail "no libquorvin.so.1.0.0"
  [[ "$(readlink "$lib/libquorvin.so.1")" == libquorvin.so.1.0.0 ]] || fail "libquorvin.so.1 does not name libquorvin.so.1.0.0"
  [[ "$(readlink "$lib/libquorvin.so")" == libquorvin.so.1 ]] || fail "libquorvin.so does not name libquorvin.so.1"
  [[ "$(readelf -d "$lib/libquorvin.so.1.0.0")" == *"Library soname: [libquorvin.so.1]"* ]] || fail "soname is not libquorvin.so.1"
  cmp -s "$here/../../include/quorvin.h" "$prefix/include/quorvin.h" || fail "installed header differs"
  for f in QuorvinConfig.cmake QuorvinConfigVersion.cmake QuorvinTargets.cmake; do
    [[ -f "$lib/cmake/Quorvin/$f" ]] || fail "no $f"
  done
  [[ -f "$lib/pkgconfig/quorvin.pc" ]] || fail "no quorvin.pc"
  grep -q "^prefix=$prefix\$" "$lib/pkgconfig/quorvin.pc" || fail "quorvin.pc does not name the install prefix"
  if [[ "$tool" == 1 ]]; then
    [[ -x "$prefix/$bindir/quorvin" ]] || fail "no quorvin tool"
    [[ -f "$prefix/$mandir/man1/quorvin.1" ]] || fail "no manual page for the tool"
    # The manual page describes exactly the commands that the tool lists.
    local listed described
    listed="$("$prefix/$bindir/quorvin" --help |
      awk '/^Commands:/ { on = 1; next } on && NF == 0 { exit } on { print $1 }' | sort)"
    described="$(awk '/^\.SH / { on = ($2 == "COMMANDS"); next }
      on && tp { gsub(/"/, "", $2); gsub(/\\-/, "-", $2); print $2 } { tp = on && $0 == ".TP" }' \
      "$prefix/$mandir/man1/quorvin.1" | sort)"
    [[ -n "$listed" ]] || fail "quorvin --help lists no commands"
    [[ "$listed" == "$described" ]] || fail "quorvin --help lists: $(echo $listed); the manual page describes: $(echo $described)"
  fi
  # Nothing of the tests or of the inner static library belongs in the tree.
  [[ -z "$(find "$prefix" -name '*.a' -o -name '*test*')" ]] || fail "stray files installed"
  echo "installed tree under $prefix is complete"
}

consumers() {
  local prefix="$1" libdir="$2" work="$3" helper="$4" cc="$5" cxx="$6"
  local cflags="$7" cxxflags="$8" ldflags="$9" cmake="${10}" generator="${11}"
  local lib="$prefix/$libdir"
  rm -rf "$work" && mkdir -p "$work"

  # Keys and records of this test only; the environment must not choose another key.
  unset QUORVIN_RECORD_KEY_FILE
  export QUORVIN_RECORD_KEY=8d2f6a41c0b3e7195f4a28d6e0c1b79a
  local seed=3f1c9a7e5b2d4068a1c3e5f7092b4d6f8e0a1c3e5f7092b4d6f8e0a1c3e5f709
  local made record passcode
  made="$("$helper" issue "$seed")"
  record="$(sed -n 1p <<<"$made")"
  passcode="$(sed -n 3p <<<"$made")"

  export PKG_CONFIG_PATH="$lib/pkgconfig"
  [[ "$(pkg-config --modversion quorvin)" == 1.0.0 ]] || fail "pkg-config reports another version"
  pkg-config --exists 'quorvin >= 1.0' || fail "pkg-config turns down quorvin >= 1.0"

  # shellcheck disable=SC2046,SC2086
  "$cc" $cflags -std=c99 -Wall -Wextra -pedantic -Werror -o "$work/consumer_c" "$here/consumer.c" \
    $(pkg-config --cflags --libs quorvin) -Wl,-rpath,"$(pkg-config --variable=libdir quorvin)" $ldflags \
    || fail "the C consumer does not build"

  "$cmake" -S "$here/consumer_cxx" -B "$work/cxx" -G "$generator" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    >"$work/cxx-configure.log" || { cat "$work/cxx-configure.log"; fail "the C++ consumer does not configure"; }
  "$cmake" --build "$work/cxx" >"$work/cxx-build.log" || { cat "$work/cxx-build.log"; fail "the C++ consumer does not build"; }
  grep -q "Quorvin_DIR:PATH=$lib/cmake/Quorvin" "$work/cxx/CMakeCache.txt" || fail "find_package took Quorvin from elsewhere"

  for exe in "$work/consumer_c" "$work/cxx/consumer"; do
    [[ "$(ldd "$exe")" == *"libquorvin.so.1 => $lib/libquorvin.so.1 "* ]] || fail "$exe does not load the installed library"
    # Built against QUORVIN_1, a consumer keeps working with any later library
    # that still provides that version node.
    local symbols
    symbols="$(readelf --dyn-syms -W "$exe")"
    for sym in Quorvin_SysInit Quorvin_SysClose Quorvin_athn; do
      [[ "$symbols" == *" $sym@QUORVIN_1 "* ]] || fail "$exe does not bind $sym@QUORVIN_1"
    done
  done

  "$work/consumer_c" "$record" "$passcode" || fail "the C consumer failed"
  "$work/cxx/consumer" "$record" "$passcode" || fail "the C++ consumer failed"

  # Without a key the record does not open: the consumers see -3, not a login.
  local out
  if out="$(QUORVIN_RECORD_KEY_FILE=$work/no-such.key "$work/consumer_c" "$record" "$passcode" 2>&1)"; then
    fail "the C consumer logged in without a key"
  fi
  grep -q 'login gave -3' <<<"$out" || fail "without a key the login gave: $out"
  echo "consumers built against $prefix work"
}

mode="$1"; shift
case "$mode" in
  tree) tree "$@" ;;
  consumers) consumers "$@" ;;
  *) fail "unknown mode $mode" ;;
esac
