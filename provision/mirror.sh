# Sourced by the provisioning scripts: the Debian mirror this machine's apt already uses, read from
# its sources so that no mirror is ever written into the project's files, and apt on a private
# configuration in the folder $apt_dir (set by the caller), so that the machine's own apt
# configuration is never modified.
mirror() {
    local uri
    uri=$(grep -h '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1 | awk '{print $2}')
    if [ -z "$uri" ]; then
        uri=$(grep -h '^deb ' /etc/apt/sources.list 2>/dev/null | head -n1 | awk '{print $2}')
    fi
    [ -n "$uri" ] || { log "no apt mirror found in /etc/apt"; return 1; }
    echo "$uri"
}

apt_opts() {
    printf '%s\n' -o Dir::Etc::SourceList="$apt_dir/sources.list" \
            -o Dir::Etc::SourceParts=/dev/null \
            -o Dir::State::Lists="$apt_dir/lists" \
            -o Dir::Cache="$apt_dir/cache" \
            -o Acquire::Check-Valid-Until=false
}

private_apt() {
    # shellcheck disable=SC2046  # one option a line, none with spaces
    apt-get $(apt_opts) "$@"
}

# Points the private configuration at one source line ("deb-src MIRROR SUITE main") and reads
# its lists.
private_apt_sources() {
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/src"
    echo "$1" > "$apt_dir/sources.list"
    chown -R _apt "$apt_dir/lists" 2>/dev/null || true
    private_apt -q update >&2
}
