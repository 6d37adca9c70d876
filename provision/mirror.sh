# Sourced by the provisioning scripts: the Debian mirror this machine's apt already uses, read from
# its sources so that no mirror is ever written into the project's files.
mirror() {
    local uri
    uri=$(grep -h '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1 | awk '{print $2}')
    if [ -z "$uri" ]; then
        uri=$(grep -h '^deb ' /etc/apt/sources.list 2>/dev/null | head -n1 | awk '{print $2}')
    fi
    [ -n "$uri" ] || { log "no apt mirror found in /etc/apt"; return 1; }
    echo "$uri"
}
