# apt for a target architecture alone ($ARCH, e.g. arm64), with its own
# sources, lists, cache and an empty status under $APT_DIR: it downloads and
# resolves, it installs nothing. Sourced by scripts/cross and the package check.
target_apt() {
  apt-get -q \
    -o APT::Architecture="$ARCH" -o APT::Architectures="$ARCH" \
    -o Dir::Etc::SourceList="$APT_DIR/sources.list" -o Dir::Etc::SourceParts="$APT_DIR/sources.list.d" \
    -o Dir::Etc::Preferences="$APT_DIR/preferences" -o Dir::Etc::PreferencesParts="$APT_DIR/preferences.d" \
    -o Dir::State="$APT_DIR/state" -o Dir::State::status="$APT_DIR/state/status" \
    -o Dir::Cache="$APT_DIR/cache" -o Debug::NoLocking=1 -o APT::Sandbox::User=root "$@"
}
