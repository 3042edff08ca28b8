# Throwaway Debian chroots made with mmdebstrap, for the package builds and
# checks: whatever a chroot installs (other architectures, cross compilers,
# build dependencies) stays in it, and the build machine's own package
# database is never touched. Sourced by scripts/package and the package check.
#
#   throwaway_chroot TARGET [mmdebstrap options...]
#
# TARGET is a directory to leave the chroot in, or /dev/null to keep nothing
# (the hooks in the options do the work). The release and the mirrors are the
# build machine's own Debian ones. Downloaded packages are kept in
# $CHROOT_CACHE (default build-package/cache) for the next chroot.

# The build machine's Debian repositories, as sources.list lines, from apt's
# own view of them (only those whose origin is Debian).
debian_sources() {
  apt-cache policy | awk '
    $2 ~ /^[a-z+]+:\/\// && $NF == "Packages" { uri = $2; split($3, where, "/"); next }
    uri != "" && /^ *release / { if ($0 ~ /o=Debian,/) print "deb " uri " " where[1] " " where[2]; uri = "" }' |
    sort -u
}

throwaway_chroot() {
  local target=$1 codename sources
  shift
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  sources=$(debian_sources)
  if [ -z "$sources" ]; then
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    sources=$(debian_sources)
  fi
  [ -n "$sources" ] || { echo "chroot: apt knows no Debian repository on this machine" >&2; return 1; }
  local cache=${CHROOT_CACHE:-$(pwd)/build-package/cache}
  mkdir -p "$cache"
  # The cache goes in before anything is downloaded and comes back out
  # before mmdebstrap empties it.
  mmdebstrap --quiet --skip=essential/unlink,download/empty \
    --setup-hook='mkdir -p "$1"/var/cache/apt/archives/' \
    --setup-hook="sync-in '$cache' /var/cache/apt/archives/" \
    "$@" \
    --customize-hook="sync-out /var/cache/apt/archives '$cache'" \
    "$codename" "$target" - <<<"$sources"
}
