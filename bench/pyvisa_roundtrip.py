#!/usr/bin/python3
"""Query/answer pairs per second through pyvisa-py on a SOCKET resource, as engineers use it.

usage: pyvisa_roundtrip.py PORT COUNT QUERY  -> prints "queries_per_second <value>"
"""
import sys
import time

import pyvisa

WARMUP_QUERIES = 200


def main():
    port, count, query = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    rm = pyvisa.ResourceManager("@py")
    meter = rm.open_resource(f"TCPIP0::127.0.0.1::{port}::SOCKET",
                             read_termination="\n", write_termination="\n", timeout=5000)
    for _ in range(WARMUP_QUERIES):
        meter.query(query)
    start = time.perf_counter()
    for _ in range(count):
        meter.query(query)
    took = time.perf_counter() - start
    meter.close()
    rm.close()
    print(f"queries_per_second {count / took:.1f}")


if __name__ == "__main__":
    main()
