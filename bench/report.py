#!/usr/bin/python3
"""Turns the "key value" results that scripts/bench collects into one Markdown table.

usage: report.py RESULTS_FILE MICRO_JSON
"""
import json
import statistics
import sys


def load(path):
    values = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                values.setdefault(parts[0], []).append(float(parts[1]))
    return values


def main():
    values = load(sys.argv[1])
    with open(sys.argv[2]) as f:
        micro = json.load(f)["benchmarks"]

    def med(key):
        return statistics.median(values[key]) if key in values else float("nan")

    # Median of the per-round ratios: the clients of one round ran back to back, so a slow
    # moment of the machine falls on both sides of a ratio.
    def paired(numerator, denominator):
        pairs = list(zip(values.get(numerator, []), values.get(denominator, [])))
        return statistics.median(a / b for a, b in pairs) if pairs else float("nan")

    rows = []

    def row(figure, ours, reference, ratio, aim, met):
        rows.append((figure, ours, reference, ratio, aim, "yes" if met else "**no**"))

    # 1. Round trips: time per query against the bare ping-pong's.
    for label, key in (("*IDN?", "idn"), ("MEAS:VOLT:DC? 10,0.001", "meas")):
        floor = med(f"rt_{key}_pingpong")
        ours = med(f"rt_{key}_visa")
        row(f"{label} round trips, our SOCKET session", f"{ours:,.0f}/s",
            f"floor {floor:,.0f}/s", f"{paired(f'rt_{key}_pingpong', f'rt_{key}_visa'):.3f}",
            "<= 1.10", paired(f"rt_{key}_pingpong", f"rt_{key}_visa") <= 1.10)
        raw = med(f"rt_{key}_raw")
        row(f"{label}, bare blocking socket to the simulated meter", f"{raw:,.0f}/s",
            f"floor {floor:,.0f}/s", f"{paired(f'rt_{key}_pingpong', f'rt_{key}_raw'):.3f}",
            "(context)", True)
        against_bare = paired(f"rt_{key}_raw", f"rt_{key}_visa")
        row(f"{label}, our SOCKET session against that bare socket", f"{ours:,.0f}/s",
            f"bare {raw:,.0f}/s", f"{against_bare:.3f}", "<= 1.03", against_bare <= 1.03)
        py = med(f"rt_{key}_pyvisa")
        row(f"{label}, pyvisa-py (python3-pyvisa-py)",
            f"{py:,.0f}/s", f"floor {floor:,.0f}/s",
            f"{paired(f'rt_{key}_pingpong', f'rt_{key}_pyvisa'):.3f}", "ours ahead", ours > py)
        usb = med(f"rt_{key}_usbtmc")
        row(f"{label}, our USBTMC session through libusb and umockdev", f"{usb:,.0f}/s",
            f"floor {floor:,.0f}/s", f"{paired(f'rt_{key}_pingpong', f'rt_{key}_usbtmc'):.3f}",
            "(context: emulated USB)", True)
        hislip = med(f"rt_{key}_hislip")
        row(f"{label}, our HiSLIP session", f"{hislip:,.0f}/s", f"floor {floor:,.0f}/s",
            f"{paired(f'rt_{key}_pingpong', f'rt_{key}_hislip'):.3f}", "(context)", True)
        if f"rt_{key}_hislip_pyvisa" in values:
            pyh = med(f"rt_{key}_hislip_pyvisa")
            row(f"{label}, pyvisa-py 0.7 HiSLIP (next Debian release)", f"{pyh:,.0f}/s",
                f"floor {floor:,.0f}/s",
                f"{paired(f'rt_{key}_pingpong', f'rt_{key}_hislip_pyvisa'):.3f}", "ours ahead",
                hislip > pyh)
        if f"rt_{key}_lxi" in values:
            lxi = med(f"rt_{key}_lxi")
            row(f"{label}, lxi benchmark -r", f"{lxi:,.0f}/s", f"floor {floor:,.0f}/s",
                f"{paired(f'rt_{key}_pingpong', f'rt_{key}_lxi'):.3f}", "ours ahead",
                ours > lxi)

    # 2. Sweep pacing.
    for t, d in sorted({(int(k.split("_")[1]), int(k.split("_")[2]))
                        for k in values if k.startswith("pacing_") and k.endswith("_mean")}):
        mean = med(f"pacing_{t}_{d}_mean")
        floor = med(f"pacing_{t}_{d}_floor")
        row(f"Sweep step period, T={t} ms, D={d} ms", f"{mean:.1f} ms", f"floor {floor:.0f} ms",
            f"{mean / floor:.4f}", "<= 1.01", mean / floor <= 1.01)

    # 3. CPU.
    for key, label, aim in (
            ("cpu_idle_percent", "CPU idle, not connected", 0.1),
            ("cpu_connected_idle_percent", "CPU idle, bench connected", 0.1),
            ("cpu_sweeping_stepped_percent", "CPU sweeping, new set-point each step (1.4 s)", 0.3),
            ("cpu_sweeping_held_percent", "CPU sweeping, held set-point (0.4 s steps)", 0.3),
            ("cpu_sweeping_held_scrolling_percent",
             "CPU sweeping, held set-point, charts full and scrolling", 0.3)):
        v = med(key)
        row(label, f"{v:.3f} % of a core", "", "", f"< {aim} %", v < aim)

    # 4. Strip charts.
    rate = med("points_per_second")
    offered = med("points_offered")
    absorbed = med("points_absorbed")
    latency = med("loop_latency_max_ms")
    p99 = med("loop_latency_p99_ms")
    row("Strip charts, points taken in from the worker (3 charts)", f"{rate:,.0f}/s",
        f"{absorbed / offered * 100:.2f} % of {offered:,.0f} shown", "",
        "GUI responsive", latency < 20)
    row("Event-loop latency while plotting flat out (medians of the runs)",
        f"max {latency:.1f} ms, p99 {p99:.1f} ms", "", "", "max < 20 ms, p99 < 10 ms",
        latency < 20 and p99 < 10)
    small = med("rss_mib_at_100000")
    large = med("rss_mib_at_1000000")
    row("Resident memory, 10^5 -> 10^6 points per chart", f"{small:.1f} -> {large:.1f} MiB",
        f"start {med('rss_mib_start'):.1f} MiB", f"{large / small:.3f}", "flat",
        large - small < 2.0)

    # 5. Micro-benchmarks.
    # The counters also see Google Benchmark's own few allocations per run, hence the rounding.
    names = {
        "BM_ParseReportLine/0": "Report line 'A429496729 D100', parsed",
        "BM_ParseReportLine/1": "Report line 'A0 D0' (CR LF), parsed",
        "BM_ParseReportLine/2": "Report line, extreme values, tags swapped",
        "BM_ParseReportLine/3": "Report line with extra blanks",
        "BM_ParseReportLine/4": "Report line padded past 64 bytes",
        "BM_ParseReportLine/5": "Report line without tags",
        "BM_ReportNumber": "Report token to number",
        "BM_EncodeFrame": "Command frame encoded",
        "BM_ReadingText": "Meter answer to reading text",
    }
    for b in micro:
        if b.get("run_type") == "aggregate":
            continue
        rate = b.get("items_per_second", 0)
        allocs = round(b.get("allocs/op", 0), 2)
        nbytes = round(b.get("bytes/op", 0), 1)
        row(names.get(b["name"], b["name"]), f"{rate / 1e6:.1f} M/s",
            f"{allocs:g} allocations, {nbytes:g} B per call", "", "", True)

    # 6. Start-up.
    ours = med("startup_ms")
    floor = med("startup_floor_ms")
    fair = med("startup_floor_text_ms")
    row("Start-up to both panels shown", f"{ours:.1f} ms", f"floor with text {fair:.1f} ms",
        f"{ours / fair:.2f}", "<= 1.5", ours / fair <= 1.5)
    row("Start-up, against two empty windows", f"{ours:.1f} ms", f"empty floor {floor:.1f} ms",
        f"{ours / floor:.2f}", "(report)", True)

    widths = [max(len(r[i]) for r in rows + [("Figure", "Ours", "Reference", "Ratio", "Aim",
                                                "Met")]) for i in range(6)]
    header = ("Figure", "Ours", "Reference", "Ratio", "Aim", "Met")
    print("| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |")


if __name__ == "__main__":
    main()
