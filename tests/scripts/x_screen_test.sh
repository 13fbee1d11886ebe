#!/usr/bin/env bash
# scripts/x-screen: runs started together each get a screen of their own, managed by their own openbox;
# a command is not run when openbox is missing or ends before it manages the screen, and the cause is said.
set -uo pipefail

SCRIPT="$1"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Ten at once. Each marks its root window with its own name, and reads the mark back after the others
# have marked theirs: a screen shared with another run shows the other's mark, or none.
runs=10
pids=()
for i in $(seq "$runs"); do
  "$SCRIPT" --wm -- bash -c '
    xprop -root -f PELMOR_RUN 8s -set PELMOR_RUN "run'"$i"'"
    check=$(xprop -root _NET_SUPPORTING_WM_CHECK | sed -n "s/.*window id # //p")
    wm=$(xprop -id "$check" _NET_WM_NAME 2>/dev/null | sed -n "s/.*= //p")
    sleep 3
    echo "display=$DISPLAY mark=$(xprop -root PELMOR_RUN | sed -n "s/.*= //p") wm=$wm"
  ' >"$WORK/run$i" 2>&1 &
  pids+=($!)
done
for i in $(seq "$runs"); do
  wait "${pids[$((i - 1))]}" || fail "run $i exited with $?: $(cat "$WORK/run$i")"
  grep -q "mark=\"run$i\"" "$WORK/run$i" || fail "run $i did not have its screen to itself: $(cat "$WORK/run$i")"
  grep -q 'wm="Openbox"' "$WORK/run$i" || fail "run $i ran without openbox managing its screen: $(cat "$WORK/run$i")"
done
displays=$(sed -n 's/^display=\([^ ]*\).*/\1/p' "$WORK"/run* | sort -u | wc -l)
[ "$displays" -eq "$runs" ] || fail "$runs runs had $displays displays"

# The command's own exit code.
"$SCRIPT" -- sh -c 'exit 7'
rc=$?
[ "$rc" -eq 7 ] || fail "a command's exit code 7 came back as $rc"

# A machine without openbox: every other program, openbox left out, the first of a name kept. Linked a
# folder at a time: a process per program took minutes on a loaded machine.
mkdir -p "$WORK/bin"
for dir in /usr/local/bin /usr/bin /bin; do
  [ -d "$dir" ] && find "$dir"/ -mindepth 1 -maxdepth 1 ! -name openbox -exec ln -s -t "$WORK/bin" {} + 2>/dev/null
done
PATH="$WORK/bin" "$SCRIPT" --wm -- touch "$WORK/ran" 2>"$WORK/missing.err"
rc=$?
[ "$rc" -eq 125 ] || fail "without openbox the exit code is $rc, not 125"
[ ! -e "$WORK/ran" ] || fail "without openbox the command ran"
grep -q "openbox is not installed" "$WORK/missing.err" || fail "without openbox it says: $(cat "$WORK/missing.err")"

# An openbox that ends before it manages the screen.
printf '#!/bin/sh\necho "cannot start: a stand-in" >&2\nexit 1\n' >"$WORK/bin/openbox"
chmod +x "$WORK/bin/openbox"
PATH="$WORK/bin" "$SCRIPT" --wm -- touch "$WORK/ran" 2>"$WORK/ended.err"
rc=$?
[ "$rc" -eq 125 ] || fail "with an openbox that ends the exit code is $rc, not 125"
[ ! -e "$WORK/ran" ] || fail "with an openbox that ends the command ran"
grep -q "openbox ended before it managed the screen" "$WORK/ended.err" && grep -q "a stand-in" "$WORK/ended.err" ||
  fail "with an openbox that ends it says: $(cat "$WORK/ended.err")"

[ "$failures" -eq 0 ] && echo "x-screen: all cases passed"
exit $((failures > 0))
