# shellcheck shell=bash
# install-packages.sh - sourced by the scripts under tools/ and bench/:
#   install_packages PACKAGE...   installs with apt-get those of the Debian packages that
#                                 are missing (as root, or through sudo); a name ending in
#                                 :i386 adds that architecture first.
#   as_root COMMAND...            runs a command as root.

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo -E "$@"; fi
}

install_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    if [ "${#missing[@]}" -eq 0 ]; then
        echo "all $# packages present"
        return 0
    fi
    echo "installing: ${missing[*]}"
    case " ${missing[*]}" in
        *:i386*) dpkg --print-foreign-architectures | grep -qx i386 || as_root dpkg --add-architecture i386 ;;
    esac
    DEBIAN_FRONTEND=noninteractive as_root apt-get update -q
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -q --no-install-recommends "${missing[@]}"
}
