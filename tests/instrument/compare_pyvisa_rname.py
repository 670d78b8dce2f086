"""Our resource-string parser against pyvisa's (pyvisa.rname) over one table.

Usage: compare_pyvisa_rname.py <resource_string_probe>

Each row says how the two readings relate:
  same      both give the same transport and address, or both refuse
  stricter  pyvisa takes it, we refuse it (the why is in the row)
  lenient   pyvisa refuses it, we take it as `ours`
  misread   pyvisa takes it but its reading is not what VISA means; ours is `ours`
"""
import os
import subprocess
import sys

# (resource string, relation, our reading where it is not pyvisa's, why)
TABLE = [
    ("TCPIP::127.0.0.1::5025::SOCKET", "same", None, ""),
    ("TCPIP0::localhost::5026::SOCKET", "same", None, ""),
    ("TCPIP3::meter-1.lab::1::SOCKET", "same", None, ""),
    ("TCPIP::10.0.0.2::65535::SOCKET", "same", None, ""),
    ("TCPIP::127.0.0.1::INSTR", "same", None, ""),
    ("TCPIP::127.0.0.1", "same", None, ""),
    ("TCPIP0::10.0.0.2::inst1::INSTR", "same", None, ""),
    ("TCPIP::host::inst0", "same", None, ""),
    ("TCPIP3::host::gpib0,5::INSTR", "same", None, ""),
    ("ASRL1::INSTR", "same", None, ""),
    ("ASRL12", "same", None, ""),
    ("ASRL/dev/ttyUSB0::INSTR", "same", None, ""),
    ("ASRL/dev/ttyUSB0", "same", None, ""),
    ("ASRL/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0::INSTR", "same", None, ""),
    ("TCPIP::10.0.0.2::hislip0::INSTR", "same", None, ""),
    ("TCPIP0::meter::hislip1,5000::INSTR", "same", None, ""),
    ("USB0::0x0957::0x0607::MY1::INSTR", "same", None, ""),
    ("USB::2391::1543::MY1::2::INSTR", "same", None, ""),
    ("TCPIP::host::1::2::SOCKET", "same", None, ""),
    ("TCPIP::::INSTR", "same", None, ""),
    ("TCPIP::::1::INSTR", "same", None, ""),
    ("TCPIP::host::5025::SOCKET::x", "same", None, ""),
    ("TCPIP::host::0::SOCKET", "stricter", None, "port 0 cannot be connected to"),
    ("TCPIP::host::65536::SOCKET", "stricter", None, "ports end at 65535"),
    ("TCPIP::host::99999::SOCKET", "stricter", None, "ports end at 65535"),
    ("TCPIP::host::5025x::SOCKET", "stricter", None, "text after the port"),
    ("TCPIP::host::-1::SOCKET", "stricter", None, "a port has no sign"),
    ("TCPIP::ho st::INSTR", "stricter", None, "a host name has no spaces"),
    ("ASRLCOM1::INSTR", "stricter", None, "a Windows port name; Linux gives a number or a path"),
    ("ASRL0::INSTR", "stricter", None, "serial ports count from 1"),
    ("TCPIP::host::5025::socket", "lenient", "SOCKET host 5025",
     "VISA keywords are case-insensitive; pyvisa 1.11 wants SOCKET"),
    ("tcpip::host::5025::Socket", "lenient", "SOCKET host 5025", "as above"),
    ("asrl/dev/ttyUSB0::instr", "lenient", "ASRL /dev/ttyUSB0",
     "VISA keywords are case-insensitive; pyvisa 1.11 wants INSTR"),
    ("TCPIP0::[::1]::5025::SOCKET", "lenient", "SOCKET ::1 5025",
     "pyvisa 1.11 splits the IPv6 literal at its colons"),
    ("TCPIP0::[fe80::1]::inst0::INSTR", "lenient", "VXI11 fe80::1 inst0", "as above"),
    ("TCPIP0::[fe80::1%eth0]::inst0::INSTR", "lenient", "VXI11 fe80::1%eth0 inst0", "as above"),
    ("TCPIP0::[fe80::1]::hislip0::INSTR", "lenient", "HISLIP fe80::1 4880 hislip0", "as above"),
    ("USB0::0x0957::0x0607::INSTR", "lenient", "USB 2391 1543  -1",
     "the serial may be left out where one device has these ids"),
    ("TCPIP::[2001:db8::5]::INSTR", "misread", "VXI11 2001:db8::5 inst0",
     "pyvisa 1.11 reads host '[2001:db8' and device '5]'"),
    ("TCPIP::[::1]::INSTR", "misread", "VXI11 ::1 inst0",
     "pyvisa 1.11 reads host '[' and device '1]'"),
    ("tcpip::host::instr", "misread", "VXI11 host inst0",
     "pyvisa 1.11 takes a lower-case instr for a device name"),
]


def pyvisa_reading(text):
    from pyvisa import rname
    try:
        parsed = rname.parse_resource_name(text)
    except rname.InvalidResourceName:
        return "invalid"
    kind = type(parsed).__name__
    if kind == "TCPIPSocket":
        return f"SOCKET {parsed.host_address} {parsed.port}"
    if kind == "TCPIPInstr":
        name = parsed.lan_device_name
        # pyvisa 1.11 keeps hislip<n>[,port] as a device name; newer releases open HiSLIP.
        if name.lower().startswith("hislip"):
            sub, _, port = name.partition(",")
            return f"HISLIP {parsed.host_address} {port or 4880} {sub.lower()}"
        return f"VXI11 {parsed.host_address} {name}"
    if kind == "USBInstr":
        # pyvisa fills in interface 0 where none is named; ours then takes the first USBTMC one.
        named = len([f for f in text.split("::") if f.upper() != "INSTR"]) == 5
        interface = parsed.usb_interface_number if named else -1
        return (f"USB {int(parsed.manufacturer_id, 0)} {int(parsed.model_code, 0)} "
                f"{parsed.serial_number} {interface}")
    if kind == "ASRLInstr":
        return f"ASRL {parsed.board}"
    return kind


def main():
    try:
        import pyvisa  # noqa: F401
    except ImportError:
        print("pyvisa is missing (Debian package python3-pyvisa)")
        sys.exit(1 if os.environ.get("CI") == "true" else 77)
    texts = [row[0] for row in TABLE]
    probe = subprocess.run([sys.argv[1]], input="\n".join(texts) + "\n", capture_output=True,
                           text=True, timeout=30, check=True)
    ours = probe.stdout.splitlines()
    failures = []
    for (text, relation, expected, why), our in zip(TABLE, ours, strict=True):
        theirs = pyvisa_reading(text)
        if relation == "same":
            good = our == theirs
        elif relation == "stricter":
            good = theirs != "invalid" and our == "invalid"
        elif relation == "lenient":
            good = theirs == "invalid" and our == expected
        else:
            good = theirs not in ("invalid", our) and our == expected
        if not good:
            failures.append(f"{text!r} ({relation}{': ' + why if why else ''}): "
                            f"ours {our!r}, pyvisa {theirs!r}")
    for failure in failures:
        print(failure)
    print(f"{len(TABLE) - len(failures)} of {len(TABLE)} rows as the table says")
    sys.exit(1 if failures else 0)


main()
