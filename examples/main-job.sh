#!/usr/bin/env bash
# The main job over a built tree: start the database daemon qbd on the default
# database of a scratch user folder, register the two sample applications
# (both claim plain text and the greeting type) through it, dump the first
# sample's bundle unit from the daemon's database with qbtool db as text and
# its claims as JSON, print the type of
# the sample documents, every application that opens them and the default,
# make the second sample the default of plain text and show that another
# process sees it, ask which applications open a URL, set and read a scheme's
# default handler, print the daemon's status, stop it and start it again on
# the database it saved. Then start the session daemon quaybelld,
# check the sample in as a running application from one process, list the
# session's running applications from another, stop the sample and list them
# again. Then launch the sample with qbtool launch: its executable, a script
# that prints "Hello" and exits at once, runs with its standard output in a
# file of the scratch folder, which the job waits for and prints. (The script
# is gone before a listing could be taken without a race, so the job shows
# the launch's serial number (and pid while the session still knows the
# process) and the script's output instead.) Last, open the plain-text
# document with qbtool open: its default application, the second sample, is
# launched, checks in, receives the document in its open event and writes
# its path to a file the job prints; the job then stops it (SIGTERM, by the
# pid the session lists) and shows it gone. The second sample's executable
# is a program of ours built with the tree: the build stages its bundle as
# build/default/examples/Greeter.app, and the job registers and opens that
# copy.
#
# Everything the job and its daemons write (the database, the sockets, the
# user's settings, the outputs it prints) goes below its scratch folder,
# build/default/main-job (QB_SCRATCH_DIR names another, as its test does), so
# the job touches nothing of the machine's nor of the build's. The platform
# root is a copy of the build's (which holds the built-in types) in the
# scratch folder: the user's home and the machine's Library lie below the
# platform root, and a second run starts from nothing again. Run it from the
# top of the source tree after a default build (or with QB_BUILD_DIR naming
# another build folder). Every step that fails ends the job with a non-zero
# status.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${QB_BUILD_DIR:-$PWD/build/default}"
bin="$build/bin"
scratch="${QB_SCRATCH_DIR:-$build/main-job}"
greeter="$build/examples/Greeter.app"
[ -x "$bin/qbd" ] && [ -x "$bin/qbtool" ] && [ -x "$bin/quaybelld" ] && [ -x "$greeter/Contents/HaldenOS/Greeter" ] || { echo "build first: cmake --preset default && cmake --build --preset default" >&2; exit 1; }

rm -rf "$scratch"
mkdir -p "$scratch/services" "$scratch/data" "$scratch/config" "$scratch/cache" "$scratch/state" "$scratch/runtime" \
  "$scratch/tmp"
chmod 700 "$scratch" "$scratch/services" "$scratch/runtime" "$scratch/tmp"
cp -R "$build/root" "$scratch/root"
export QB_ROOT="$scratch/root" TMPDIR="$scratch/tmp"
export QBD_SERVICE_BASE="$scratch/services"
export XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config"
export XDG_CACHE_HOME="$scratch/cache" XDG_STATE_HOME="$scratch/state" XDG_RUNTIME_DIR="$scratch/runtime"
# The session daemon serves, and its clients reach, a name of the job's own in
# the user's service folder above (the default name is the machine-wide one).
export __QBDWQSERVICENAME=com.orvane.stratabase.quaybelld.main-job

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
# Waits until the background process $1 has written a line matching $3 to
# the file $2; $4 names it in an error, $5 is its log.
wait_for_line() {
  for _ in $(seq 200); do
    grep -q "$3" "$2" 2>/dev/null && return 0
    kill -0 "$1" 2>/dev/null || { echo "$4 stopped; its log:" >&2; cat "$5" >&2; exit 1; }
    sleep 0.05
  done
  echo "$4 did not start; its log: $5" >&2
  exit 1
}
# Waits until the file $1 has something in it, else fails naming $2 (the
# writer) and the log $3.
wait_for_output() {
  for _ in $(seq 200); do
    [ -s "$1" ] && return 0
    sleep 0.05
  done
  echo "$2 wrote nothing to $1; the log: $3" >&2
  exit 1
}
# Starts quaybelld in the background; it serves once "quaybelld: serving" is logged.
quaybelld=
start_quaybelld() {
  "$bin/quaybelld" >>"$scratch/quaybelld.log" 2>&1 &
  quaybelld=$!
  wait_for_line "$quaybelld" "$scratch/quaybelld.log" "quaybelld: serving" quaybelld "$scratch/quaybelld.log"
}
stop_quaybelld() { [ -z "$quaybelld" ] || { kill "$quaybelld" 2>/dev/null || true; wait "$quaybelld" 2>/dev/null || true; }; }
# Starts "qbtool checkin" in the background and waits for its serial number.
hello=
checkin_hello() {
  "$bin/qbtool" checkin examples/Hello.app >"$scratch/checkin.out" 2>"$scratch/checkin.log" &
  hello=$!
  wait_for_line "$hello" "$scratch/checkin.out" "checked in as" "qbtool checkin" "$scratch/checkin.log"
  cat "$scratch/checkin.out"
}
stop_hello() { [ -z "$hello" ] || { kill "$hello" 2>/dev/null || true; wait "$hello" 2>/dev/null || true; }; }
# The pids of the second sample the session lists as running (none when
# quaybelld is not running).
greeter_pids() {
  [ -n "$quaybelld" ] || return 0
  # A line is "[*] <serial number> <pid> <bundle identifier> <name>".
  "$bin/qbtool" running 2>/dev/null | sed 's/^\* /  /' | awk '$3 == "com.example.greeter" && $2 != "-" { print $2 }'
}
# Stops the second sample wherever the session lists it as running.
stop_greeter() { for pid in $(greeter_pids); do kill "$pid" 2>/dev/null || true; done; }
trap 'stop_greeter; stop_hello; stop_quaybelld; stop_qbd' EXIT

