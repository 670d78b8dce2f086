# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced by scripts/fresh-machine and scripts/package-check: makes a bare Debian root with
# mmdebstrap from this machine's own apt sources and runs commands inside it. Needs root,
# mmdebstrap, util-linux (unshare) and iproute2.

# The machine's apt sources as one-line entries ("deb URI SUITE COMPONENTS..."), read from
# deb822 .sources files and from one-line .list files alike, in the folder $1 (/etc/apt).
host_apt_sources() {
    local etc=${1:-/etc/apt} file
    for file in "$etc"/sources.list.d/*.sources; do
        [ -r "$file" ] || continue
        # One paragraph per source; fields may be continued on lines that start with a blank.
        awk '
            function flush() {
                if (types ~ /(^| )deb( |$)/ && enabled != "no")
                    for (u = 1; u <= nu; u++)
                        for (s = 1; s <= ns; s++)
                            print "deb " uris[u] " " suites[s] " " components
                types = ""; enabled = ""; components = ""; nu = 0; ns = 0; last = ""
            }
            /^#/ { next }
            /^[ \t]*$/ { flush(); next }
            /^[ \t]/ { value = $0; field = last }
            /^[^ \t]/ { field = tolower($0); sub(/:.*/, "", field); value = $0; sub(/^[^:]*:/, "", value); last = field }
            {
                gsub(/^[ \t]+|[ \t]+$/, "", value)
                if (field == "types") types = types " " value
                else if (field == "uris") nu += add(uris, nu, value)
                else if (field == "suites") ns += add(suites, ns, value)
                else if (field == "components") components = (components == "" ? value : components " " value)
                else if (field == "enabled") enabled = tolower(value)
            }
            function add(list, n, text,    parts, k, count) {
                count = split(text, parts, /[ \t]+/)
                for (k = 1; k <= count; k++) list[n + k] = parts[k]
                return count
            }
            END { flush() }
        ' "$file"
    done
    for file in "$etc"/sources.list "$etc"/sources.list.d/*.list; do
        [ -r "$file" ] || continue
        # Options in brackets (signed-by, arch) name files of this machine, so they stay here.
        sed -n -e 's/#.*//' -e 's/\[[^]]*\]//' -e 's/[ \t]*$//' -e 's/^[ \t]*deb[ \t]\+/deb /p' "$file" |
            tr -s ' \t' ' '
    done
}

# Makes a bare Debian root in the empty folder $1: apt, git and ca-certificates, the machine's
# own sources, a standard /etc/hosts, no services started by package scripts.
make_bare_root() {
    local root=$1 sources suite
    sources=$(host_apt_sources)
    [ -n "$sources" ] || {
        echo "no apt source found in /etc/apt (sources.list or sources.list.d)" >&2
        return 1
    }
    suite=$(awk 'NR == 1 { print $3 }' <<<"$sources")
    local mirrors=()
    while IFS= read -r line; do mirrors+=("$line"); done <<<"$sources"
    # The archive reached here may carry dates in the past; only the root is told to accept it.
    mmdebstrap --quiet --mode=root --variant=apt --include=git,ca-certificates \
        --aptopt='Acquire::Check-Valid-Until "false"' \
        --customize-hook='printf "%s\n" "127.0.0.1 localhost" "::1 localhost ip6-localhost ip6-loopback" "ff02::1 ip6-allnodes" "ff02::2 ip6-allrouters" >"$1/etc/hosts"' \
        --customize-hook='printf "#!/bin/sh\nexit 101\n" >"$1/usr/sbin/policy-rc.d"; chmod 755 "$1/usr/sbin/policy-rc.d"' \
        "$suite" "$root" "${mirrors[@]}"
}

# Runs the shell command $2 as root inside the root $1, in its own mount and process
# namespaces: everything mounted and every process started there go when it ends. With
# --offline before the root, it also gets a network namespace of its own with only loopback.
# The environment is a clean one plus CI and the SOURCEBENCH_ variables.
in_root() {
    local net=()
    if [ "$1" = --offline ]; then
        net=(--net)
        shift
    fi
    local root=$1 command=$2 keep=() name
    for name in CI $(compgen -v SOURCEBENCH_); do
        [ -n "${!name+x}" ] && keep+=("$name=${!name}")
    done
    unshare --mount --propagation private --pid --fork "${net[@]}" /bin/bash -c '
        set -e
        root=$1 command=$2 offline=$3
        shift 3
        mount -t proc proc "$root/proc"
        mount --rbind /sys "$root/sys"
        mount --rbind /dev "$root/dev"
        mount -t tmpfs -o mode=755 tmpfs "$root/run"
        [ "$offline" = 0 ] || ip link set lo up
        exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@" \
            /bin/bash -c "$command"
    ' in_root "$root" "$command" "${#net[@]}" "${keep[@]}"
}

# Removes a root made above; --one-file-system keeps rm out of anything still mounted.
remove_root() {
    [ -n "$1" ] && [ -d "$1" ] && rm -rf --one-file-system "$1"
}
