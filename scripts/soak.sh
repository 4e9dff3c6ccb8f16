#!/usr/bin/env bash
# Runs the soak (bench/soak.cpp) in both proxy modes side by side, then fits
# the slope of each sampled figure per 1,000 steps after a warm-up and
# draws them (an SVG written here, no plotting package needed).
#
#   scripts/soak.sh [--cycles N] [--restarts N] [--registrations N]
#   scripts/soak.sh --report DIR     only the analysis, of DIR/soak-*.csv
#
# Defaults: 100,000 appearance/vanish cycles, 100 bus restarts and 10,000
# live registrations (the phases the library supports; bench/soak.cpp says
# which run). A full run takes about 15 minutes. Not a test and not in CI.
# Writes build/soak/soak-<mode>.csv, build/soak/soak.svg (copied to
# docs/soak.svg) and prints the table of docs/reliability.md.
set -euo pipefail
exec </dev/null
source "$(dirname "$0")/common.sh"

out="$HALVIX_ROOT/build/soak"
report_only=
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --report) report_only=1; out=$2; shift 2 ;;
    --cycles|--restarts|--registrations) args+=("$1" "$2"); shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

if [ -z "$report_only" ]; then
  ensure_packages "${HALVIX_PACKAGES[@]}"
  dir="$HALVIX_ROOT/build/plain"
  setup_build "$dir"
  meson compile -C "$dir" bench/halvix-soak >/dev/null
  mkdir -p "$out"
  pids=()
  for mode in default lean; do
    "$dir/bench/halvix-soak" --mode "$mode" "${args[@]}" >"$out/soak-$mode.csv" 2>"$out/soak-$mode.log" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  cat "$out"/soak-*.log >&2
fi

python3 - "$out" "$HALVIX_ROOT/docs/soak.svg" <<'PY'
import csv, glob, os, shutil, sys

out, docs_svg = sys.argv[1], sys.argv[2]
figures = [("rss_kb", "RSS (KiB)"), ("fds", "open fds"), ("match_rules", "match rules")]
runs = {}
for path in sorted(glob.glob(os.path.join(out, "soak-*.csv"))):
    mode = os.path.basename(path)[5:-4]
    rows = [r for r in csv.DictReader(open(path))]
    runs[mode] = rows

def slope(points):
    """Least-squares slope of (x, y), per 1,000 x."""
    n = len(points)
    if n < 2:
        return float("nan")
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    return 1000 * sum((x - mx) * (y - my) for x, y in points) / sxx if sxx else float("nan")

print("| mode | phase | steps | figure | start | end | slope per 1,000 after warm-up | slope per 1,000, second half |")
print("|---|---|---|---|---|---|---|---|")
series = []
for mode, rows in runs.items():
    for phase in dict.fromkeys(r["phase"] for r in rows):
        pts = [r for r in rows if r["phase"] == phase]
        # Warm-up: the first tenth of the phase (at least its first sample).
        warm = max(1, len(pts) // 10)
        for key, label in figures:
            xy = [(int(r["step"]), float(r[key])) for r in pts if float(r[key]) >= 0]
            if not xy:
                continue
            s = slope(xy[warm:])
            late = slope(xy[len(xy) // 2:])
            print(f"| {mode} | {phase} | {xy[-1][0]:,} | {label} | {xy[0][1]:g} | {xy[-1][1]:g} "
                  f"| {s:+.2f} | {late:+.2f} |")
            series.append((mode, phase, key, label, xy))

# One panel per figure, a line per mode and phase, steps on x.
W, H, PAD = 900, 260, 60
colours = {"default": "#1f77b4", "lean": "#d62728"}
dashes = {"cycles": "", "restarts": "6,3", "registrations": "2,2"}
svg = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H * len(figures)}" '
       f'font-family="sans-serif" font-size="12">',
       f'<rect width="{W}" height="{H * len(figures)}" fill="white"/>']
for i, (key, label) in enumerate(figures):
    top = i * H
    lines = [s for s in series if s[2] == key]
    if not lines:
        continue
    xmax = max(x for s in lines for x, _ in s[4]) or 1
    ys = [y for s in lines for _, y in s[4]]
    ymin, ymax = min(ys), max(ys)
    if ymax - ymin < 1:
        ymin, ymax = ymin - 1, ymax + 1
    sx = lambda x: PAD + (W - 2 * PAD) * x / xmax
    sy = lambda y: top + H - PAD + 20 - (H - PAD - 10) * (y - ymin) / (ymax - ymin)
    svg.append(f'<text x="{PAD}" y="{top + 18}" font-weight="bold">{label}</text>')
    svg.append(f'<line x1="{PAD}" y1="{sy(ymin)}" x2="{W - PAD}" y2="{sy(ymin)}" stroke="#999"/>')
    svg.append(f'<line x1="{PAD}" y1="{sy(ymin)}" x2="{PAD}" y2="{sy(ymax)}" stroke="#999"/>')
    for v in (ymin, (ymin + ymax) / 2, ymax):
        svg.append(f'<text x="{PAD - 6}" y="{sy(v) + 4}" text-anchor="end">{v:,.0f}</text>')
    for v in (0, xmax // 2, xmax):
        svg.append(f'<text x="{sx(v)}" y="{sy(ymin) + 16}" text-anchor="middle">{v:,}</text>')
    for n, (mode, phase, _, _, xy) in enumerate(lines):
        d = " ".join(f"{sx(x):.1f},{sy(y):.1f}" for x, y in xy)
        svg.append(f'<polyline fill="none" stroke="{colours.get(mode, "#333")}" stroke-width="1.5" '
                   f'stroke-dasharray="{dashes.get(phase, "")}" points="{d}"/>')
        svg.append(f'<text x="{W - PAD + 4}" y="{top + 40 + 14 * n}" fill="{colours.get(mode, "#333")}" '
                   f'font-size="10">{mode} {phase}</text>')
svg.append("</svg>")
path = os.path.join(out, "soak.svg")
open(path, "w").write("\n".join(svg) + "\n")
shutil.copyfile(path, docs_svg)
print(f"\nplot: {path} (copied to docs/soak.svg)", file=sys.stderr)
PY
