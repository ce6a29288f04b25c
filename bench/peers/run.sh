#!/usr/bin/env bash
# The side-by-side harness: for each world size, makes the world with
# qb_world_gen, asks Quaybell's side (qb_peers_quaybell, the real qbd) and,
# where it was built, GLib's side (qb_peers_glib) the same questions in
# folders of their own, and prints one Markdown table per world: medians with
# min–max, our goal and whether it was met, and the ratio peer/ours. Run it
# from the top of the source tree after a default build; the peers come from
# bench/peers/setup.sh (without them their column says "absent").
#   bench/peers/run.sh [--apps "200 2000 10000"] [--seed S] [--keep]
# With --tables <work folder> (one a run kept) it prints the tables of the
# figures that folder holds again, measuring nothing.
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${QB_BUILD_DIR:-$PWD/build/default}"
bin="$build/bin"
apps="200 2000 10000"
seed=1
keep=0
tables=
while [ $# -gt 0 ]; do
  case "$1" in
    --apps) apps="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    --tables) tables="$2"; shift 2 ;;
    *) echo "usage: bench/peers/run.sh [--apps \"200 2000 10000\"] [--seed S] [--keep]" >&2; exit 2 ;;
  esac
done
for program in qb_world_gen qb_peers_quaybell qbd; do
  [ -x "$bin/$program" ] || { echo "build first: cmake --preset default && cmake --build --preset default" >&2; exit 1; }
done

glib=absent
if [ -x "$bin/qb_peers_glib" ]; then glib="GLib $(pkg-config --modversion gio-2.0 2>/dev/null || echo '?')"; fi
kservice=absent
command -v kbuildsycoca5 >/dev/null 2>&1 && kservice="present (not driven by this harness)"

# Prints the table of world $1 from the figures in $work.
print_table() {
  local n="$1"
  echo "### $n applications (seed $seed): $(cut -d';' -f2 "$work/gen-$n.txt" | sed 's/^ //')"
  echo
  awk -F'\t' -v peer="$glib" '
    function fmt(ns) {
      if (ns == "-" || ns == "") return "—";
      if (ns < 1000) return sprintf("%d ns", ns);
      if (ns < 1e6) return sprintf("%.2f µs", ns / 1e3);
      if (ns < 1e9) return sprintf("%.2f ms", ns / 1e6);
      return sprintf("%.2f s", ns / 1e9);
    }
    function cell(m, lo, hi) { return m == "-" ? "—" : fmt(m) " (" fmt(lo) "–" fmt(hi) ")"; }
    BEGIN {
      label["seed"] = "seed N applications from scratch";
      label["name-type-1"] = "file name → type, 1 thread";
      label["name-type-15"] = "file name → type, 15 threads (wall time per lookup)";
      label["name-type-unit"] = "extension → type unit (internal, in an open context)";
      label["is-a"] = "conformance of two types";
      label["is-a-unit"] = "conformance of two type units (internal, in an open context)";
      label["default-handler"] = "type → default handler";
      label["all-handlers"] = "type → all handlers";
      label["all-handlers-first"] = "type → all handlers, first call in a fresh process";
      label["tool-query"] = "qbtool query of a document (whole process)";
      label["first-query"] = "first query in a fresh process";
      label["register-one"] = "register one more application";
      label["set-default"] = "set a default, durable";
      label["default-seen"] = "another process sees the new default";
      label["open"] = "open a document in its application";
      label["open-xdg"] = "open a document in its application (xdg-open)";
    }
    FNR == NR { pm[$1] = $2; plo[$1] = $3; phi[$1] = $4; pnote[$1] = $7; next }
    FILENAME ~ /ours/ {
      order[++rows] = $1; om[$1] = $2; olo[$1] = $3; ohi[$1] = $4; goal[$1] = $5; verdict[$1] = $6; onote[$1] = $7;
    }
    END {
      print "| question | Quaybell median (min–max) | our goal | peer median (min–max) | ratio peer/ours | notes |";
      print "|---|---|---|---|---|---|";
      for (q in pm) if (!(q in om)) { order[++rows] = q; om[q] = "-"; }
      for (i = 1; i <= rows; ++i) {
        q = order[i];
        g = goal[q] == "-" || goal[q] == "" ? "—" : "≤ " fmt(goal[q]) (verdict[q] == "MISSED" ? " **MISSED**" : " met");
        p = (q in pm) ? cell(pm[q], plo[q], phi[q]) : (peer == "absent" ? "absent" : "—");
        r = (q in pm) && pm[q] != "-" && om[q] != "-" && om[q] > 0 ? sprintf("%.1f×", pm[q] / om[q]) : "—";
        notes = onote[q];
        if ((q in pnote) && pnote[q] != "") notes = notes (notes == "" ? "" : "; ") peer ": " pnote[q];
        print "| " (q in label ? label[q] : q) " | " cell(om[q], olo[q], ohi[q]) " | " g " | " p " | " r " | " notes " |";
      }
    }' "$work/glib-$n.tsv" "$work/ours-$n.tsv"
  echo
}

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

for n in $apps; do
  world="$work/world-$n"
  "${as_user[@]}" "$bin/qb_world_gen" --apps "$n" --seed "$seed" --out "$world" >"$work/gen-$n.txt"
  "${as_user[@]}" "$bin/qb_peers_quaybell" --world "$world" --qbd "$bin/qbd" --qbtool "$bin/qbtool" --platform-root "$build/root" \
    >"$work/ours-$n.tsv" 2>"$work/ours-$n.log" || { echo "Quaybell's side failed on $n applications; its log:" >&2; tail -20 "$work/ours-$n.log" >&2; exit 1; }
  : >"$work/glib-$n.tsv"
  if [ "$glib" != absent ]; then
    "${as_user[@]}" "$bin/qb_peers_glib" --world "$world" >"$work/glib-$n.tsv" 2>"$work/glib-$n.log" ||
      echo "(GLib's side reported wrong answers on $n applications: $work/glib-$n.log)" >&2
  fi
  print_table "$n"
done
[ "$keep" -eq 0 ] || echo "(worlds and raw figures kept in $work)"
