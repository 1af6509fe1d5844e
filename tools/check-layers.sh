#!/usr/bin/env bash
# Fails when a module includes a header from a layer above its own.
#   tools/check-layers.sh        checks every folder named in cmake/layers.txt
# The layers and what each may use are read from cmake/layers.txt, the list
# the build makes its libraries from. Only project headers ("folder/x.h")
# are checked; public headers (include/) may be used by every layer.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A uses
while IFS= read -r line; do
  case "$line" in
    [a-z0-9]*:*)
      folder=${line%%:*}
      uses[$folder]=" $folder ${line#*:} "
      ;;
  esac
done < cmake/layers.txt

bad=0
for folder in "${!uses[@]}"; do
  [ -d "$folder" ] || continue
  for file in "$folder"/*.h "$folder"/*.cpp; do
    [ -e "$file" ] || continue
    while IFS=: read -r lineno target; do
      dir=${target%%/*}
      [ "$dir" = "$target" ] && continue      # a bare name: a public header
      [ "$dir" = include ] && continue
      [ -n "${uses[$dir]+set}" ] || continue  # not a layer folder
      case "${uses[$folder]}" in
        *" $dir "*) ;;
        *)
          echo "$file:$lineno: includes $target, but $folder/ may use only:" ${uses[$folder]} >&2
          bad=1
          ;;
      esac
    done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
             sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/')
  done
done
if [ $bad = 0 ]; then echo "layers: every include runs downward"; fi
exit $bad
