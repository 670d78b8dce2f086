# What an operator reads outside the program keeps up with it: the manual page names every
# environment variable the program reads, the package description every transport, and the
# README installed in the doc folder finds every picture it shows. Usage:
#   check_docs.py SOURCE_ROOT BUILD_DIR CMAKE
import pathlib
import re
import subprocess
import sys
import tempfile

# Each transport class and the words the package description calls it by.
TRANSPORT_WORDS = {
    "SocketTransport": "raw SCPI over TCP",
    "Vxi11Transport": "VXI-11",
    "HislipTransport": "HiSLIP",
    "UsbtmcTransport": "USBTMC",
    "AsrlTransport": "serial",
    "InstalledVisaTransport": "installed VISA library",
}
DEVELOPER_HEADINGS = {"## Test modes", "### Proving the set-up on a bare machine",
                      "## More scripts", "## Layout of the code", "## Performance"}
PROGRAM_FOLDERS = ["platform", "links", "logging", "measurement", "state", "app"]


def main():
    root, build, cmake = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), sys.argv[3]
    failures = []
    manual = (root / "packaging/sourcebench.1").read_text()
    install_rules = (root / "cmake/install.cmake").read_text()
    description = re.search(r'CPACK_DEBIAN_PACKAGE_DESCRIPTION "([^"]*)"', install_rules, re.S)
    description = " ".join(description.group(1).split()) if description else ""

    variables = set()
    transports = set()
    for folder in PROGRAM_FOLDERS:
        for source in (root / folder).rglob("*.[ch]*"):
            text = source.read_text(errors="replace")
            # SOURCEBENCH_COM<n> is built from its prefix and a number.
            variables.update(re.findall(r'"(SOURCEBENCH_[A-Z_]*[A-Z])', text))
            transports.update(re.findall(r"class (\w+Transport)\b[^;]*\{", text))
    if not variables:
        failures.append("no environment variable found in the program's sources")
    for variable in sorted(variables):
        if variable not in manual.replace("\\", ""):
            failures.append("sourcebench(1) does not document " + variable)
    for transport in sorted(transports - {"StreamTransport"}):
        words = TRANSPORT_WORDS.get(transport)
        if words is None:
            failures.append(transport + " is new: name it in the package description and here")
        elif words not in description:
            failures.append("the package description does not name %s (%s)" % (words, transport))

    readme = (root / "README.md").read_text()
    headings = [line for line in readme.splitlines() if line.startswith("##")]
    if "## Using it" not in headings:
        failures.append("the README has no user guide (## Using it)")
    else:
        for heading in headings[:headings.index("## Using it")]:
            if heading in DEVELOPER_HEADINGS:
                failures.append("the README's user guide comes after " + heading)
    pictures = re.findall(r"!\[[^]]*\]\(([^)#]+)\)", readme)
    if not pictures:
        failures.append("the README shows no pictures")
    with tempfile.TemporaryDirectory(prefix="sb-docs-") as prefix:
        installed = subprocess.run([cmake, "--install", str(build), "--prefix", prefix],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if installed.returncode != 0:
            failures.append("cmake --install failed: " + installed.stderr[-500:])
        doc = pathlib.Path(prefix) / "share/doc/sourcebench"
        if not (doc / "README.md").exists():
            failures.append("the README is not installed in " + str(doc))
        for picture in pictures:
            if not (doc / picture).is_file():
                failures.append("the installed README shows %s, which is not installed" % picture)
    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