start_qbd 1
echo "== qbd started and seeded its new database (log: $scratch/qbd.log)"

# Fails the job with a message unless the text $1 holds the line pattern $2.
expect() { grep -q -- "$2" <<<"$1" || { echo "main job: expected \"$2\" in:" >&2; echo "$1" >&2; exit 1; }; }

echo "== qbtool register examples/Hello.app build/default/examples/Greeter.app (through the daemon)"
# A line each: identifier, path, its types, claims and schemes, trusted or not.
registered=$("$bin/qbtool" register examples/Hello.app "$greeter")
echo "$registered"
expect "$registered" "^com.example.hello .*/examples/Hello.app: [0-9]* types\?, [0-9]* claims\?, 1 scheme, untrusted$"
expect "$registered" "^com.example.greeter .*/Greeter.app: "
[ "$(wc -l <<<"$registered")" -eq 2 ] || { echo "main job: expected one line per registered bundle" >&2; exit 1; }
echo "== qbtool db --table Bundle --predicate: the first sample's bundle unit in the daemon's database, as text"
bundle=$("$bin/qbtool" db --table Bundle --predicate 'SELF CONTAINS "Contents/HaldenOS/Hello"')
echo "$bundle"
expect "$bundle" "^identifier: *com.example.hello$"
expect "$bundle" "^name: *Hello$"
expect "$bundle" "^claimed JWXs: *com.example.hello.greeting$"
unit=$(sed -n 's/^bundle id: *//p' <<<"$bundle")
[ "$(wc -l <<<"$unit")" -eq 1 ] && [ -n "$unit" ] || { echo "main job: expected the one bundle unit of the first sample" >&2; exit 1; }
echo "== qbtool db --json --table Claim: the claims of that unit ($unit), as JSON"
claims=$("$bin/qbtool" db --json --table Claim --key "claim id" --key bundle --key rank --key roles |
  grep -o "{[^}]*\"bundle\":\"$unit\"[^}]*}")
echo "$claims"
expect "$claims" '"roles":"0x4 (Editor)"'
echo "== qbtool type: the sample documents' types"
types=$("$bin/qbtool" type examples/greeting.txt examples/welcome.greeting)
echo "$types"
expect "$types" "greeting.txt: public.plain-text"
expect "$types" "welcome.greeting: com.example.hello.greeting"
echo "== qbtool handlers examples/greeting.txt: every application that opens it, and the default"
handlers=$("$bin/qbtool" handlers examples/greeting.txt)
echo "$handlers"
expect "$handlers" "can open: .*/Hello.app"
expect "$handlers" "can open: .*/Greeter.app"
echo "== qbtool default public.plain-text com.example.greeter: the second sample becomes the default"
"$bin/qbtool" default public.plain-text
"$bin/qbtool" default public.plain-text com.example.greeter
echo "== another process sees the change: qbtool default --json and qbtool handlers --json"
seen=$("$bin/qbtool" default public.plain-text --json)
echo "$seen"
expect "$seen" '"handler": "com.example.greeter"'
handlers=$("$bin/qbtool" handlers --json examples/greeting.txt)
echo "$handlers"
expect "$handlers" '"default": ".*/Greeter.app"'
echo "== qbtool query, in another process"
query=$("$bin/qbtool" query examples/greeting.txt hello:world)
echo "$query"
# Each item's section: its default and every application that opens it.
section() { sed -n "\\%^== $1 ==\$%,\\%^== [^=]* ==\$%p" <<<"$query"; }
expect "$(section examples/greeting.txt)" "^default: .*/Greeter.app$"
expect "$(section examples/greeting.txt)" "^can open: .*/Hello.app$"
expect "$(section hello:world)" "^default: .*/Hello.app$"
echo "== qbtool default hello com.example.hello, then read it back"
"$bin/qbtool" default hello com.example.hello
scheme=$("$bin/qbtool" default hello)
echo "$scheme"
expect "$scheme" "^hello: com.example.hello$"
echo "== qbtool status"
status=$("$bin/qbtool" status)
echo "$status"
expect "$status" "^status 0x[0-9a-f]* seeded$"
echo "== qbd stopped (a stop saves what it holds) and started again: its database still knows the sample"
stop_qbd
start_qbd 2
query=$("$bin/qbtool" query hello:world)
echo "$query"
expect "$(section hello:world)" "^default: .*/Hello.app$"
echo "== qbtool default public.plain-text: the default of plain text after the restart"
after=$("$bin/qbtool" default public.plain-text)
echo "$after"
if [ "$(id -u)" -ge 100 ] && [ -z "${QB_NO_PERSISTENT_PREFS+set}" ]; then
  expect "$after" "public.plain-text: com.example.greeter"
