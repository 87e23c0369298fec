#!/usr/bin/env bash
# The arrows of the house point down only: the front ends (cli/, calc/) over the host (host/), the
# host over the add-in (shell/, ports/, text/, files/) and the platform (platform/). Fails, naming
# each line, when a file includes a header of a room above its own.
#   check_includes.sh SOURCE_DIR
set -uo pipefail
cd "${1:?usage: check_includes.sh SOURCE_DIR}" || exit 2
status=0
# room: the rooms whose headers it may not include
forbid() {
  local rooms=$1 above=$2 hits
  hits=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]+\"($above)/" $rooms \
         --include='*.cpp' --include='*.h' 2>/dev/null)
  if [ -n "$hits" ]; then
    echo "$rooms may not include $above:"
    echo "$hits"
    status=1
  fi
}
forbid host 'cli|calc'
forbid 'cli' 'calc'
forbid 'calc' 'cli'
forbid 'shell ports text files platform' 'cli|calc|host'
forbid platform 'shell|ports|text|files'
[ "$status" -eq 0 ] && echo "every include points down"
exit "$status"
