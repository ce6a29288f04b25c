#!/usr/bin/env bash
# The side-by-side harness: for each world size, makes the world with
# qb_world_gen, asks Quaybell's side (qb_peers_quaybell, the real qbd) and,
# where it was built, GLib's side (qb_peers_glib) the same questions in
# folders of their own, and prints one Markdown table per world: medians with
# min–max, our goal and whether it was met, and the ratio peer/ours. Then it
# writes docs/PERFORMANCE.md from the run's raw figures (report.py: the
# tables, one log-log plot per question as SVG beside it, the CSV of every
# figure, the load before and after, and the misses of this run). Run it
# from the top of the source tree after a default build; the peers come from
# bench/peers/setup.sh, run before the build is configured (without them
# their column says "absent", and why).
#   bench/peers/run.sh [--apps "200 2000 10000"] [--seed S] [--keep] [--soak] [--no-doc]
# --soak also runs the soak (64 clients, qbd killed twice) on the largest
# world; --no-doc leaves docs/ as it is. With --tables <work folder> (one a
# run kept) it prints the tables of the figures that folder holds again,
# measuring nothing.
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${QB_BUILD_DIR:-$PWD/build/default}"
bin="$build/bin"
apps="200 2000 10000"
seed=1
keep=0
soak=0
doc=1
tables=
while [ $# -gt 0 ]; do
  case "$1" in
    --apps) apps="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    --soak) soak=1; shift ;;
    --no-doc) doc=0; shift ;;
    --tables) tables="$2"; shift 2 ;;
    *) echo "usage: bench/peers/run.sh [--apps \"200 2000 10000\"] [--seed S] [--keep] [--soak] [--no-doc]" >&2; exit 2 ;;
  esac
done
for program in qb_world_gen qb_peers_quaybell qbd; do
  [ -x "$bin/$program" ] || { echo "build first: cmake --preset default && cmake --build --preset default" >&2; exit 1; }
done

# The peer's side is built only where GLib's headers were found when the
# build was configured; say why it is absent.
glib=absent
if [ -x "$bin/qb_peers_glib" ]; then
  glib="GLib $(pkg-config --modversion gio-2.0 2>/dev/null || echo '?')"
elif pkg-config --exists gio-2.0 gio-unix-2.0 2>/dev/null; then
  glib="absent (GLib's development files were installed after this build was configured: configure it again)"
else
  glib="absent (GLib's development files are not installed: run bench/peers/setup.sh as root, then configure)"
fi
kservice=absent
command -v kbuildsycoca5 >/dev/null 2>&1 && kservice="present (not driven by this harness)"

# Prints the table of world $1 from the figures in $work.
print_table() { python3 bench/peers/report.py tables "$work" "$glib" "$1"; echo; }

echo "Peers: GLib side: $glib; KService: $kservice"
echo
if [ -n "$tables" ]; then
  work="$tables"
  for n in $apps; do print_table "$n"; done
  exit 0
fi

# Worlds go to a disk-backed folder (the temporary folder may be in memory).
work=$(mktemp -d "${QB_BENCH_DIR:-/var/tmp}/qbpeers.XXXXXX")
[ "$keep" -eq 1 ] || trap 'rm -rf "$work"' EXIT
# Both sides run as an ordinary user: root keeps no preferences file, so a
# default set as root would not be durable. Run as root, the harness runs
# them as "nobody" (QB_BENCH_UID), in a work folder of that user.
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  uid="${QB_BENCH_UID:-65534}"
  chmod 755 "$work"
  chown "$uid:$uid" "$work"
  as_user=(setpriv --reuid="$uid" --regid="$uid" --clear-groups)
fi

{
  echo "- Machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), $(free -g | awk '/^Mem:/ {print $2}') GiB of memory"
  echo "- System: $(. /etc/os-release && echo "$PRETTY_NAME"), kernel $(uname -r); $(c++ --version | head -1)"
  echo "- Quaybell: $(git log -1 --format='%h %cd' --date=short 2>/dev/null || echo 'tree of unknown commit')$(git diff --quiet 2>/dev/null || echo ' with changes not committed'), run as user ${uid:-$(id -u)}"
  echo "- Peer: $glib"
  echo "- Worlds: seed $seed, $(echo $apps | sed 's/ /, /g') applications"
} >"$work/machine.txt"
echo "before: $(uptime)" | tee "$work/load.txt"

for n in $apps; do
  world="$work/world-$n"
  "${as_user[@]}" "$bin/qb_world_gen" --apps "$n" --seed "$seed" --out "$world" >"$work/gen-$n.txt"
  "${as_user[@]}" "$bin/qb_peers_quaybell" --world "$world" --qbd "$bin/qbd" --qbtool "$bin/qbtool" --platform-root "$build/root" \
    >"$work/ours-$n.tsv" 2>"$work/ours-$n.log" || { echo "Quaybell's side failed on $n applications; its log:" >&2; tail -20 "$work/ours-$n.log" >&2; exit 1; }
  : >"$work/glib-$n.tsv"
  if [ -x "$bin/qb_peers_glib" ]; then
    "${as_user[@]}" "$bin/qb_peers_glib" --world "$world" >"$work/glib-$n.tsv" 2>"$work/glib-$n.log" ||
      echo "(GLib's side reported wrong answers on $n applications: $work/glib-$n.log)" >&2
  fi
  echo "after $n applications: $(uptime)" | tee -a "$work/load.txt"
  print_table "$n"
done

if [ "$soak" -eq 1 ]; then
  largest=$(echo $apps | tr ' ' '\n' | sort -n | tail -1)
  echo "soak on $largest applications, starting: $(uptime)" | tee -a "$work/load.txt"
  soak_rc=0
  "${as_user[@]}" "$bin/qb_soak" --world "$work/world-$largest" --qbd "$bin/qbd" --platform-root "$build/root" \
    --clients 64 --questions 10000 --kills 2 >"$work/soak-out.txt" 2>"$work/soak.log" || soak_rc=$?
  echo "soak ended: $(uptime)" | tee -a "$work/load.txt"
  {
    echo "\`qb_soak\` on the $largest-application world: 64 client processes of 10,000 mixed questions each, a writer"
    echo "registering, unregistering and switching defaults, qbd killed with SIGKILL and started again twice;"
    echo "every answer checked against the states the database went through (exit status $soak_rc)."
    echo
    cat "$work/soak-out.txt"
  } >"$work/soak.txt"
  cat "$work/soak.txt"
fi

if [ "$doc" -eq 1 ]; then
  python3 bench/peers/report.py doc "$work" "$glib" docs $apps
  echo "(docs/PERFORMANCE.md and its plots written from this run)"
fi
[ "$keep" -eq 0 ] || echo "(worlds and raw figures kept in $work)"
