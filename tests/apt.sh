# apt-get that waits for another package manager (an unattended upgrade, a
# first boot's cloud-init) instead of failing on its lock: up to ten
# minutes, dpkg's lock through apt's own option, the package lists' lock
# (which that option does not cover on every apt) by trying again. Sourced
# by tests/run_all.sh and .ci/run.
APT_LOCK_WAIT=${APT_LOCK_WAIT:-600}

apt_get() {
  local deadline=$(( $(date +%s) + APT_LOCK_WAIT )) errors status
  errors=$(mktemp)
  while :; do
    status=0
    apt-get -o DPkg::Lock::Timeout="$APT_LOCK_WAIT" "$@" 2>"$errors" || status=$?
    if [ "$status" = 0 ] || ! grep -qE "Could not get lock|Unable to lock|Unable to acquire" "$errors" \
        || [ "$(date +%s)" -ge "$deadline" ]; then
      cat "$errors" >&2
      rm -f "$errors"
      return "$status"
    fi
    echo "apt-get: another package manager holds its lock; waiting" >&2
    sleep 5
  done
}