else
  # A user below 100 (root) keeps no preferences file, nor does anyone with
  # QB_NO_PERSISTENT_PREFS set: the defaults set through the daemon lasted
  # only until it stopped.
  echo "(this user keeps no preferences file, so the default lasted until qbd stopped; set again)"
  "$bin/qbtool" default public.plain-text com.example.greeter
fi

start_quaybelld
echo "== quaybelld started (log: $scratch/quaybelld.log)"
echo "== qbtool checkin examples/Hello.app &: the sample checks in as a running application and stays"
checkin_hello
echo "== qbtool running, in another process: the sample is listed, in front (*)"
running=$("$bin/qbtool" running)
echo "$running"
expect "$running" "^\* 0x[0-9a-f]* $hello com.example.hello Hello$"
echo "== the sample stopped (SIGTERM): it tells quaybelld it quits; qbtool running no longer lists it"
kill "$hello"
status=0
wait "$hello" || status=$?
hello=
echo "qbtool checkin exited with $status"
[ "$status" -eq 0 ] || { echo "main job: qbtool checkin exited with $status, not 0" >&2; exit 1; }
running=$("$bin/qbtool" running)
echo "${running:-(no running applications)}"
! grep -q " com.example.hello " <<<"$running" || { echo "main job: the session still lists the sample" >&2; exit 1; }

echo "== qbtool launch examples/Hello.app --stdout $scratch/hello.out: the sample's script runs"
# A launched application joins the login session's part with a screen; the
# job may run without one (no DISPLAY), so it says, for this command only,
# that its session has graphic access (the session attributes variable of the
# platform layer) rather than fail with -50.
launched=0
QB_SECURITY_SESSION_ATTRIBUTES=16 "$bin/qbtool" launch examples/Hello.app --stdout "$scratch/hello.out" \
  2>"$scratch/launch.log" || launched=$?
[ "$launched" -eq 0 ] || { echo "qbtool launch failed; its log:" >&2; cat "$scratch/launch.log" >&2; exit 1; }
wait_for_output "$scratch/hello.out" "the sample" "$scratch/launch.log"
echo "== the sample's standard output ($scratch/hello.out)"
cat "$scratch/hello.out"

echo "== qbtool open examples/greeting.txt: its default application, the second sample, gets the document"
opened=0
QB_SECURITY_SESSION_ATTRIBUTES=16 QB_EXAMPLE_OUT="$scratch/greeter.out" \
  "$bin/qbtool" open examples/greeting.txt >"$scratch/open.out" 2>"$scratch/open.log" || opened=$?
[ "$opened" -eq 0 ] || { echo "qbtool open failed; its log:" >&2; cat "$scratch/open.log" >&2; exit 1; }
cat "$scratch/open.out"
expect "$(cat "$scratch/open.out")" "^opened examples/greeting.txt$"
wait_for_output "$scratch/greeter.out" "the opened application" "$scratch/open.log"
echo "== what the second sample received in its open event ($scratch/greeter.out)"
received=$(cat "$scratch/greeter.out")
echo "$received"
[ "$received" = "Greeter opened $(pwd -P)/examples/greeting.txt" ] ||
  { echo "main job: expected \"Greeter opened $(pwd -P)/examples/greeting.txt\" alone in greeter.out" >&2; exit 1; }
echo "== the second sample stopped (SIGTERM): it tells quaybelld it quits; qbtool running no longer lists it"
[ -n "$(greeter_pids)" ] || { echo "main job: the session does not list the opened second sample" >&2; exit 1; }
stop_greeter
for _ in $(seq 200); do
  [ -z "$(greeter_pids)" ] && break
  sleep 0.05
done
[ -z "$(greeter_pids)" ] || { echo "main job: the second sample is still listed after SIGTERM" >&2; exit 1; }
running=$("$bin/qbtool" running)
echo "${running:-(no running applications)}"
echo "== main job done"
