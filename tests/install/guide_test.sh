#!/usr/bin/env bash
# Compiles and runs every example of docs/integration.md against an installed
# library: each fenced block must be preceded by a line
# "<!-- example: NAME -->", which names the file it is written to.
#
#   guide_test.sh GUIDE PREFIX LIBDIR BINDIR TOOL WORK_DIR HELPER CC CFLAGS LDFLAGS CMAKE GENERATOR
#
# TOOL is 1 when the installed tree has the quorvin tool, which the guide's
# shell examples use to issue a token.
set -euo pipefail
source "$(dirname "$0")/../support/clear_host_settings.sh"
guide="$1" prefix="$2" libdir="$3" bindir="$4" tool="$5" work="$6" helper="$7"
cc="$(command -v "$8")" cflags="$9" ldflags="${10}" cmake="${11}" generator="${12}"
lib="$prefix/$libdir"

fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work" && mkdir -p "$work/examples"

# Extract the examples; a fence without a name is an example nobody checks.
awk -v dir="$work/examples" '
  /^<!-- example: [^ ]+ -->$/ { name = $3; next }
  /^```/ {
    if (!inside) {
      if (name == "") { printf "untagged code block at line %d\n", NR; bad = 1 }
      inside = 1; file = dir "/" name; printf "" > file; next
    }
    inside = 0; close(file); name = ""; next
  }
  inside { print > file }
  END { exit bad }
' "$guide" || fail "every code block of the guide must be an example the test runs"
examples=(schema.sql enroll.sh login.c build.sh try.sh CMakeLists.txt)
for f in "${examples[@]}"; do
  [[ -s "$work/examples/$f" ]] || fail "the guide has no example $f"
done
[[ "$(ls "$work/examples" | wc -l)" -eq ${#examples[@]} ]] || fail "the guide has examples this test does not run: $(ls "$work/examples")"

# The build line runs as the guide shows it. A cc in front of PATH adds this
# build's flags (sanitizer builds need them) and finds the installed library
# at run time.
mkdir -p "$work/bin"
cat >"$work/bin/cc" <<WRAP
#!/bin/sh
exec $cc $cflags "\$@" $ldflags -Wl,-rpath,$lib
WRAP
chmod +x "$work/bin/cc"
# The shell examples run in one shell, in the order of the guide, as a reader
# would type them: issue a token with the tool, build the login, try it.
mkdir -p "$work/pkgconfig" && cp "$work/examples/login.c" "$work/examples/schema.sql" "$work/pkgconfig/"
if [[ "$tool" == 1 ]]; then
  out="$(cd "$work/pkgconfig" &&
    cat "$work/examples/enroll.sh" "$work/examples/build.sh" "$work/examples/try.sh" |
    env -u QUORVIN_RECORD_KEY -u QUORVIN_RECORD_KEY_FILE -u QUORVIN_STORE \
      PATH="$work/bin:$prefix/$bindir:$PATH" PKG_CONFIG_PATH="$lib/pkgconfig" \
      bash -euo pipefail 2>&1)" || { echo "$out"; fail "the guide's shell examples fail"; }
  [[ "$out" == *"access granted" ]] || { echo "$out"; fail "the guide's try.sh did not log in"; }
else
  echo "no quorvin tool in this build: enroll.sh and try.sh not run"
  (cd "$work/pkgconfig" && PATH="$work/bin:$PATH" PKG_CONFIG_PATH="$lib/pkgconfig" \
    bash -euo pipefail "$work/examples/build.sh") || fail "build.sh does not build the login"
fi
login="$work/pkgconfig/login"

mkdir -p "$work/cmake-src" && cp "$work/examples/login.c" "$work/examples/CMakeLists.txt" "$work/cmake-src/"
"$cmake" -S "$work/cmake-src" -B "$work/cmake-build" -G "$generator" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "the CMake example does not configure"; }
"$cmake" --build "$work/cmake-build" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "the CMake example does not build"; }
grep -q "Quorvin_DIR:PATH=$lib/cmake/Quorvin" "$work/cmake-build/CMakeCache.txt" || fail "find_package took Quorvin from elsewhere"

unset QUORVIN_RECORD_KEY_FILE
export QUORVIN_RECORD_KEY=5a0c3e8f17b24d69a1e07c5b3f92d846
seed=9e4b2c71d05f3a86e2c94b170da35f68b1c0e7d24a9f6538c1e0b7a4d2f95c63
made="$("$helper" issue "$seed")"
record="$(sed -n 1p <<<"$made")"
previous="$(sed -n 2p <<<"$made")"
current="$(sed -n 3p <<<"$made")"

db="$work/logins.db"
sqlite3 "$db" <"$work/examples/schema.sql"
sqlite3 "$db" "INSERT INTO tokens VALUES ('alice', '$record'), ('carol', '$record')"
stored() { sqlite3 "$db" "SELECT record FROM tokens WHERE id = '$1'"; }
counts() { "$helper" counts "$(stored "$1")"; }

# expect STATUS ARGS...: runs the login and checks its exit status.
expect() {
  local want="$1" got=0; shift
  "$login" "$db" "$@" >/dev/null || got=$?
  [[ "$got" -eq "$want" ]] || fail "login $2 ${3:-}: status $got, expected $want"
}

# Without a key the record does not open: an error, and the record is kept.
QUORVIN_RECORD_KEY_FILE="$work/no-such.key" expect 2 alice "$previous"
[[ "$(stored alice)" == "$record" ]] || fail "the record changed after -3"

expect 0 alice "$previous"
[[ "$(counts alice)" == "accepts=1 rejects=0" ]] || fail "after an accept: $(counts alice)"
expect 1 alice "$previous"   # replayed
[[ "$(counts alice)" == "accepts=1 rejects=1" ]] || fail "a reject was not stored: $(counts alice)"

# Eight logins with the same fresh passcode at once: exactly one gets in. Each
# says it is ready, then waits at a gate; the gate opens for all of them once
# all are ready, so that their transactions overlap. The script holds both
# FIFOs open for reading and writing, so no open ever blocks and no line is
# lost, however slowly the logins start.
gate="$work/gate" ready="$work/ready" && mkfifo "$gate" "$ready"
exec 3<>"$gate" 4<>"$ready"
parallel=8
for i in $(seq $parallel); do
  (exec 3>&- 4>&-
   s=0; echo ready >"$ready"; read -r _ <"$gate"
   "$login" "$db" alice "$current" >"$work/parallel.$i" 2>&1 || s=$?
   echo $s >"$work/parallel.$i.status") &
done
for i in $(seq $parallel); do read -r _ <&4; done
for i in $(seq $parallel); do echo go; done >&3
wait
exec 3>&- 4>&-
granted=0 denied=0
for i in $(seq $parallel); do
  case "$(cat "$work/parallel.$i.status")" in
    0) granted=$((granted + 1)) ;;
    1) denied=$((denied + 1)) ;;
    *) cat "$work/parallel.$i"; fail "a parallel login failed" ;;
  esac
done
[[ "$granted" -eq 1 && "$denied" -eq $((parallel - 1)) ]] || fail "parallel logins: $granted granted, $denied denied"
[[ "$(counts alice)" == "accepts=2 rejects=$parallel" ]] || fail "after the parallel logins: $(counts alice)"

expect 1 bob "$current"      # unknown token

# A damaged record is an error, and stays for an operator to look at.
damaged="${record:0:100}$([[ "${record:100:1}" == A ]] && echo B || echo A)${record:101}"
sqlite3 "$db" "UPDATE tokens SET record = '$damaged' WHERE id = 'carol'"
expect 2 carol "$current"
[[ "$(stored carol)" == "$damaged" ]] || fail "a damaged record was overwritten"

# The CMake build of the same example works the same way.
sqlite3 "$db" "UPDATE tokens SET record = '$record' WHERE id = 'carol'"
status=0; "$work/cmake-build/login" "$db" carol "$current" >/dev/null || status=$?
[[ "$status" -eq 0 ]] || fail "the CMake build of the login: status $status"
echo "every example of the guide builds and behaves as described"
