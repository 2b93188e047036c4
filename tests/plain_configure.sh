#!/bin/sh
# A configure that names nothing builds the program as it ships: the Release
# build type, and no web inspector in the window. No script of the checkout
# turns the inspector on.
# Usage: plain_configure.sh SOURCE_FOLDER
set -u
source="$1"
build="$(mktemp -d)"
trap 'rm -rf "$build"' EXIT INT TERM
failed=0
fail() { echo "FAIL $*"; failed=1; }

if ! cmake -S "$source" -B "$build" -G Ninja >"$build/configure.log" 2>&1; then
  cat "$build/configure.log"
  fail "the plain configure failed"
fi
grep -qx "CMAKE_BUILD_TYPE:STRING=Release" "$build/CMakeCache.txt" ||
  fail "build type: $(grep '^CMAKE_BUILD_TYPE:' "$build/CMakeCache.txt")"
grep -qx "QV_DEVELOPER_EXTRAS:BOOL=OFF" "$build/CMakeCache.txt" ||
  fail "developer extras: $(grep '^QV_DEVELOPER_EXTRAS:' "$build/CMakeCache.txt")"
# The window's own source compiles optimised, without asserts and without
# the inspector.
shell_command="$(grep '"command".*shell/desktop_shell.cpp' "$build/compile_commands.json")"
case "$shell_command" in
  *-DNDEBUG*) ;;
  *) fail "the shell compiles without NDEBUG: $shell_command" ;;
esac
case "$shell_command" in
  *QV_DEVELOPER_EXTRAS*) fail "the shell compiles with the inspector" ;;
esac
if grep -rn "QV_DEVELOPER_EXTRAS" "$source/scripts" "$source/.github" 2>/dev/null; then
  fail "a script turns the inspector on"
fi
[ "$failed" -eq 0 ] && echo "ok   a plain configure builds Release without the inspector"
exit "$failed"
