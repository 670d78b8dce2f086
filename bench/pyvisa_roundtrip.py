#!/usr/bin/python3
"""Query/answer pairs per second through pyvisa-py on a SOCKET resource, as engineers use it,
or on the resource given (a HiSLIP one, with pyvisa-py 0.7 on PYTHONPATH).

usage: pyvisa_roundtrip.py PORT COUNT QUERY [RESOURCE]  -> prints "queries_per_second <value>"
"""
import sys
import time

import pyvisa

WARMUP_QUERIES = 200


def main():
    port, count, query = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    resource = sys.argv[4] if len(sys.argv) > 4 else f"TCPIP0::127.0.0.1::{port}::SOCKET"
    rm = pyvisa.ResourceManager("@py")
    meter = rm.open_resource(resource,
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
