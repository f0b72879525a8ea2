# Shared by the bench scripts; sourced, not run.

# locked <command...>: runs the command, under the lock file named by
# ZELK_BUILD_LOCK (with flock(1)) when the caller sets one, so that builds
# on a shared machine take turns. Unset, the command runs as it is.
locked() {
  if [ -n "${ZELK_BUILD_LOCK:-}" ]; then
    flock "$ZELK_BUILD_LOCK" "$@"
  else
    "$@"
  fi
}
