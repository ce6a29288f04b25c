#!/usr/bin/env bash
# The main job over a built tree: start the database daemon qbd on the default
# database of a scratch user folder, register the sample application through
# it, ask from other processes which applications open a document and a URL,
# set and read a default handler, print the daemon's status, and stop it.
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

"$bin/qbd" 2>"$scratch/qbd.log" &
qbd=$!
trap 'kill "$qbd" 2>/dev/null || true; wait "$qbd" 2>/dev/null || true' EXIT

# The daemon serves once "Starting services:" is logged.
for _ in $(seq 100); do
  grep -q "Starting services:" "$scratch/qbd.log" 2>/dev/null && break
  kill -0 "$qbd" 2>/dev/null || { echo "qbd stopped; its log:" >&2; cat "$scratch/qbd.log" >&2; exit 1; }
  sleep 0.05
done
echo "== qbd started (log: $scratch/qbd.log)"

echo "== qbtool register examples/Hello.app (through the daemon)"
"$bin/qbtool" register examples/Hello.app 2>/dev/null
echo "== qbtool query, in another process"
"$bin/qbtool" query examples/greeting.txt hello:world 2>/dev/null
echo "== qbtool default hello com.example.hello, then read it back"
"$bin/qbtool" default hello com.example.hello 2>/dev/null
"$bin/qbtool" default hello 2>/dev/null
echo "== qbtool status"
"$bin/qbtool" status 2>/dev/null
