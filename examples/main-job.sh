#!/usr/bin/env bash
# The main job over a built tree: start the database daemon qbd on the default
# database of a scratch user folder, register the sample application through
# it, ask from other processes which applications open a document and a URL,
# set and read a default handler, print the daemon's status, stop it and start
# it again on the database it saved.
#
# Everything the daemon writes (its database, its sockets, the user's
# settings) goes below build/default/main-job, so the job touches nothing of
# the machine's; the platform root is the build's, which holds the built-in
# types. Run it from the top of the source tree after a default build.
set -euo pipefail
cd "$(dirname "$0")/.."

bin="$PWD/build/default/bin"
scratch="$PWD/build/default/main-job"
[ -x "$bin/qbd" ] && [ -x "$bin/qbtool" ] || { echo "build first: cmake --preset default && cmake --build --preset default" >&2; exit 1; }

rm -rf "$scratch"
mkdir -p "$scratch/services" "$scratch/data" "$scratch/config" "$scratch/cache" "$scratch/state"
chmod 700 "$scratch" "$scratch/services"
export QB_ROOT="$PWD/build/default/root"
export QBD_SERVICE_BASE="$scratch/services"
export XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config"
export XDG_CACHE_HOME="$scratch/cache" XDG_STATE_HOME="$scratch/state"

# Starts qbd in the background; it serves once "Starting services:" is logged.
start_qbd() {
  "$bin/qbd" 2>>"$scratch/qbd.log" &
  qbd=$!
  for _ in $(seq 200); do
    [ "$(grep -c "Starting services:" "$scratch/qbd.log" 2>/dev/null)" -ge "$1" ] && return 0
    kill -0 "$qbd" 2>/dev/null || { echo "qbd stopped; its log:" >&2; cat "$scratch/qbd.log" >&2; exit 1; }
    sleep 0.05
  done
  echo "qbd did not start; its log: $scratch/qbd.log" >&2
  exit 1
}
stop_qbd() { kill "$qbd" 2>/dev/null || true; wait "$qbd" 2>/dev/null || true; }
trap stop_qbd EXIT

start_qbd 1
echo "== qbd started and seeded its new database (log: $scratch/qbd.log)"

echo "== qbtool register examples/Hello.app (through the daemon)"
"$bin/qbtool" register examples/Hello.app 2>/dev/null
echo "== qbtool query, in another process"
"$bin/qbtool" query examples/greeting.txt hello:world 2>/dev/null
echo "== qbtool default hello com.example.hello, then read it back"
"$bin/qbtool" default hello com.example.hello 2>/dev/null
"$bin/qbtool" default hello 2>/dev/null
echo "== qbtool status"
"$bin/qbtool" status 2>/dev/null
echo "== qbd stopped (a stop saves what it holds) and started again: its database still knows the sample"
stop_qbd
start_qbd 2
"$bin/qbtool" query hello:world 2>/dev/null
