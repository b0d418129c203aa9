#!/usr/bin/env bash
# The shell in a real terminal (tmux): a statement typed over two lines shows the continuation
# prompt and then its result; Ctrl-C interrupts a long query and the prompt comes back; the up
# arrow brings back the previous line from the history. Usage: tmux_test.sh TAVRIN
set -u
shell=$1
command -v tmux >/dev/null || { echo "tmux is not installed"; exit 1; }
work=$(mktemp -d)
session=tavrin-test-$$
# A private tmux server: a server started elsewhere would give the shell its own environment.
tmux() { command tmux -L "tavrin-test-$$" -f /dev/null "$@"; }
trap 'tmux kill-server 2>/dev/null; rm -rf "$work"' EXIT
values=$(seq -s '),(' 1 200)
"$shell" -bail "$work/t.db" "CREATE TABLE t(x)" "INSERT INTO t VALUES($values)" >/dev/null || exit 1

screen() { tmux capture-pane -p -t "$session"; }
# Types text literally (a trailing ";" would otherwise end the tmux command), then Enter.
type_line() { tmux send-keys -t "$session" -l "${1//;/\\;}"; tmux send-keys -t "$session" Enter; }
wait_for() {  # wait_for PATTERN [SECONDS]: the pane shows a line matching PATTERN
  local limit=$(( ${2:-10} * 10 ))
  for ((i = 0; i < limit; i++)); do
    screen | grep -qE -- "$1" && return 0
    sleep 0.1
  done
  echo "FAIL: the screen never showed /$1/:"; screen; exit 1
}

tmux new-session -d -s "$session" -x 120 -y 40 "HOME='$work' '$shell' '$work/t.db'"
wait_for '^tavrin> ?$'
type_line 'SELECT count(*) +'
wait_for '^   \.\.\.> ?$'
type_line '  1 FROM t;'
wait_for '^201$'
echo "ok   continuation prompt and result"

type_line 'SELECT count(*) FROM t a, t b, t c, t d;'
sleep 1.5
tmux send-keys -t "$session" C-c
wait_for 'Error: interrupted' 10
wait_for '^tavrin> ?$'
echo "ok   Ctrl-C interrupts the running statement"

tmux send-keys -t "$session" Up
wait_for '^tavrin> SELECT count\(\*\) FROM t a, t b, t c, t d;$'
tmux send-keys -t "$session" C-u
type_line '.quit'
for ((i = 0; i < 50; i++)); do tmux has-session -t "$session" 2>/dev/null || break; sleep 0.1; done
tmux has-session -t "$session" 2>/dev/null && { echo "FAIL: .quit did not end the shell"; exit 1; }
grep -q 'SELECT' "$work/.tavrin_history" || { echo "FAIL: no history file"; exit 1; }
echo "ok   history and .quit"
