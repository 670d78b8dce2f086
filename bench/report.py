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
        # Peers: our time per query over theirs, from the same rounds; below 1 we lead.
        def peer(figure, peer_key, our_key):
            if f"rt_{key}_{peer_key}" not in values:
                return
            theirs = med(f"rt_{key}_{peer_key}")
            ratio = paired(f"rt_{key}_{peer_key}", f"rt_{key}_{our_key}")
            row(f"{label}, {figure}", f"{med(f'rt_{key}_{our_key}'):,.0f}/s",
                f"{theirs:,.0f}/s", f"{ratio:.3f}", "< 1 (ours ahead)", ratio < 1)

        peer("our SOCKET session against pyvisa-py (python3-pyvisa-py)", "pyvisa", "visa")
        usb = med(f"rt_{key}_usbtmc")
        row(f"{label}, our USBTMC session through libusb and umockdev", f"{usb:,.0f}/s",
            f"floor {floor:,.0f}/s", f"{paired(f'rt_{key}_pingpong', f'rt_{key}_usbtmc'):.3f}",
            "(context: emulated USB)", True)
        hislip = med(f"rt_{key}_hislip")
        row(f"{label}, our HiSLIP session", f"{hislip:,.0f}/s", f"floor {floor:,.0f}/s",
            f"{paired(f'rt_{key}_pingpong', f'rt_{key}_hislip'):.3f}", "(context)", True)
        peer("our HiSLIP session against pyvisa-py 0.7's (next Debian release)",
             "hislip_pyvisa", "hislip")
        peer("our SOCKET session against lxi benchmark -r", "lxi", "visa")

    # 2. Sweep pacing.
    for t, d in sorted({(int(k.split("_")[1]), int(k.split("_")[2]))
                        for k in values if k.startswith("pacing_") and k.endswith("_mean")}):
        mean = med(f"pacing_{t}_{d}_mean")
        floor = med(f"pacing_{t}_{d}_floor")
        row(f"Sweep step period, T={t} ms, D={d} ms", f"{mean:.1f} ms", f"floor {floor:.0f} ms",
            f"{mean / floor:.4f}", "<= 1.01", mean / floor <= 1.01)

    # 3. CPU time and wake-ups per wall second.
    def usage(prefix):
        text = f"{med(prefix + '_percent'):.3f} %, {med(prefix + '_wakeups'):.1f} wake-ups/s"
        if prefix + "_main_percent" in values:
            text += (f" (main thread {med(prefix + '_main_percent'):.3f} %, "
                     f"{med(prefix + '_main_wakeups'):.1f}/s; busiest other "
                     f"{med(prefix + '_other_percent'):.3f} %, "
                     f"{med(prefix + '_other_wakeups'):.1f}/s)")
        return text

    for key, label in (("cpu_idle", "CPU idle, not connected"),
                       ("cpu_connected_idle", "CPU idle, bench connected")):
        v = med(key + "_percent")
        row(label, usage(key), "", "", "< 0.1 %", v < 0.1)
    # Sweeping rows against the no-toolkit floor doing the same passes.
    for key, label, floor, aim in (
            ("cpu_sweeping_held", "CPU sweeping, held set-point (0.4 s passes)", "floor_held",
             2.5),
            ("cpu_sweeping_held_scrolling",
             "CPU sweeping, held set-point, charts full and scrolling", "floor_held", 2.5),
            ("cpu_sweeping_stepped", "CPU sweeping, new set-point each pass (1.4 s)",
             "floor_stepped", 2.0)):
        ratio = paired(key + "_percent", floor + "_percent")
        row(label, usage(key), "floor " + usage(floor), f"{ratio:.2f}", f"<= {aim}",
            ratio <= aim)
    if "closed_cpu_sweeping_held_percent" in values:
        ratio = paired("closed_cpu_sweeping_held_percent", "floor_held_percent")
        row("CPU sweeping, held set-point, charts window (strips and X-Y) closed",
            usage("closed_cpu_sweeping_held"), "floor " + usage("floor_held"), f"{ratio:.2f}",
            "(context)", True)
    # How much of a painted pass is Qt painting the same panels: a plain Qt program (the form
    # loader's widgets, plain QCustomPlot charts) doing the held passes, from the same rounds.
    if "paint_floor_held_percent" in values:
        ratio = paired("cpu_sweeping_held_percent", "paint_floor_held_percent")
        row("CPU sweeping, held set-point, against the same panels painted by a plain Qt program",
            usage("cpu_sweeping_held"), "plain Qt " + usage("paint_floor_held"),
            f"{ratio:.2f}", "(context)", True)
    # What the remote port costs while it listens with no client: the same rows without it,
    # from the same rounds. Wake-ups tell more than CPU at these levels.
    for key, label, aim in (("cpu_idle", "CPU idle, remote port listening, no client", 1.10),
                            ("cpu_sweeping_held", "CPU sweeping held, remote port listening",
                             1.10)):
        remote = "remote_" + key
        if remote + "_percent" not in values:
            continue
        ratio = paired(remote + "_percent", key + "_percent")
        pairs = list(zip(values[remote + "_wakeups"], values[key + "_wakeups"]))
        more = statistics.median(a - b for a, b in pairs)
        met = more <= 0.5 and (ratio <= aim or med(remote + "_percent") < 0.1 and
                               key == "cpu_idle")
        row(label, usage(remote), "without " + usage(key),
            f"{ratio:.2f}, {more:+.1f} wake-ups/s", f"<= {aim}, <= +0.5 wake-ups/s", met)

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

    # 6. Start-up: medians of the times, verdicts from per-round ratios.
    ours = med("startup_ms")
    form = med("startup_form_floor_ms")
    if "startup_over_form_floor" in values:
        ratio = med("startup_over_form_floor")
        row("Start-up to both panels shown, against the form loader showing our layout",
            f"{ours:.1f} ms", f"Qt form loader {form:.1f} ms", f"{ratio:.2f}", "<= 1.3",
            ratio <= 1.3)
    for key, reference, label in (
            ("floor_text", "floor with text", "Start-up, against two windows, one with a label"),
            ("floor", "empty floor", "Start-up, against two empty windows")):
        ratio = med(f"startup_over_{key}") if f"startup_over_{key}" in values else \
            ours / med(f"startup_{key}_ms")
        row(label, f"{ours:.1f} ms", f"{reference} {med(f'startup_{key}_ms'):.1f} ms",
            f"{ratio:.2f}", "(context)", True)
    if "startup_over_pulseview" in values:
        ratio = med("startup_over_pulseview")
        row("Start-up to windows mapped under Xvfb, against PulseView's first window",
            f"{med('startup_x11_ms'):.1f} ms", f"PulseView {med('startup_pulseview_ms'):.1f} ms",
            f"{ratio:.2f}", "< 1 (ours ahead)", ratio < 1)

    widths = [max(len(r[i]) for r in rows + [("Figure", "Ours", "Reference", "Ratio", "Aim",
                                                "Met")]) for i in range(6)]
    header = ("Figure", "Ours", "Reference", "Ratio", "Aim", "Met")
    print("| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |")


if __name__ == "__main__":
    main()
